#include "acquisition/terms/terms_cache.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "support/atomic_file.h"
#include "support/digest.h"

namespace qor::acquisition {

namespace fs = std::filesystem;

namespace {

std::expected<void, std::string> visit_folder(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(folder.string() + ": a link in the cache's place");
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(folder.string() + ": " + ec.message());
  return {};
}

// An existing cache file must hold exactly the downloaded bytes.
std::expected<void, std::string> check_cached(const fs::path& file, const struct stat& st, std::string_view digest,
                                              std::size_t size) {
  if (!S_ISREG(st.st_mode)) return std::unexpected(file.string() + ": not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) != size) return std::unexpected(file.string() + ": other length");
  std::ifstream in(file, std::ios::binary);
  std::string content(size, '\0');
  if (!in || !in.read(content.data(), static_cast<std::streamsize>(size))) {
    return std::unexpected(file.string() + ": cannot be read");
  }
  if (support::sha256_hex(content) != digest) return std::unexpected(file.string() + ": other content");
  return {};
}

// A folder name taken from the store: letters, digits, "_" and "-" only, so
// that no stored value can lead the cache out of its folder.
bool plain_name(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> cache_terms_document(const fs::path& terms_dir, std::string_view kind,
                                                      std::string_view file_id, std::string_view digest,
                                                      std::string_view bytes) {
  if (!plain_name(kind) || !plain_name(file_id) || !plain_name(digest)) {
    return std::unexpected("not a cache name: " + std::string(kind) + "/" + std::string(file_id));
  }
  const fs::path kind_dir = terms_dir / std::string(kind);
  const fs::path file_dir = kind_dir / std::string(file_id);
  for (const fs::path& folder : {terms_dir, kind_dir, file_dir}) {
    if (auto r = visit_folder(folder); !r) return r;
  }
  const fs::path file = file_dir / (std::string(digest) + ".pdf");
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) return check_cached(file, st, digest, bytes.size());
  auto written = support::write_file_atomic(file, bytes, {.create_only = true});
  if (written) return {};
  // Another writer may have placed it meanwhile: what is there must match.
  if (written.error().kind == support::AtomicWriteError::Kind::target_exists && ::lstat(file.c_str(), &st) == 0) {
    return check_cached(file, st, digest, bytes.size());
  }
  return std::unexpected(written.error().message);
}

}  // namespace qor::acquisition
