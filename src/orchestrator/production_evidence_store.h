#pragma once
// The store of production evidence: one immutable file "<evidenceId>.json"
// per observation of the recipe resolution, published by a hard link from an
// exclusively created temporary file, so a second observation of one id
// fails and a reader sees only whole observations. No locks, no memory.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/io_error.h"
#include "orchestrator/production_docs/build_record_store.h"
#include "orchestrator/production_docs/evidence_record.h"

namespace qor::orchestrator {

// Stores a new observation in `folder` (created with its parents on the
// first write) and returns the stored file's path. A `schemaVersion` other
// than "0.1" is invalid_input ("unsupported production evidence version"); an
// id outside 1 to 128 bytes of 0-9, A-Z, a-z, "_" and "-" is invalid_input
// ("invalid production evidence id", before any file access); an id already
// stored fails with the link's EEXIST (kind other).
std::expected<std::filesystem::path, IoError> write_production_evidence(
    const StoreFolder& folder, const ProductionEvidenceV01& evidence,
    const RecordFileSteps& steps = default_record_file_steps());

// The stored observation; none when no file has that id; a file that does
// not decode is invalid_data with the decoder's message.
std::expected<std::optional<ProductionEvidenceV01>, IoError> read_production_evidence(
    const StoreFolder& folder, std::string_view evidence_id);

// The ids of every stored observation in ascending byte order (not checked
// against the id rule); a missing folder lists none.
std::expected<std::vector<std::string>, IoError> list_production_evidence_ids(const StoreFolder& folder);

// The ids, in ascending byte order, of the observations whose
// `sourceRef.localResolutionId` is exactly `local_resolution_id`. Any
// observation that cannot be read, or a stored name outside the id rule,
// fails the whole call.
std::expected<std::vector<std::string>, IoError> list_production_evidence(const StoreFolder& folder,
                                                                          std::string_view local_resolution_id);

}  // namespace qor::orchestrator
