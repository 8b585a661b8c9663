#pragma once
// How far a running Unity editor has got: the stage word, an optional
// counter within the stage and the time Unity was last seen doing something.
// It travels in a production line's progress object and is never stored in
// the line document.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/codec/codec.h"

namespace qor::orchestrator {

// The stages of a Unity run, in the order they are reached. The watch of the
// editor log never sets `fingerprint`; other reporters of progress do.
enum class UnityStage : std::uint8_t {
  starting,
  license,
  packages,
  importing,
  compiling,
  bridge,
  previews,
  finishing,
  fingerprint,
};
inline constexpr std::size_t UNITY_STAGE_COUNT = 9;

// The word of `stage` ("starting", …, "fingerprint").
std::string_view unity_stage_word(UnityStage stage);

// Written as {"stage", "current"?, "total"?, "lastActivityAt"}: the two
// counters only when known. Unknown keys are skipped on reading.
struct UnityProgress {
  UnityStage stage = UnityStage::starting;
  std::optional<std::uint32_t> current;  // progress reached within the stage
  std::optional<std::uint32_t> total;    // what the stage runs to
  std::string last_activity_at;          // RFC 3339 UTC text
  bool operator==(const UnityProgress&) const = default;
};

}  // namespace qor::orchestrator

template <>
struct qor::codec::Words<qor::orchestrator::UnityStage> {
  static constexpr std::string_view names[] = {"starting", "license",  "packages",  "importing",  "compiling",
                                               "bridge",   "previews", "finishing", "fingerprint"};
};

template <>
struct qor::codec::Record<qor::orchestrator::UnityProgress> {
  using T = qor::orchestrator::UnityProgress;
  static constexpr std::string_view name = "UnityProgress";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("stage", &T::stage),
                                            optional("current", &T::current, u32, omit_when_none),
                                            optional("total", &T::total, u32, omit_when_none),
                                            required("lastActivityAt", &T::last_activity_at));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};
