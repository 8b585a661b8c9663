#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>
#include <utility>

#include "platform/file_lock.h"
#include "platform/roots.h"
#include "support/path_rules.h"
#include "support/fs/beneath_root.h"

namespace qor::platform {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

bool kept_in_file_name(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

NamedMutexError io_error(int err) { return {NamedMutexError::Kind::io, os_error_text(err)}; }

// Whether a variable's value is an absolute path (only such a one counts).
bool absolute(const std::string& text) { return text.starts_with('/'); }
bool absolute(const std::optional<support::ConfiguredText>& value) { return value && absolute(value->text()); }

// Opens `folder` (made with mode 0700 when missing) and checks that it is the
// user's alone. Its parent is the runtime or data folder the configuration
// names, a root made as roots are; the lock folder itself is resolved below
// it, so a link in its place is refused.
std::expected<support::BeneathDir, NamedMutexError> open_private_folder(const NamedMutexFolder& folder) {
  auto parent = support::open_or_make_root(folder.parent);
  if (!parent) return std::unexpected(io_error(parent.error().error_number));
  auto dir = parent->make_folders(folder.name, 0700);
  if (!dir) return std::unexpected(io_error(dir.error().error_number));
  struct stat st {};
  if (::fstat(dir->fd(), &st) != 0) return std::unexpected(io_error(errno));
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(
        NamedMutexError{NamedMutexError::Kind::io, folder.string() + ": not private to this user (owner or permissions)"});
  }
  return std::move(*dir);
}

}  // namespace

NamedMutexFolder named_mutex_folder_at(const support::ConfiguredText& configured) {
  // The folder as named: its last name is made below the folder that holds
  // it, which the kernel resolves as written ("a/link/../x" is the kernel's).
  const std::filesystem::path path = support::without_trailing_dots(std::filesystem::path(configured.text()));
  return NamedMutexFolder{root_named_by_configuration(support::ConfigurationReader::folder_above(configured)),
                          path.filename().string()};
}

NamedMutexFolder named_mutex_folder_for(const std::optional<support::ConfiguredText>& runtime_dir,
                                        const std::optional<support::ConfiguredText>& data_home,
                                        const std::optional<support::ConfiguredText>& home) {
  using support::EnvironmentReader;
  constexpr const char* kName = "qor-named-mutexes";
  constexpr const char* kDataBelowHome = ".local/share";
  if (absolute(runtime_dir)) return {root_named_by_configuration(*runtime_dir), kName};
  if (absolute(data_home)) return {root_named_by_configuration(*data_home), kName};
  if (absolute(home)) return {root_named_by_configuration(EnvironmentReader::default_below(*home, kDataBelowHome)), kName};
  // No home to speak of: the account's own, as the system records it.
  if (const auto account = support::SystemRecords::account_home(); account && absolute(account->text())) {
    return {root_named_by_system_record(support::SystemRecords::default_below(*account, kDataBelowHome)), kName};
  }
  return {root_standing_for_no_home(), kName};
}

NamedMutexFolder default_named_mutex_folder() {
  using support::EnvironmentReader;
#ifdef QOR_TESTING
  // Test builds: a folder the tests name, so that no test reaches the user's.
  if (const auto folder = EnvironmentReader::value("QOR_TEST_NAMED_MUTEX_FOLDER"); absolute(folder)) {
    return named_mutex_folder_at(*folder);
  }
#endif
  return named_mutex_folder_for(EnvironmentReader::value("XDG_RUNTIME_DIR"), EnvironmentReader::value("XDG_DATA_HOME"),
                                EnvironmentReader::value("HOME"));
}

std::expected<int, NamedMutexError> open_private_file(const NamedMutexFolder& folder, std::string_view file_name) {
  auto dir = open_private_folder(folder);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string name(file_name);
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return std::unexpected(io_error(EINVAL));
  // One plain name in the folder's own descriptor, never followed; opened for
  // writing since a lock's owner record is written through it.
  // (A link, a FIFO, a socket or a folder there is refused by the door.)
  auto opened = dir->open_lock_file(name, 0600);
  if (!opened) return std::unexpected(io_error(opened.error().error_number));
  const int fd = opened->get();
  struct stat st {};
  // A file that has other names is never written through: its bytes are
  // another name's too.
  const int err = ::fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EINVAL : st.st_nlink != 1 ? EMLINK : 0;
  if (err != 0) return std::unexpected(io_error(err));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return opened->release();
}

std::string named_mutex_file_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (kept_in_file_name(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::expected<NamedMutex, NamedMutexError> NamedMutex::acquire(std::string_view name, std::chrono::milliseconds wait,
                                                               const NamedMutexFolder& folder) {
  auto dir = open_private_folder(folder);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string file = named_mutex_file_name(name);
  // The folder holds every name's file: its flock is shared among holders.
  const NameLock::Spec spec{
      .file = NameLock::FileHold::whole_file, .folder = NameLock::FolderHold::shared, .mode = 0600};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto held = NameLock::try_acquire(*dir, file, spec);
    if (held) return NamedMutex(std::move(*held));
    if (held.error().kind != FileLockError::Kind::busy) return std::unexpected(io_error(held.error().error_number));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return std::unexpected(
          NamedMutexError{NamedMutexError::Kind::timed_out, "timed out after " + std::to_string(wait.count()) + " ms"});
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPollInterval, deadline - now));
  }
}

}  // namespace qor::platform
