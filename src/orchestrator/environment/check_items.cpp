/*
 * Ties the C++ fields of a check item to their JSON keys in one table that the codec uses to write
 * and read items; an array of items is built by encoding them one at a time.
 */
#include "orchestrator/environment/check_items.h"

namespace qor::codec {

using orchestrator::EnvironmentCheckItemV1;

const Members<EnvironmentCheckItemV1>& Record<EnvironmentCheckItemV1>::members() {
  // Keys are written in the order of these entries, so moving one changes the JSON text. The
  // static table is built on the first call and shared afterwards.
  static const auto m = codec::members<EnvironmentCheckItemV1>(
      required("schemaVersion", &EnvironmentCheckItemV1::schema_version, u8),
      required("checkId", &EnvironmentCheckItemV1::check_id),
      required("zone", &EnvironmentCheckItemV1::zone),
      required("presence", &EnvironmentCheckItemV1::presence),
      optional("errorCode", &EnvironmentCheckItemV1::error_code),
      required("facts", &EnvironmentCheckItemV1::facts));
  return m;
}

}  // namespace qor::codec

namespace qor::orchestrator {

support::json::Value environment_check_item_json(const EnvironmentCheckItemV1& item) { return codec::encode(item); }

support::json::Value environment_check_items_json(const std::vector<EnvironmentCheckItemV1>& items) {
  auto out = support::json::Value::array();
  for (const auto& item : items) out.push_back(environment_check_item_json(item));
  return out;
}

}  // namespace qor::orchestrator
