#pragma once
// One recorded unit of work of a production line (preparing the project,
// importing materials, inspecting, assembling, …).

#include <optional>
#include <string>

#include "support/codec/codec.h"

namespace qor::orchestrator {

// Unknown keys are skipped. `state` is free text here: production lines
// write "running", "succeeded", "stopped" and "failed", and the reader takes
// any string. The times are always written, as null when none; the array
// form needs the first four values.
struct ProductionStep {
  std::string key;
  std::string name;
  std::string state;
  std::string detail;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  bool operator==(const ProductionStep&) const = default;
};

}  // namespace qor::orchestrator

template <>
struct qor::codec::Record<qor::orchestrator::ProductionStep> {
  using T = qor::orchestrator::ProductionStep;
  static constexpr std::string_view name = "ProductionStep";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("key", &T::key), required("name", &T::name),
                                            required("state", &T::state), required("detail", &T::detail),
                                            defaulted("startedAt", &T::started_at), defaulted("endedAt", &T::ended_at));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};
