#pragma once
// The one result form of every environment observation: a check item, what
// it found and, when looking failed, why. The desktop shell receives items in
// the reply of environment.getSnapshot; play sessions and deployment planning
// read them. Items are plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/codec/codec.h"
#include "support/json/json.h"

namespace qor::orchestrator {

enum class CheckZone { play, create };

// `not_detected`: looked for and not there; `detection_failed`: the looking
// itself failed (usually with an error code).
enum class Presence { detected, not_detected, detection_failed };

struct EnvironmentCheckItemV1 {
  std::uint8_t schema_version = 1;
  std::string check_id;
  CheckZone zone = CheckZone::play;
  Presence presence = Presence::not_detected;
  std::optional<std::string> error_code;  // a "qor." code
  support::json::Value facts = support::json::Value::object();  // keys in the check's order
  friend bool operator==(const EnvironmentCheckItemV1&, const EnvironmentCheckItemV1&) = default;
};

// The JSON form: exactly schemaVersion, checkId, zone, presence, errorCode
// (null when absent), facts, in this order.
support::json::Value environment_check_item_json(const EnvironmentCheckItemV1& item);

// A JSON array of the items' forms, in order.
support::json::Value environment_check_items_json(const std::vector<EnvironmentCheckItemV1>& items);

}  // namespace qor::orchestrator

namespace qor::codec {

template <>
struct Words<orchestrator::CheckZone> {
  static constexpr std::string_view names[] = {"play", "create"};
};

template <>
struct Words<orchestrator::Presence> {
  static constexpr std::string_view names[] = {"detected", "not_detected", "detection_failed"};
};

template <>
struct Record<orchestrator::EnvironmentCheckItemV1> {
  static constexpr std::string_view name = "EnvironmentCheckItemV1";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static const Members<orchestrator::EnvironmentCheckItemV1>& members();
};

}  // namespace qor::codec
