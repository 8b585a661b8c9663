#pragma once
// Reading files that another program, a download or another local user can
// place (editor results and logs, handshakes, project state files): such a
// file is never trusted to be what its name says.
//
// The file is opened with O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, so a link in
// its place is refused instead of followed and a FIFO never blocks the
// open; then it must be a regular file by fstat (a FIFO, a device such as
// /dev/zero, a socket or a folder is refused before any byte is read); and
// every read stops at the caller's limit, so neither an endless nor a huge
// file can hold the reader or its memory.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "support/fs/beneath_root.h"
#include "support/fs/root_name.h"
#include "support/fs/owned_fd.h"

namespace qor::support {

struct UntrustedReadError {
  enum class Kind : std::uint8_t {
    not_found,    // the file, or a folder on its path, does not exist (ENOENT, ENOTDIR)
    link,         // a symbolic link stands in the file's place (ELOOP)
    not_regular,  // a folder (EISDIR), a FIFO, a device or a socket (EINVAL)
    too_large,    // more bytes than the caller's limit (EFBIG)
    io,           // any other failure of the open, fstat or read
  };
  Kind kind = Kind::io;
  int error_number = 0;  // the errno of the failing call, or the one named above
  std::string message;   // "<operation> <path>: <text>"
};

// An open regular file, refused as described at the top of this file.
class UntrustedFile {
 public:
  // The file a root name names (a file the user or a request gave).
  static std::expected<UntrustedFile, UntrustedReadError> open(const RootName& file);
  // The regular file at `relative` below `folder`, every name resolved
  // without following a link (BeneathDir::open_for_reading); a link on the
  // way or at the name is `link`.
  static std::expected<UntrustedFile, UntrustedReadError> open_beneath(const BeneathDir& folder,
                                                                       std::string_view relative);
  // Takes an open descriptor (opened O_NONBLOCK by its maker) and keeps it
  // when it is a regular file by fstat; `path` names it in messages.
  static std::expected<UntrustedFile, UntrustedReadError> adopt(OwnedFd fd, const std::filesystem::path& path);

  UntrustedFile(UntrustedFile&& other) noexcept = default;
  UntrustedFile& operator=(UntrustedFile&& other) noexcept = default;
  UntrustedFile(const UntrustedFile&) = delete;
  UntrustedFile& operator=(const UntrustedFile&) = delete;
  ~UntrustedFile() = default;

  int fd() const { return fd_.get(); }
  // The size fstat reported at the open.
  std::uint64_t size() const { return size_; }

  // Up to `max` bytes from `offset`, fewer when the file ends first; a read
  // error keeps the bytes read before it.
  std::string read_at(std::uint64_t offset, std::size_t max) const;

  // The whole file from its start; more than `limit` bytes is `too_large`.
  std::expected<std::string, UntrustedReadError> read_all(std::size_t limit) const;

 private:
  UntrustedFile(int fd, std::uint64_t size, std::filesystem::path path)
      : fd_(fd), size_(size), path_(std::move(path)) {}
  OwnedFd fd_;                  // open for reading until destroyed
  std::uint64_t size_ = 0;      // at the open
  std::filesystem::path path_;  // for error texts
};

// The whole of `path`, at most `limit` bytes, by the rules above.
// (Reads inside a tree go through read_untrusted_beneath, which follows no
// link anywhere on the way.)
std::expected<std::string, UntrustedReadError> read_untrusted_file(const RootName& file, std::size_t limit);

// The whole of `relative` below `folder` (UntrustedFile::open_beneath), at most `limit` bytes.
std::expected<std::string, UntrustedReadError> read_untrusted_beneath(const BeneathDir& folder,
                                                                      std::string_view relative, std::size_t limit);

// The bytes of the descriptor `fd` from its current offset to its end (a
// pipe, a socket or a file), at most `limit`: more is EFBIG. Retries
// interrupted reads; another failure answers its errno. The one loop for a
// descriptor of unknown kind; the caller owns `fd`. A descriptor that would
// block answers EAGAIN rather than waiting.
std::expected<std::string, int> read_descriptor(int fd, std::size_t limit);

}  // namespace qor::support
