/*
 * Holds the member table of the facts record and two thin readers that hand a value in memory to
 * the codec.
 */
#include "orchestrator/production_docs/face_tracking_facts.h"

namespace qor::codec {

const Members<orchestrator::Facts>& Record<orchestrator::Facts>::members() {
  // Built on the first call and shared afterwards. The order matches the struct, and each key is
  // required, so a new field needs an entry here to be read.
  static const auto m = codec::members<T>(
      required("schemaVersion", &T::schema_version), required("evidence", &T::evidence),
      required("observedAt", &T::observed_at), required("state", &T::state), required("runtime", &T::runtime),
      required("builtParameterBudget", &T::built_parameter_budget), required("truncated", &T::truncated),
      required("manualReplayRequired", &T::manual_replay_required),
      required("expressionParametersObserved", &T::expression_parameters_observed),
      required("sourceSyncedParameterBits", &T::source_synced_parameter_bits, u32), required("meshes", &T::meshes),
      required("parameters", &T::parameters), required("components", &T::components),
      required("patchMenus", &T::patch_menus));
  return m;
}

}  // namespace qor::codec

namespace qor::orchestrator {

std::expected<Facts, codec::CodecError> read_face_tracking_facts(const codec::Value& value) {
  return codec::decode<Facts>(value);
}

// Uses the same menu record as the patchMenus member of the facts, so both readers apply the same
// key rules.
std::expected<std::vector<FaceTrackingMenu>, codec::CodecError> read_face_tracking_menus(const codec::Value& value) {
  return codec::decode<std::vector<FaceTrackingMenu>>(value);
}

}  // namespace qor::orchestrator
