/*
 * Gives a file on disk its SHA-256 identity and decides whether a staged download may enter the
 * BDL store. Control goes from cheap checks to the costly one: the recorded transfer, the staged
 * path, the size, and only then the digest and the store writes. A path check hands back the
 * opened staging folder with a relative name, and the later size and digest steps use that pair
 * instead of the recorded path.
 */
#include "acquisition/warehouse/artifact_inspection.h"

#include <cerrno>
#include <memory>

#include "acquisition/warehouse/fs_checks.h"
#include "bdl-store/download_events.h"
#include "support/digest.h"

namespace qor::acquisition {

namespace {

constexpr std::size_t BUFFER = 1 << 20;

// Leaves both byte counts at zero. The size mismatch builds its failure directly because it has to
// carry them.
std::unexpected<IngestFailure> failed(IngestFailure::Kind kind) { return std::unexpected(IngestFailure{kind}); }

}  // namespace

namespace {

// Hashes from the descriptor's current position, so it needs a freshly opened file. A short read
// is fine, since only the bytes returned are hashed and only a count of 0 ends the loop; an empty
// file gets the digest of no bytes.
std::expected<std::string, std::error_code> digest_of(const support::OwnedFd& fd) {
  auto buffer = std::make_unique<char[]>(BUFFER);
  support::Hasher hasher;
  for (;;) {
    auto n = read_some(fd.get(), buffer.get(), BUFFER);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    hasher.update(buffer.get(), *n);
  }
  return std::string(support::SHA256_PREFIX) + hasher.finish_hex();
}

}  // namespace

std::expected<std::string, std::error_code> inspect_artifact_file(const std::filesystem::path& path) {
  auto fd = open_regular_for_read(path);
  if (!fd) return std::unexpected(fd.error());
  return digest_of(*fd);
}

std::expected<std::string, std::error_code> inspect_artifact_below(const support::BeneathDir& root,
                                                                   std::string_view relative) {
  auto fd = open_regular_below(root, relative);
  if (!fd) return std::unexpected(fd.error());
  return digest_of(*fd);
}

std::expected<StagedDownload, IngestFailure> check_staged_path(const std::filesystem::path& staged,
                                                               const support::RootName& staging_root) {
  using K = IngestFailure::Kind;
  auto root = support::BeneathDir::open_root(staging_root);
  // Only a staging folder that does not exist counts as missing; another open error, such as a
  // denied permission, is io.
  if (!root) return failed(root.error().error_number == ENOENT ? K::staging_missing : K::io);
  auto relative = stored_below(*root, staged);
  // The staging folder itself comes out as an empty name or "." and is refused like a path outside
  // it, since it names no file.
  if (!relative || relative->empty() || *relative == ".") return failed(K::outside_staging);
  auto kind = node_kind_below(*root, *relative);
  if (!kind) return failed(kind.error().value() == ELOOP ? K::staged_link : K::io);
  if (*kind == NodeKind::missing) return failed(K::staging_missing);
  if (*kind == NodeKind::link) return failed(K::staged_link);
  if (*kind != NodeKind::file) return failed(K::io);
  return StagedDownload{std::move(*root), std::move(*relative)};
}

bool staged_file_as_received(const std::string& staged, std::uint64_t received_bytes,
                             const support::RootName& staging_root) {
  auto found = check_staged_path(staged, staging_root);
  if (!found) return false;
  auto size = file_size_below(found->staging, found->relative);
  return size && *size == received_bytes;
}

std::expected<IngestOutcome, IngestFailure> ingest_delivered_download(const DeliveryIntakeConfig& config,
                                                                      const std::string& fingerprint,
                                                                      const std::string& download_id,
                                                                      const support::RootName& staging_root) {
  using K = IngestFailure::Kind;
  auto delivery = bdl::completed_transfer(*config.store, download_id);
  if (!delivery) return failed(K::store);
  // The lookup has two layers: the outer one fails when the store does, the inner one is empty
  // when there is no completed transfer.
  if (!*delivery) return failed(K::not_delivered);
  const bdl::CompletedTransfer& d = **delivery;
  if (d.staging_key != fingerprint) return failed(K::delivery_changed);
  auto staged = check_staged_path(d.stored_path, staging_root);
  if (!staged) return std::unexpected(staged.error());
  auto size = file_size_below(staged->staging, staged->relative);
  if (!size) return failed(K::io);
  // Compared before the limit, so a file that is both altered and too large reports the mismatch.
  // The limit is inclusive: a file of exactly max_size bytes passes.
  if (*size != d.received_bytes) return std::unexpected(IngestFailure{K::size_mismatch, d.received_bytes, *size});
  if (*size > config.max_size) {
    return IngestRejected{download_id,
                          "size " + std::to_string(*size) + " exceeds the allowed maximum " +
                              std::to_string(config.max_size),
                          *size};
  }
  auto digest = inspect_artifact_below(staged->staging, staged->relative);
  if (!digest) return failed(K::io);
  const std::string now = config.clock->now_text();
  auto registered = bdl::register_local_artifact(
      *config.store, bdl::ArtifactSighting{*digest, static_cast<std::int64_t>(*size), d.suggested_file_name,
                                           download_id, now});
  if (!registered) return failed(K::store);
  // Content that already has a verdict keeps it. Only a new artifact, or one still untrusted from
  // an earlier run, goes on to be marked inspected.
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
