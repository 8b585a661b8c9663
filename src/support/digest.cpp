/*
 * Computes digests through the libcrypto function table and stops the process when the library
 * fails, so that only opening or reading a file gives the caller an error. The in-memory functions
 * pass their bytes to a Hasher as one piece. The path, folder and root-name functions differ in
 * how they open the file, then share one read loop that feeds a Hasher block by block. The object
 * holding the descriptor stays alive in the opening function until that loop has returned.
 */
#include "support/digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <vector>

#include "support/crypto_library.h"
#include "support/fs/foreign_files.h"
#include "support/fs/untrusted_file.h"
#include "support/hex_hash.h"

namespace qor::support {

namespace {

// OpenSSL only fails here on allocation failure or a broken (or missing)
// library; neither leaves a digest worth reporting, so the process stops.
[[noreturn]] void digest_failure(const char* what) {
  std::fprintf(stderr, "digest: %s failed\n", what);
  std::abort();
}

// The library, loaded on the first digest; a process without it stops there.
const crypto::CryptoLibrary& library() {
  const auto& lib = crypto::crypto_library();
  if (!lib.failure.empty()) {
    std::fprintf(stderr, "digest: %s\n", lib.failure.c_str());
    std::abort();
  }
  return lib;
}

// The return after the switch serves a value outside the three enumerators, which a cast could
// produce. With no default label, a compiler can still warn when an enumerator is added without
// its case.
const EVP_MD* md_of(DigestAlgorithm algorithm) {
  const auto& lib = library();
  switch (algorithm) {
    case DigestAlgorithm::sha256: return lib.EVP_sha256();
    case DigestAlgorithm::sha1: return lib.EVP_sha1();
    case DigestAlgorithm::md5: return lib.EVP_md5();
  }
  return lib.EVP_sha256();
}

std::string one_shot_hex(std::string_view bytes, DigestAlgorithm algorithm) {
  Hasher h(algorithm);
  h.update(bytes);
  return h.finish_hex();
}

// `err` is passed in rather than read from errno here, because building the strings may change
// errno.
DigestError io_error(const std::filesystem::path& path, const char* op, int err) {
  return DigestError{path.string(), err,
                     std::string(op) + " " + path.string() + ": " + std::strerror(err)};
}

}  // namespace

// Owns the OpenSSL context, and is defined here so that the header needs no OpenSSL type. `ctx` is
// null only between the making of the Context and the assignment in Hasher's constructor.
struct Hasher::Context {
  EVP_MD_CTX* ctx = nullptr;
  ~Context() {
    if (ctx != nullptr) library().EVP_MD_CTX_free(ctx);
  }
};

Hasher::Hasher(DigestAlgorithm algorithm)
    : algorithm_(algorithm), context_(std::make_unique<Context>()) {
  context_->ctx = library().EVP_MD_CTX_new();
  if (context_->ctx == nullptr) digest_failure("EVP_MD_CTX_new");
  if (library().EVP_DigestInit_ex(context_->ctx, md_of(algorithm_), nullptr) != 1)
    digest_failure("EVP_DigestInit_ex");
}

// Defaulted here and not in the header, because unique_ptr can destroy a Context only where that
// type is complete.
Hasher::~Hasher() = default;
// The source is left with a null context_: until another hasher is moved into it, a non-empty
// update() or a finish on it would dereference null.
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(const void* data, std::size_t size) {
  // An empty string_view may carry a null pointer; returning here keeps it from reaching the
  // library.
  if (size == 0) return;
  if (library().EVP_DigestUpdate(context_->ctx, data, size) != 1) digest_failure("EVP_DigestUpdate");
}

void Hasher::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

std::string Hasher::finish_bytes() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The buffer fits the longest digest OpenSSL has; `len` receives the bytes really written, 20
  // for SHA-1, and only those are returned.
  if (library().EVP_DigestFinal_ex(context_->ctx, out, &len) != 1) digest_failure("EVP_DigestFinal_ex");
  // Started again with the digest the context already holds: naming the
  // algorithm here would make the library look it up anew for every file.
  if (library().EVP_DigestInit_ex(context_->ctx, nullptr, nullptr) != 1) digest_failure("EVP_DigestInit_ex");
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Hasher::finish_hex() { return encode_lower_hex(finish_bytes()); }

std::string sha256_hex(std::string_view bytes) {
  return one_shot_hex(bytes, DigestAlgorithm::sha256);
}

std::string sha256_prefixed(std::string_view bytes) {
  return std::string(SHA256_PREFIX) + sha256_hex(bytes);
}

std::string sha1_hex(std::string_view bytes) { return one_shot_hex(bytes, DigestAlgorithm::sha1); }

std::string md5_hex(std::string_view bytes) { return one_shot_hex(bytes, DigestAlgorithm::md5); }

namespace {

// The error of an open by the door's readers, as a digest error naming `path`.
DigestError open_error(const std::filesystem::path& path, const UntrustedReadError& e) {
  // A folder arrives as not_regular with EISDIR and is reported as a failed read. This test must
  // stay ahead of the next one, which would turn it into EINVAL.
  if (e.kind == UntrustedReadError::Kind::not_regular && e.error_number == EISDIR) return io_error(path, "read", EISDIR);
  if (e.kind == UntrustedReadError::Kind::not_regular) {
    return DigestError{path.string(), EINVAL, "open " + path.string() + ": not a regular file"};
  }
  return io_error(path, "open", e.error_number);
}

}  // namespace

std::expected<std::string, DigestError> file_digest_hex(int fd, const std::filesystem::path& path,
                                                        DigestAlgorithm algorithm) {
  Hasher h(algorithm);
  std::vector<char> block(65536);
  // Only a read of 0 bytes ends the loop, so short reads do no harm. A file of 200,003 bytes read
  // in full blocks gives three of 65,536, one of 3,395, then 0. The descriptor must allow reads at
  // an offset, which a pipe does not, and it is left open for the caller.
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, block.data(), block.size(), at);
    if (n < 0) {
      // `at` has not moved, so the interrupted read is repeated at the same place.
      if (errno == EINTR) continue;
      const int err = errno;
      return std::unexpected(io_error(path, "read", err));
    }
    if (n == 0) break;
    at += n;
    h.update(block.data(), static_cast<std::size_t>(n));
  }
  return h.finish_hex();
}

std::expected<std::string, DigestError> file_digest_hex(const std::filesystem::path& path,
                                                        DigestAlgorithm algorithm) {
  // Opened as the door opens a file it only reads (links followed, never
  // blocking): a FIFO or device at the name is refused before any read, and
  // a folder fails as its read would.
  auto file = open_foreign_file(path);
  if (!file) return std::unexpected(open_error(path, file.error()));
  return file_digest_hex(file->fd(), path, algorithm);
}

std::expected<std::string, DigestError> sha256_file_hex(const std::filesystem::path& path) {
  return file_digest_hex(path, DigestAlgorithm::sha256);
}

std::expected<std::string, DigestError> sha256_file_prefixed(const std::filesystem::path& path) {
  auto hex = sha256_file_hex(path);
  if (!hex) return std::unexpected(std::move(hex.error()));
  return std::string(SHA256_PREFIX) + *hex;
}

std::expected<std::string, DigestError> sha256_file_hex(const BeneathDir& folder, std::string_view relative) {
  // Built only to name the file in errors: the open below goes through `folder` and `relative`, so
  // this joined path is not what gets resolved.
  const std::filesystem::path path = folder.path() / std::string(relative);
  auto file = UntrustedFile::open_beneath(folder, relative);
  if (!file) return std::unexpected(open_error(path, file.error()));
  return file_digest_hex(file->fd(), path, DigestAlgorithm::sha256);
}

std::expected<std::string, DigestError> sha256_file_prefixed(const BeneathDir& folder, std::string_view relative) {
  auto hex = sha256_file_hex(folder, relative);
  if (!hex) return std::unexpected(std::move(hex.error()));
  return std::string(SHA256_PREFIX) + *hex;
}

std::expected<std::string, DigestError> sha256_file_hex(const RootName& file) {
  auto opened = UntrustedFile::open(file);
  if (!opened) return std::unexpected(open_error(file.path(), opened.error()));
  return file_digest_hex(opened->fd(), file.path(), DigestAlgorithm::sha256);
}

}  // namespace qor::support
