/*
 * Reads files without relying on their kind or announced size, and returns failures as values. A
 * file is opened by root name or beneath a folder, and both ways go through adopt, which lets only
 * a regular file become an UntrustedFile. From there read_all takes the whole content up to a
 * limit, and read_at takes a piece. Both use pread, so they leave the descriptor's position alone.
 * read_descriptor applies the same limit to a bare descriptor but reads from its current position.
 */
#include "support/fs/untrusted_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace qor::support {

namespace {

constexpr std::size_t kReadPiece = 65536;

UntrustedReadError untrusted_error(UntrustedReadError::Kind kind, int err, const char* op,
                                   const std::filesystem::path& path, const std::string& text) {
  return UntrustedReadError{kind, err, std::string(op) + " " + path.string() + ": " + text};
}

UntrustedReadError open_error(const std::filesystem::path& path, int err) {
  using Kind = UntrustedReadError::Kind;
  // O_NOFOLLOW makes open fail with ELOOP when the last component is a symbolic link, hence
  // Kind::link.
  const Kind kind = (err == ENOENT || err == ENOTDIR) ? Kind::not_found : err == ELOOP ? Kind::link : Kind::io;
  return untrusted_error(kind, err, "open", path, std::strerror(err));
}

}  // namespace

std::expected<UntrustedFile, UntrustedReadError> UntrustedFile::open(const RootName& file) {
  const std::filesystem::path& path = file.path();
  // O_NONBLOCK keeps a FIFO without a writer from blocking here, before adopt can refuse it.
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(open_error(path, errno));
  return adopt(OwnedFd(fd), path);
}

// Checks the open descriptor, not the path, so the file checked is the file read later even if the
// path is replaced meanwhile. `path` serves for error messages.
std::expected<UntrustedFile, UntrustedReadError> UntrustedFile::adopt(OwnedFd fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    // Saved first, since building the message may change errno.
    const int err = errno;
    return std::unexpected(untrusted_error(UntrustedReadError::Kind::io, err, "stat", path, std::strerror(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    const bool folder = S_ISDIR(st.st_mode);
    return std::unexpected(untrusted_error(UntrustedReadError::Kind::not_regular, folder ? EISDIR : EINVAL, "read",
                                           path, folder ? std::strerror(EISDIR) : "not a regular file"));
  }
  // The descriptor is released only after both checks. The size is just what the file had at this
  // moment; read_all takes it as a hint.
  return UntrustedFile(fd.release(), static_cast<std::uint64_t>(st.st_size), path);
}

std::expected<UntrustedFile, UntrustedReadError> UntrustedFile::open_beneath(const BeneathDir& folder,
                                                                             std::string_view relative) {
  auto fd = folder.open_for_reading(relative);
  const std::filesystem::path path = folder.path() / std::filesystem::path(std::string(relative));
  if (!fd) {
    using Kind = UntrustedReadError::Kind;
    const int err = fd.error().error_number;
    // Unlike in open_error, EINVAL and EISDIR count as not_regular here.
    const Kind kind = (err == ENOENT || err == ENOTDIR) ? Kind::not_found
                      : err == ELOOP                    ? Kind::link
                      : (err == EINVAL || err == EISDIR) ? Kind::not_regular
                                                         : Kind::io;
    return std::unexpected(UntrustedReadError{kind, err, fd.error().message});
  }
  return adopt(std::move(*fd), path);
}

// Returns fewer than `max` bytes at end of file and also on a read error, so a short or empty
// result doesn't tell the two apart.
std::string UntrustedFile::read_at(std::uint64_t offset, std::size_t max) const {
  std::string bytes;
  // off_t is signed, so a larger offset would not survive the cast below.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return bytes;
  // Grown as bytes arrive, so a short file never costs the whole allowance.
  while (bytes.size() < max) {
    const std::size_t want = std::min(kReadPiece, max - bytes.size());
    const std::size_t have = bytes.size();
    bytes.resize(have + want);
    const ssize_t n = ::pread(fd_.get(), bytes.data() + have, want, static_cast<off_t>(offset + have));
    if (n < 0 && errno == EINTR) {
      bytes.resize(have);
      continue;
    }
    // Cuts the buffer back to what arrived; a failed read counts as 0 bytes.
    bytes.resize(have + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n <= 0) break;
  }
  return bytes;
}

std::expected<std::string, UntrustedReadError> UntrustedFile::read_all(std::size_t limit) const {
  // One byte past the limit tells a file of exactly `limit` bytes from a longer one.
  const std::size_t allowance = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  std::string bytes;
  // Capped by the allowance, so a huge announced size can't reserve more than the limit plus one
  // byte.
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size_ + 1, allowance)));
  // Up to the size announced at opening, pieces no larger than what is left
  // of it plus one byte, which shows whether the file grew: a small file
  // costs one small buffer, not a zero-filled piece of kReadPiece bytes. A
  // file that grew is read on in whole pieces.
  bool grown = false;
  while (bytes.size() < allowance) {
    const std::size_t have = bytes.size();
    const std::uint64_t announced_left = size_ > have ? size_ - have : 0;
    // With size_ 100 and limit 1000, the first read asks for 101 bytes. If 100 arrive, the next
    // asks for 1 and gets 0, which ends the loop. If 101 arrive, the file has grown, and the next
    // read asks for the 900 left of the allowance.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(
        {kReadPiece, allowance - have, grown ? kReadPiece : announced_left + 1}));
    bytes.resize(have + want);
    const ssize_t n = ::pread(fd_.get(), bytes.data() + have, want, static_cast<off_t>(have));
    if (n < 0) {
      const int err = errno;
      bytes.resize(have);
      if (err == EINTR) continue;
      return std::unexpected(untrusted_error(UntrustedReadError::Kind::io, err, "read", path_, std::strerror(err)));
    }
    bytes.resize(have + static_cast<std::size_t>(n));
    if (n == 0) break;
    grown = grown || bytes.size() > size_;
  }
  // With limit 10 the loop stops at 11 bytes at the latest: 10 bytes pass, 11 are too_large.
  if (bytes.size() > limit) {
    return std::unexpected(untrusted_error(UntrustedReadError::Kind::too_large, EFBIG, "read", path_,
                                           "larger than " + std::to_string(limit) + " bytes"));
  }
  return bytes;
}

std::expected<std::string, UntrustedReadError> read_untrusted_file(const RootName& name, std::size_t limit) {
  auto file = UntrustedFile::open(name);
  if (!file) return std::unexpected(std::move(file.error()));
  return file->read_all(limit);
}

std::expected<std::string, UntrustedReadError> read_untrusted_beneath(const BeneathDir& folder,
                                                                      std::string_view relative, std::size_t limit) {
  auto file = UntrustedFile::open_beneath(folder, relative);
  if (!file) return std::unexpected(std::move(file.error()));
  return file->read_all(limit);
}

// Reads until end of file or one byte past the limit, so on a pipe it can wait for the writer. The
// error is a bare errno value, with EFBIG for too much data. The descriptor stays open and its
// position moves on.
std::expected<std::string, int> read_descriptor(int fd, std::size_t limit) {
  std::string bytes;
  const std::size_t allowance = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  while (bytes.size() < allowance) {
    const std::size_t have = bytes.size();
    const std::size_t want = std::min(kReadPiece, allowance - have);
    bytes.resize(have + want);
    const ssize_t n = ::read(fd, bytes.data() + have, want);
    if (n < 0) {
      const int err = errno;
      // Drops the unfilled piece, so that a retry after EINTR appends right behind the bytes
      // already read.
      bytes.resize(have);
      if (err == EINTR) continue;
      return std::unexpected(err);
    }
    bytes.resize(have + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  if (bytes.size() > limit) return std::unexpected(EFBIG);
  return bytes;
}

}  // namespace qor::support
