/*
 * Checks observations and turns them to and from text, leaving the file work to the shared record
 * store. Writing goes from version check to id check to encoding to publishing. Finding by
 * resolution lists the ids and then reads each one back through the single-record read, so that
 * read's id check and decoding errors apply to the search too.
 */
#include "orchestrator/production_evidence_store.h"

namespace qor::orchestrator {

namespace fs = std::filesystem;

namespace {

// The error number is 0 because these failures come from checks made here, not from a system call.
IoError evidence_error(IoErrorKind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }

IoError invalid_evidence_id() { return evidence_error(IoErrorKind::invalid_input, "invalid production evidence id"); }

}  // namespace

std::expected<fs::path, IoError> write_production_evidence(const StoreFolder& folder,
                                                           const ProductionEvidenceV01& evidence,
                                                           const RecordFileSteps& steps) {
  // Checked before the id, so an observation wrong in both is reported for its version.
  if (evidence.schema_version != "0.1") {
    return std::unexpected(evidence_error(IoErrorKind::invalid_input, "unsupported production evidence version"));
  }
  if (!is_build_record_id(evidence.evidence_id)) return std::unexpected(invalid_evidence_id());
  std::string text = encode_production_evidence(evidence);
  if (text.ends_with('\n')) text.pop_back();  // the publish adds the line feed
  return publish_record_text(folder, evidence.evidence_id, text, RecordPublish::link_new, steps);
}

std::expected<std::optional<ProductionEvidenceV01>, IoError> read_production_evidence(const StoreFolder& folder,
                                                                                      std::string_view evidence_id) {
  // The id becomes part of a file name below, so it has to pass the rule first.
  if (!is_build_record_id(evidence_id)) return std::unexpected(invalid_evidence_id());
  auto text = read_record_text(folder, std::string(evidence_id) + ".json");
  if (!text) {
    // An absent file is a successful read with an empty optional; other read failures stay errors.
    if (text.error().kind == IoErrorKind::not_found) return std::optional<ProductionEvidenceV01>();
    return std::unexpected(text.error());
  }
  auto evidence = decode_production_evidence(*text);
  if (!evidence) return std::unexpected(evidence_error(IoErrorKind::invalid_data, evidence.error().message));
  return std::optional<ProductionEvidenceV01>(std::move(*evidence));
}

std::expected<std::vector<std::string>, IoError> list_production_evidence_ids(const StoreFolder& folder) {
  return list_record_ids(folder);
}

std::expected<std::vector<std::string>, IoError> list_production_evidence(const StoreFolder& folder,
                                                                          std::string_view local_resolution_id) {
  auto ids = list_record_ids(folder);
  if (!ids) return std::unexpected(ids.error());
  std::vector<std::string> matching;
  for (const std::string& id : *ids) {
    auto evidence = read_production_evidence(folder, id);
    if (!evidence) return std::unexpected(evidence.error());
    if (!evidence->has_value()) continue;  // removed since the listing
    // An observation without a resolution id never matches, not even when an empty id is asked
    // for.
    const auto& resolution = (*evidence)->source_ref.local_resolution_id;
    if (resolution && *resolution == local_resolution_id) matching.push_back(id);
  }
  return matching;
}

}  // namespace qor::orchestrator
