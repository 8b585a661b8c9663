/*
 * Both functions admit a single plain name, open it relative to the folder's descriptor and hand
 * the new descriptor to an OwnedFd. The joined path goes into error texts and the returned object,
 * never to the kernel.
 */
#include "support/fs/entry_followed.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qor::support {

std::expected<UntrustedFile, UntrustedReadError> open_entry_followed(const BeneathDir& folder, std::string_view name) {
  const std::string own(name);
  const std::filesystem::path path = folder.path() / own;
  if (own.empty() || own == "." || own == ".." || own.find('/') != std::string::npos) {
    return std::unexpected(UntrustedReadError{UntrustedReadError::Kind::io, EINVAL,
                                              "open " + path.string() + ": " + std::strerror(EINVAL)});
  }
  const int fd = ::openat(folder.fd(), own.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // Saved before the message is built, since its allocations may overwrite errno.
    const int err = errno;
    // ENOTDIR arises when a link's target runs through a non-folder, such as "file/x", so it
    // counts as missing like a broken link.
    const auto kind = (err == ENOENT || err == ENOTDIR) ? UntrustedReadError::Kind::not_found
                                                        : UntrustedReadError::Kind::io;
    return std::unexpected(UntrustedReadError{kind, err, "open " + path.string() + ": " + std::strerror(err)});
  }
  // A folder or a FIFO also opens read-only without error, so a valid descriptor does not yet mean
  // a regular file.
  return UntrustedFile::adopt(OwnedFd(fd), path);
}

std::expected<BeneathDir, BeneathError> open_folder_followed(const BeneathDir& folder, std::string_view name) {
  const std::string own(name);
  const std::filesystem::path path = folder.path() / own;
  auto failed = [&](int err) {
    return std::unexpected(BeneathError{err, "open folder " + path.string() + ": " + std::strerror(err)});
  };
  if (own.empty() || own == "." || own == ".." || own.find('/') != std::string::npos) return failed(EINVAL);
  // O_DIRECTORY makes the kernel itself refuse a non-folder, so no fstat is needed.
  OwnedFd fd(::openat(folder.fd(), own.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return failed(errno);
  return BeneathDir(std::move(fd), path);
}

}  // namespace qor::support
