#include "orchestrator/production_docs/snapshot_manifest.h"

#include "support/json/json.h"
#include "support/fs/untrusted_file.h"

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

std::optional<FingerprintCacheDocument> load_fingerprint_cache_file(const support::BeneathDir& folder,
                                                                    std::string_view relative) {
  // A link (at the name or on the way), a FIFO or a device is refused, never
  // followed or waited on, and the read stops at the limit.
  auto text = support::read_untrusted_beneath(folder, relative, kFingerprintCacheMaxBytes);
  if (!text) return {};
  auto cache = read_fingerprint_cache(*text);
  if (!cache || cache->version != 2) return {};
  return std::optional<FingerprintCacheDocument>(std::move(*cache));
}

}  // namespace qor::orchestrator
