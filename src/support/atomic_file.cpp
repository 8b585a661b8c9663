/*
 * Writes files and reports each failure as an error value with its errno and a message naming the
 * path. Whole-file writes go through BeneathDir, opened on the target's parent folder. NewFile
 * instead creates a name, takes any number of writes and ends with sync_and_close, while
 * link_new_name gives an existing file a further name and syncs the folder that holds it.
 */
#include "support/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace qor::support {

namespace {

AtomicWriteError io_error(const char* op, const std::filesystem::path& path, int err) {
  return AtomicWriteError{AtomicWriteError::Kind::io, err,
                          std::string(op) + " " + path.string() + ": " + std::strerror(err)};
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
  auto parent = target.parent_path();
  // A bare name such as "a.txt" has an empty parent, which cannot be opened; "." names the same
  // folder.
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

// Returns 0 or an errno value. One write may take only part of the bytes: if 4 of 10 are accepted,
// the next call starts at the fifth. Empty input returns 0 without a call.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // no progress would loop forever
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Copies from the current position of `from` to its end. On an error, `to` keeps whatever was
// already written.
int copy_descriptor(int from, int to) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (const int e = write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n))); e != 0) return e;
  }
}

std::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& target,
                                                        std::string_view bytes,
                                                        const AtomicWriteOptions& options) {
  if (options.refuse_symlink_target) {
    struct stat st {};
    // lstat examines the link itself, where stat would follow it. A failed lstat, as for a target
    // that does not exist yet, falls through to the write.
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return std::unexpected(AtomicWriteError{AtomicWriteError::Kind::target_is_link, 0,
                                              target.string() + ": target is a symbolic link"});
    }
  }
  // The one write-by-name routine, on the target's folder as its root.
  auto folder = BeneathDir::open_root(folder_of(target));
  if (!folder) return std::unexpected(AtomicWriteError{AtomicWriteError::Kind::io, folder.error().error_number,
                                                       std::move(folder.error().message)});
  const BeneathWriteOptions how{.mode = options.mode, .sync = true, .never_replace = options.create_only};
  auto written = folder->write_file(target.filename().string(), bytes, how);
  if (written) return {};
  AtomicWriteError error{AtomicWriteError::Kind::io, written.error().error_number, std::move(written.error().message)};
  // EEXIST gets its own kind only under create_only; otherwise it stays an io error.
  if (options.create_only && error.error_number == EEXIST) error.kind = AtomicWriteError::Kind::target_exists;
  return std::unexpected(std::move(error));
}

std::expected<NewFile, AtomicWriteError> NewFile::create(const std::filesystem::path& path, mode_t mode) {
  // O_EXCL makes an existing name fail with EEXIST, so no present file is opened or truncated. The
  // umask can still narrow `mode`.
  OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(io_error("create", path, errno));
  return NewFile(std::move(fd), path);
}

void NewFile::close() { fd_.close(); }

std::expected<void, AtomicWriteError> NewFile::write(std::string_view bytes) {
  if (fd_.get() < 0) return std::unexpected(io_error("write", path_, EBADF));
  if (int err = write_all(fd_.get(), bytes)) return std::unexpected(io_error("write", path_, err));
  return {};
}

std::expected<void, AtomicWriteError> NewFile::sync_and_close() {
  if (fd_.get() < 0) return std::unexpected(io_error("fsync", path_, EBADF));
  const int rc = ::fsync(fd_.get());
  // Saved before the close, which may overwrite errno.
  const int err = errno;
  // Closes even after a failed fsync; if both fail, the fsync error is the one reported.
  const int close_err = fd_.close();
  if (rc != 0) return std::unexpected(io_error("fsync", path_, err));
  if (close_err != 0) return std::unexpected(io_error("close", path_, close_err));
  return {};
}

std::expected<void, AtomicWriteError> link_new_name(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) {
  // link fails with EEXIST when `to` exists instead of replacing it.
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(io_error("link", to, errno));
  OwnedFd folder(::open(folder_of(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return std::unexpected(io_error("open folder", folder_of(to), errno));
  // Makes the new directory entry durable. A failure here or in the open above leaves the new name
  // in place.
  if (::fsync(folder.get()) != 0) return std::unexpected(io_error("fsync folder", folder_of(to), errno));
  return {};
}

}  // namespace qor::support
