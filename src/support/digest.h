#pragma once
// Message digests over bytes and files, written as lowercase hexadecimal text.
//
// SHA-256 is the system's content digest: 64 lowercase hexadecimal digits, and
// "sha256:" followed by those digits where a content hash is stored. MD5 and
// SHA-1 exist only to check vendors' published checksums.
//
// In-memory digests cannot fail. File digests stream the file in 64 KiB
// blocks and return the failing open or read as a DigestError; a FIFO, a
// device or a socket at the name is refused at the open, never waited on.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace qor::support {

class BeneathDir;
class RootName;

enum class DigestAlgorithm { sha256, sha1, md5 };

// The failure of a file digest: which call failed, on which path, with the
// errno it gave and its text (strerror).
struct DigestError {
  std::string path;     // the file that was being read
  int error_number = 0; // errno of the failed open or read
  std::string message;  // "<operation> <path>: <strerror text>"
};

// The "sha256:" prefix of stored content hashes.
inline constexpr std::string_view SHA256_PREFIX = "sha256:";

// SHA-256 of `bytes` as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// "sha256:" followed by sha256_hex(bytes) (71 characters).
std::string sha256_prefixed(std::string_view bytes);
// SHA-1 of `bytes` as 40 lowercase hexadecimal digits.
std::string sha1_hex(std::string_view bytes);
// MD5 of `bytes` as 32 lowercase hexadecimal digits.
std::string md5_hex(std::string_view bytes);

// Digest of the whole open file `fd`, read from its start in 64 KiB blocks
// (pread: its offset stays where it was) until a read returns no bytes;
// `path` names it in errors. Returns the lowercase hexadecimal digest, or the
// error of the first failing read.
std::expected<std::string, DigestError> file_digest_hex(int fd, const std::filesystem::path& path,
                                                        DigestAlgorithm algorithm);

// SHA-256 of the regular file `relative` below the opened `folder` (a file
// of a tree we act in), every name resolved without following a link; a
// link on the way is the open's error (ELOOP), a FIFO or a device is refused
// before any read. "sha256:"-prefixed in the second form.
std::expected<std::string, DigestError> sha256_file_hex(const BeneathDir& folder, std::string_view relative);
std::expected<std::string, DigestError> sha256_file_prefixed(const BeneathDir& folder, std::string_view relative);

// SHA-256 of the regular file a root name names (a file the user or a
// request gives), never through a link at its last name.
std::expected<std::string, DigestError> sha256_file_hex(const RootName& file);

// Digest of the whole file at `path` as the door reads other programs' files
// (links followed, never blocking, a regular file only): for such files
// only; a file of a tree we act in goes through the forms above.
std::expected<std::string, DigestError> file_digest_hex(const std::filesystem::path& path,
                                                        DigestAlgorithm algorithm);
// file_digest_hex(path, sha256).
std::expected<std::string, DigestError> sha256_file_hex(const std::filesystem::path& path);
// "sha256:" followed by sha256_file_hex(path).
std::expected<std::string, DigestError> sha256_file_prefixed(const std::filesystem::path& path);

// An incremental digest: feed bytes with update() in any pieces, then read the
// result once with finish_hex() or finish_bytes(). The value equals the
// one-shot digest of the concatenated pieces.
//
// Not thread-safe; one Hasher per computation. After finish_*() the hasher is
// reset and may be used for a new computation of the same algorithm.
class Hasher {
 public:
  explicit Hasher(DigestAlgorithm algorithm = DigestAlgorithm::sha256);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // Adds `bytes` to the computation.
  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  // The raw digest bytes (32 for SHA-256, 20 for SHA-1, 16 for MD5), then reset.
  std::string finish_bytes();
  // The digest as lowercase hexadecimal digits, then reset.
  std::string finish_hex();
  DigestAlgorithm algorithm() const { return algorithm_; }

 private:
  struct Context;
  DigestAlgorithm algorithm_;
  std::unique_ptr<Context> context_;  // never null except after being moved from
};

}  // namespace qor::support
