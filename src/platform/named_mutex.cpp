#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "platform/file_lock.h"

namespace qor::platform {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

bool kept_in_file_name(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

NamedMutexError io_error(int err) { return {NamedMutexError::Kind::io, os_error_text(err)}; }

// Creates `folder` when missing; a folder made here is opened to every user
// with the sticky bit, as the shared place needs.
std::expected<void, NamedMutexError> ensure_folder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0777) == 0) {
    ::chmod(folder.c_str(), 01777);
    return {};
  }
  if (errno == EEXIST) return {};
  return std::unexpected(io_error(errno));
}

}  // namespace

std::string default_named_mutex_folder() { return "/tmp/qor-named-mutexes"; }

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
                                                               const std::string& folder) {
  if (auto made = ensure_folder(folder); !made) return std::unexpected(std::move(made.error()));
  const std::string path = folder + "/" + named_mutex_file_name(name);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error(errno));
  // Others must be able to open the file a holder of another user created.
  ::fchmod(fd, 0666);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return NamedMutex(fd);
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return std::unexpected(io_error(err));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::close(fd);
      return std::unexpected(
          NamedMutexError{NamedMutexError::Kind::timed_out, "timed out after " + std::to_string(wait.count()) + " ms"});
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPollInterval, deadline - now));
  }
}

NamedMutex::NamedMutex(NamedMutex&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

NamedMutex::~NamedMutex() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qor::platform
