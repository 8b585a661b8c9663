/*
 * Fixes the names, order, defaults and omissions of the stored run document in one member list and
 * puts the reading and writing functions on top of it. Both readers, from text or from a held
 * value, and the three writers go through the codec with that list, so a change to a member
 * reaches every form at once. The indented text is laid out from a JSON value, while the compact
 * text is encoded directly.
 */
#include "orchestrator/production_docs/production_run.h"

#include "support/json/json.h"

namespace qor::codec {

// Keys with a default in the object form are `defaulted`, which also lets the
// array form end before them; `selection` and `confirmedDigest` have no
// default in the array form, so they are `optional` (position needed, null
// allowed).
const Members<orchestrator::ProductionRun>& Record<orchestrator::ProductionRun>::members() {
  // The order of this list is both the written key order and the position in the array form, so
  // moving or inserting a member changes the meaning of stored arrays and the bytes of compact
  // text. For example, `runId` is the fifth value and `result` the thirtieth. Being a local
  // static, the list is built once, on the first call.
  static const auto m = codec::members<T>(
      required("schemaVersion", &T::schema_version), defaulted("createdAt", &T::created_at),
      defaulted("completedAt", &T::completed_at), defaulted("revision", &T::revision, u64),
      required("runId", &T::run_id), required("phase", &T::phase), required("taskId", &T::task_id),
      required("editor", &T::editor), required("projectRoot", &T::project_root), required("choices", &T::choices),
      required("sources", &T::sources), required("prefabs", &T::prefabs),
      required("projectFingerprint", &T::project_fingerprint), required("unityFingerprint", &T::unity_fingerprint),
      required("steps", &T::steps), optional("selection", &T::selection),
      optional("confirmedDigest", &T::confirmed_digest), defaulted("snapshotId", &T::snapshot_id),
      defaulted("snapshotSelection", &T::snapshot_selection),
      defaulted("snapshotSources", &T::snapshot_sources, omit_when_none),
      defaulted("revisions", &T::revisions, omit_when_empty),
      defaulted("sdkFixesApplied", &T::sdk_fixes_applied, omit_when_empty),
      defaulted("recipeAdjustments", &T::recipe_adjustments, omit_when_none),
      defaulted("fitChanges", &T::fit_changes, omit_when_empty),
      defaulted("appliedFits", &T::applied_fits, omit_when_empty),
      defaulted("observedAt", &T::observed_at, omit_when_none), defaulted("recipeId", &T::recipe_id),
      defaulted("packagePins", &T::package_pins), defaulted("recipeSourceHashes", &T::recipe_source_hashes),
      required("result", &T::result), optional("error", &T::error), optional("recovery", &T::recovery));
  return m;
}

}  // namespace qor::codec

namespace qor::orchestrator {

std::expected<ProductionRun, codec::CodecError> parse_production_run(std::string_view text) {
  return codec::decode_text<ProductionRun>(text);
}

std::expected<ProductionRun, codec::CodecError> production_run_from_value(const codec::Value& value) {
  return codec::decode<ProductionRun>(value);
}

codec::Value serialize_production_run(const ProductionRun& run) { return codec::encode(run); }

std::string serialize_production_run_pretty(const ProductionRun& run) {
  return support::json::write_pretty(codec::encode(run));
}

std::string serialize_production_run_compact(const ProductionRun& run) { return codec::encode_text(run); }

}  // namespace qor::orchestrator
