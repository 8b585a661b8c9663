#include "acquisition/warehouse/artifact_inspection.h"

#include <memory>

#include "acquisition/warehouse/fs_checks.h"
#include "bdl-store/download_events.h"
#include "support/digest.h"

namespace qor::acquisition {

namespace {

constexpr std::size_t BUFFER = 1 << 20;

std::unexpected<IngestFailure> failed(IngestFailure::Kind kind) { return std::unexpected(IngestFailure{kind}); }

}  // namespace

std::expected<std::string, std::error_code> inspect_artifact_file(const std::filesystem::path& path) {
  auto fd = open_regular_for_read(path, true);
  if (!fd) return std::unexpected(fd.error());
  auto buffer = std::make_unique<char[]>(BUFFER);
  support::Hasher hasher;
  for (;;) {
    auto n = read_some(fd->get(), buffer.get(), BUFFER);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    hasher.update(buffer.get(), *n);
  }
  return std::string(support::SHA256_PREFIX) + hasher.finish_hex();
}

std::expected<std::filesystem::path, IngestFailure> check_staged_path(const std::filesystem::path& staged,
                                                                      const std::filesystem::path& staging_root) {
  using K = IngestFailure::Kind;
  auto root = canonical_path(staging_root);
  if (!root) return failed(root.error() == std::errc::no_such_file_or_directory ? K::staging_missing : K::io);
  auto kind = node_kind(staged);
  if (!kind) return failed(K::io);
  if (*kind == NodeKind::missing) return failed(K::io);
  if (*kind == NodeKind::link) return failed(K::staged_link);
  auto canonical = canonical_path(staged);
  if (!canonical) return failed(K::io);
  if (!path_strictly_within(*canonical, *root)) return failed(K::outside_staging);
  return *canonical;
}

std::expected<IngestOutcome, IngestFailure> ingest_delivered_download(const DeliveryIntakeConfig& config,
                                                                      const std::string& fingerprint,
                                                                      const std::string& download_id,
                                                                      const std::filesystem::path& staging_root) {
  using K = IngestFailure::Kind;
  auto delivery = bdl::completed_transfer(*config.store, download_id);
  if (!delivery) return failed(K::store);
  if (!*delivery) return failed(K::not_delivered);
  const bdl::CompletedTransfer& d = **delivery;
  if (d.staging_key != fingerprint) return failed(K::delivery_changed);
  auto canonical = check_staged_path(d.stored_path, staging_root);
  if (!canonical) return std::unexpected(canonical.error());
  auto size = file_size_of(*canonical);
  if (!size) return failed(K::io);
  if (*size != d.received_bytes) return std::unexpected(IngestFailure{K::size_mismatch, d.received_bytes, *size});
  if (*size > config.max_size) {
    return IngestRejected{download_id,
                          "size " + std::to_string(*size) + " exceeds the allowed maximum " +
                              std::to_string(config.max_size),
                          *size};
  }
  auto digest = inspect_artifact_file(*canonical);
  if (!digest) return failed(K::io);
  const std::string now = config.clock->now_text();
  auto registered = bdl::register_local_artifact(
      *config.store, bdl::ArtifactSighting{*digest, static_cast<std::int64_t>(*size), d.suggested_file_name,
                                           download_id, now});
  if (!registered) return failed(K::store);
  if (registered->already_present &&
      registered->artifact.inspection_state != bdl::ArtifactInspectionState::untrusted) {
    return registered->artifact;
  }
  auto verdict = bdl::set_artifact_verdict(*config.store, *digest, bdl::ArtifactInspectionState::inspected, now,
                                           std::nullopt);
  if (!verdict) return failed(K::store);
  return *verdict;
}

}  // namespace qor::acquisition
