#pragma once
// The production run document: a production line's whole state, stored as
// `runs/<runId>.json` and returned by the production routes. One record with
// 32 keys in a fixed order; unknown top-level keys are skipped (and so
// dropped at the next store).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/assembly_selection.h"
#include "orchestrator/production_docs/editor_and_outfits.h"
#include "orchestrator/production_docs/fit_records.h"
#include "orchestrator/production_docs/lighting_and_revisions.h"
#include "orchestrator/production_docs/production_step.h"
#include "orchestrator/production_docs/recipe_document.h"
#include "orchestrator/production_docs/run_sources.h"
#include "support/codec/codec.h"

namespace qor::orchestrator {

// Fields in written order. Comments give what a missing key reads as when
// it is not refused; "null" marks keys written as null when none, "omitted"
// keys left out when none or empty.
struct ProductionRun {
  std::string schema_version;               // any text; lines write "0.1"
  std::string created_at;                   // missing: ""
  std::optional<std::string> completed_at;  // null
  std::uint64_t revision = 0;               // missing: 0
  std::string run_id;
  std::string phase;  // free word, e.g. "preparing"
  std::string task_id;
  ProductionEditor editor;
  std::string project_root;
  std::vector<SourceChoice> choices;
  std::vector<PreparedSource> sources;
  std::vector<PrefabCandidate> prefabs;
  std::string project_fingerprint;
  std::string unity_fingerprint;
  std::vector<ProductionStep> steps;
  std::optional<AssemblySelection> selection;               // null
  std::optional<std::string> confirmed_digest;              // null
  std::optional<std::string> snapshot_id;                   // null
  std::optional<AssemblySelection> snapshot_selection;      // null
  std::optional<SourceSnapshot> snapshot_sources;           // omitted
  std::vector<ProductionRevision> revisions;                // omitted; newest first
  std::vector<std::string> sdk_fixes_applied;               // omitted
  std::optional<RecipeAdjustments> recipe_adjustments;      // omitted
  std::vector<GarmentFitChanges> fit_changes;               // omitted
  std::vector<AppliedFit> applied_fits;                     // omitted
  std::optional<std::string> observed_at;                   // omitted
  std::optional<std::string> recipe_id;                     // null
  std::map<std::string, std::string> package_pins;          // always written, in key order
  std::map<std::string, std::string> recipe_source_hashes;  // always written, in key order
  codec::Value result;                                      // any JSON value, kept as read
  std::optional<std::string> error;                         // null
  std::optional<std::string> recovery;                      // null
  bool operator==(const ProductionRun&) const = default;
};

// Reads a run document from the whole text of a run file: the object form,
// or the array form of its 32 values (positions 2-4 and 18-29 may be cut off
// and then take their defaults). Only white space may follow the document.
// Fails with the first fault's message, ending " at line L column C".
std::expected<ProductionRun, codec::CodecError> parse_production_run(std::string_view text);

// The same rules for a run document already held as a JSON value; messages
// carry no position.
std::expected<ProductionRun, codec::CodecError> production_run_from_value(const codec::Value& value);

// The document as a JSON object value: keys in written order with the
// omissions above; `packagePins` and `recipeSourceHashes` sorted by key.
codec::Value serialize_production_run(const ProductionRun& run);

// The file text of the document: indented by two spaces, no final newline.
std::string serialize_production_run_pretty(const ProductionRun& run);

// The compact text (no white space) of the document, for digests and the
// task journal.
std::string serialize_production_run_compact(const ProductionRun& run);

}  // namespace qor::orchestrator

template <>
struct qor::codec::Record<qor::orchestrator::ProductionRun> {
  using T = qor::orchestrator::ProductionRun;
  static constexpr std::string_view name = "ProductionRun";
  static const Members<T>& members();
  static constexpr auto unknown_keys = UnknownKeys::skip;
};
