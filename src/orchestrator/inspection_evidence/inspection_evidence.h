#pragma once
// Inspection evidence: what one inspection of an avatar observed along five
// dimensions, one JSON document per inspection, written once and never
// changed. The store is a folder (the job execution face hands it in) with
// one file "<inspectionId>.json" per inspection and, during a write, the
// temporary ".<inspectionId>.tmp". No locks and no memory: immutability
// rests on the exclusive temporary file and the hard link that publishes it.
//
// Alongside the store: the rule that turns one bridge result into the record
// of one dimension, and the rule that derives the overall status.
//
// Errors are IoError values: invalid_input ("invalid inspection id", "unsupported
// inspection evidence schema version", "inspectionId mismatch between identity
// and document"), already_exists ("inspection evidence already exists;
// observations are immutable"), invalid_data (the JSON reader's message) or
// the system's error (kind other or not_found, the system's text).

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/io_error.h"
#include "orchestrator/production_docs/build_record_store.h"
#include "support/json/json.h"

namespace qor::orchestrator {

// The five dimensions of an inspection, in document order.
struct InspectionDimensionKind {
  std::string_view word;       // "functional", "performance", ...
  std::string_view operation;  // the bridge operation that observes it
  std::string_view basis;      // recorded with a dimension that has a result
};
inline constexpr std::array<InspectionDimensionKind, 5> INSPECTION_DIMENSIONS{{
    {"functional", "validate_avatar", "bridge_typed_checks"},
    {"performance", "analyze_performance", "bridge_local_estimate"},
    {"dependencies", "inspect_avatar_references", "bridge_typed_checks"},
    {"lighting", "inspect_lighting", "bridge_typed_checks"},
    {"upload_readiness", "inspect_upload_readiness", "bridge_typed_checks"},
}};

// True for 1 to 128 bytes, each an ASCII letter, digit, "_" or "-".
bool is_valid_inspection_id(std::string_view inspection_id);

// Stores `document` under `inspection_id` in `store` (created with its
// parents) and returns the stored file's path. The document must hold
// `schemaVersion` "0.1" (a text) and `inspectionId` equal to the identity;
// the rest is kept as given. Written as two-space indented JSON and one line
// feed. A stored identity fails with already_exists; of two racing writes
// at most one succeeds. A failed write leaves no evidence file and removes
// its temporary file again.
std::expected<std::filesystem::path, IoError> record_inspection_evidence(
    const StoreFolder& store, std::string_view inspection_id, const support::json::Value& document,
    const RecordFileSteps& steps = default_record_file_steps());

// The stored document, none when neither it nor the store exists.
std::expected<std::optional<support::json::Value>, IoError> read_inspection_evidence(
    const StoreFolder& store, std::string_view inspection_id);

// Every stored document in ascending byte order of identity: no store lists
// none; names ending in ".json" whose stem does not begin with "." are
// identities (".json" alone is the empty one, which fails the listing with
// "invalid inspection id"); the first error ends the listing; a document gone
// meanwhile is skipped.
std::expected<std::vector<support::json::Value>, IoError> list_inspection_evidence(
    const StoreFolder& store);

// The record of dimension `index` (0 to 4, INSPECTION_DIMENSIONS): without a
// result {"kind","status":"unavailable","basis":"none","checks":[]};
// otherwise one check per element of `result.diagnostics` (code, severity,
// message copied, null where missing; metrics when it is an object), the
// performance dimension's first check carrying the numeric triangles,
// materialSlots, skinnedMeshRenderers and bones of `result.data` in place of
// its metrics (dropped when there is no check or no such number), and status
// "fail" at the first "error" severity, "warn" for a "warning", else "pass".
support::json::Value summarize_bridge_inspection(std::size_t index, std::string_view basis,
                                                 const std::optional<support::json::Value>& result);

// The overall status: "fail" at the first dimension whose status is "fail",
// else "warn" when any is "warn" or "unavailable", else "pass" (also for none).
std::string inspection_check_status(const std::vector<support::json::Value>& dimensions);

// The `note` of an evidence document: the sentence that the performance
// figures are a local estimate, then, when any dimension got no bridge
// result (status "unavailable"), the words of those dimensions in order.
std::string inspection_evidence_note(const std::vector<support::json::Value>& dimensions);

}  // namespace qor::orchestrator
