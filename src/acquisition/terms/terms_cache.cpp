#include "acquisition/terms/terms_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/fs/atomic_file.h"
#include "support/fs/beneath_root.h"
#include "support/digest.h"

namespace qor::acquisition {

namespace fs = std::filesystem;

namespace {

// An existing cache file must hold exactly the downloaded bytes. It is read
// through the folder, never through a link, without blocking on a FIFO.
std::expected<void, std::string> check_cached(const support::BeneathDir& folder, const std::string& name,
                                              std::string_view digest, std::size_t size) {
  const fs::path file = folder.path() / name;
  auto in = folder.open_for_reading(name);
  if (!in) return std::unexpected(file.string() + ": not a regular file");
  struct stat st {};
  if (::fstat(in->get(), &st) != 0 || static_cast<std::uintmax_t>(st.st_size) != size)
    return std::unexpected(file.string() + ": other length");
  std::string content(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(in->get(), content.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(file.string() + ": cannot be read");
    got += static_cast<std::size_t>(n);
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

std::expected<void, std::string> cache_terms_document(const support::RootName& parent, std::string_view kind,
                                                      std::string_view file_id, std::string_view digest,
                                                      std::string_view bytes) {
  if (!plain_name(kind) || !plain_name(file_id) || !plain_name(digest)) {
    return std::unexpected("not a cache name: " + std::string(kind) + "/" + std::string(file_id));
  }
  // Below the parent no name is followed as a link: a link planted at the
  // cache's, a kind's or a file's folder fails the write (ELOOP).
  auto root = support::open_or_make_root(parent);
  if (!root) return std::unexpected(root.error().message);
  auto folder = root->make_folders("terms/" + std::string(kind) + "/" + std::string(file_id));
  if (!folder) return std::unexpected(folder.error().message);
  const std::string name = std::string(digest) + ".pdf";
  auto existing = folder->status(name);
  if (!existing) return std::unexpected(existing.error().message);
  if (*existing) return check_cached(*folder, name, digest, bytes.size());
  // Another writer placing the same name meanwhile writes the same bytes.
  if (auto written = folder->write_file(name, bytes); !written) return std::unexpected(written.error().message);
  return {};
}

}  // namespace qor::acquisition
