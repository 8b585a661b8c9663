/*
 * Reads files, links, folders and file system figures by whole path, turning failed system calls
 * into values instead of exceptions. Reading a file goes through the open call, which hands the
 * descriptor to UntrustedFile; the two status calls differ only in the flag they pass to one
 * helper. Errors share one builder, which takes errno as an argument because later calls may
 * overwrite it.
 */
#include "support/fs/foreign_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qor::support {

namespace {

UntrustedReadError foreign_error(int err, const char* op, const std::filesystem::path& path) {
  using Kind = UntrustedReadError::Kind;
  // ENOTDIR counts as missing as well: with a regular file at /a, asking for /a/b fails that way.
  const Kind kind = (err == ENOENT || err == ENOTDIR) ? Kind::not_found : Kind::io;
  return UntrustedReadError{kind, err, std::string(op) + " " + path.string() + ": " + std::strerror(err)};
}

std::expected<std::optional<struct stat>, UntrustedReadError> status_by(int flags, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, flags) == 0) return std::optional<struct stat>(st);
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR) return std::optional<struct stat>();
  return std::unexpected(foreign_error(err, "stat", path));
}

BeneathEntryType entry_type(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR: return BeneathEntryType::folder;
    case DT_REG: return BeneathEntryType::regular;
    case DT_LNK: return BeneathEntryType::link;
    default: return BeneathEntryType::other;
  }
}

}  // namespace

std::expected<UntrustedFile, UntrustedReadError> open_foreign_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(foreign_error(errno, "open", path));
  return UntrustedFile::adopt(OwnedFd(fd), path);
}

std::expected<std::string, UntrustedReadError> read_foreign_file(const std::filesystem::path& path,
                                                                 std::size_t limit) {
  auto file = open_foreign_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return file->read_all(limit);
}

std::expected<std::optional<struct stat>, UntrustedReadError> foreign_status(const std::filesystem::path& path) {
  return status_by(0, path);
}

std::expected<std::optional<struct stat>, UntrustedReadError> foreign_link_status(const std::filesystem::path& path) {
  return status_by(AT_SYMLINK_NOFOLLOW, path);
}

std::expected<std::string, UntrustedReadError> read_foreign_link(const std::filesystem::path& path) {
  std::string target(256, '\0');
  for (;;) {
    // readlink cuts a long target short without an error and adds no terminator, so only a result
    // shorter than the buffer is known to be whole. A target of 300 bytes fills the first 256, is
    // read again into 512 and trimmed to 300. A full buffer of 65536 ends the doubling with
    // ENAMETOOLONG.
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(foreign_error(errno, "readlink", path));
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    if (target.size() >= 65536) return std::unexpected(foreign_error(ENAMETOOLONG, "readlink", path));
    target.resize(target.size() * 2);
  }
}

std::expected<std::vector<BeneathEntry>, UntrustedReadError> list_foreign_folder(const std::filesystem::path& path,
                                                                                 std::size_t max_entries) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(foreign_error(errno, "open", path));
  // On success the stream owns `fd`, and closedir closes it; only when fdopendir fails must it be
  // closed here, after errno is saved.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(foreign_error(err, "list", path));
  }
  std::vector<BeneathEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Checked before the entry is added, so a folder with exactly max_entries passes: with a limit
    // of 2, the third name is what fails.
    if (entries.size() == max_entries) {
      ::closedir(dir);
      return std::unexpected(UntrustedReadError{UntrustedReadError::Kind::too_large, EFBIG,
                                                "list " + path.string() + ": more than " +
                                                    std::to_string(max_entries) + " entries"});
    }
    BeneathEntryType type = entry_type(entry->d_type);
    // Some file systems leave the type out of the listing; the entry is then examined itself, and
    // stays `other` if that fails, for instance when it has just been removed.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? BeneathEntryType::folder
               : S_ISREG(st.st_mode) ? BeneathEntryType::regular
               : S_ISLNK(st.st_mode) ? BeneathEntryType::link
                                     : BeneathEntryType::other;
      }
    }
    entries.push_back(BeneathEntry{std::string(name), type});
  }
  // Saved before closedir, which may change errno; nonzero means the listing broke off, and the
  // entries gathered so far are dropped.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(foreign_error(err, "list", path));
  return entries;
}

std::optional<struct statvfs> foreign_file_system(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  for (;;) {
    struct statvfs st {};
    if (::statvfs(at.c_str(), &st) == 0) return st;
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    // The root is its own parent, so without this check the climb would never end. A missing
    // /data/a/b tries /data/a, then /data, then /.
    if (!at.has_relative_path()) return std::nullopt;
    at = at.parent_path();
  }
}

OwnedFd open_null_device() { return OwnedFd(::open("/dev/null", O_RDWR | O_CLOEXEC)); }

}  // namespace qor::support
