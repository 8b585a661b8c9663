#include "orchestrator/production_docs/snapshot_manifest.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "support/json/json.h"

namespace qor::orchestrator {

std::string write_snapshot_manifest(const SnapshotManifestV1& manifest) {
  return support::json::write_pretty(codec::encode(manifest));
}

std::expected<SnapshotManifestV1, codec::CodecError> read_snapshot_manifest(std::string_view text) {
  return codec::decode_text<SnapshotManifestV1>(text);
}

std::optional<std::string> write_fingerprint_cache(const FingerprintCacheDocument& cache) {
  std::string text = support::json::write_pretty(codec::encode(cache));
  if (text.size() > kFingerprintCacheMaxBytes) return std::nullopt;
  return text;
}

std::expected<FingerprintCacheDocument, codec::CodecError> read_fingerprint_cache(std::string_view text) {
  return codec::decode_text<FingerprintCacheDocument>(text);
}

std::optional<FingerprintCacheDocument> load_fingerprint_cache_file(const std::string& path) {
  struct stat st {};
  // lstat: a link is never followed, so the cache cannot be pointed elsewhere.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (static_cast<std::uint64_t>(st.st_size) > kFingerprintCacheMaxBytes) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // The file may have grown between the two looks.
  if (in.bad() || text.size() > kFingerprintCacheMaxBytes) return {};
  auto cache = read_fingerprint_cache(text);
  if (!cache || cache->version != 2) return {};
  return std::optional<FingerprintCacheDocument>(std::move(*cache));
}

}  // namespace qor::orchestrator
