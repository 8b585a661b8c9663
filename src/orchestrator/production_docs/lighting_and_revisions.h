#pragma once
// Recorded lighting limits of a material and the version records of a
// production line (newest first in the run document's `revisions`). Writers
// write every key of these records, in declaration order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orchestrator/production_docs/assembly_selection.h"
#include "orchestrator/production_docs/enumerations.h"
#include "orchestrator/production_docs/fit_records.h"
#include "orchestrator/production_docs/run_sources.h"
#include "support/codec/codec.h"

namespace qor::orchestrator {

// The brightness limits of one material, kept as the decimal texts of its
// shader properties. Unknown keys are refused.
struct MaterialLighting {
  std::string material;  // project path of the material file
  std::string min;
  std::string max;
  bool operator==(const MaterialLighting&) const = default;
};

// A material's two brightness limits as texts (current or proposed).
struct LightingLimits {
  std::string min;
  std::string max;
  bool operator==(const LightingLimits&) const = default;
};

// One proposed change of a lighting plan: an outfit material, the owner of
// the outfit it came with, the limits its file carries and the ones to write.
struct LightingEntry {
  std::string material;
  std::string source_id;
  LightingLimits current;
  LightingLimits proposed;
  bool operator==(const LightingEntry&) const = default;
};

// An outfit material the lighting plan leaves alone, and why.
struct LightingSkip {
  std::string material;
  std::string reason;  // "shared_with_avatar"
  bool operator==(const LightingSkip&) const = default;
};

// One source of a version record. Unknown keys are refused.
struct RevisionSource {
  std::string source_id;
  SourceRole role = SourceRole::auto_;
  std::string name;
  std::string sha256;  // digest of the source's package when the record was taken
  bool operator==(const RevisionSource&) const = default;
};

// The replayable state of a line. Every key may be absent (its default);
// unknown keys are skipped.
struct RevisionState {
  bool face_tracking_manual = false;
  std::vector<SourceChoice> choices;
  std::vector<RevisionSource> sources;
  std::optional<AssemblySelection> selection;  // written as null when none
  std::vector<MaterialLighting> lighting;
  std::vector<std::string> sdk_fixes;
  std::map<std::string, std::string> package_versions;  // written in key order
  std::vector<AppliedFit> fits;
  bool operator==(const RevisionState&) const = default;
};

// The display summary of a version record. Every key may be absent (its
// default); unknown keys are skipped.
struct RevisionSummary {
  std::optional<std::string> avatar;  // written as null when none
  std::vector<std::string> outfits;
  std::vector<std::string> sources;
  std::uint32_t lighting_materials = 0;
  std::vector<std::string> sdk_fixes;
  bool operator==(const RevisionSummary&) const = default;
};

// One version record. Unknown keys are skipped; a missing `editedInUnity`
// reads as false.
struct ProductionRevision {
  std::string id;
  RevisionKind before = RevisionKind::materials;
  std::string taken_at;
  RevisionState state;
  RevisionSummary summary;
  bool edited_in_unity = false;
  bool operator==(const ProductionRevision&) const = default;
};

}  // namespace qor::orchestrator

template <>
struct qor::codec::Record<qor::orchestrator::MaterialLighting> {
  using T = qor::orchestrator::MaterialLighting;
  static constexpr std::string_view name = "MaterialLighting";
  static const Members<T>& members() {
    static const auto m =
        codec::members<T>(required("material", &T::material), required("min", &T::min), required("max", &T::max));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};

template <>
struct qor::codec::Record<qor::orchestrator::LightingLimits> {
  using T = qor::orchestrator::LightingLimits;
  static constexpr std::string_view name = "LightingLimits";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("min", &T::min), required("max", &T::max));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};

template <>
struct qor::codec::Record<qor::orchestrator::LightingEntry> {
  using T = qor::orchestrator::LightingEntry;
  static constexpr std::string_view name = "LightingEntry";
  static const Members<T>& members() {
    static const auto m =
        codec::members<T>(required("material", &T::material), required("sourceId", &T::source_id),
                          required("current", &T::current), required("proposed", &T::proposed));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};

template <>
struct qor::codec::Record<qor::orchestrator::LightingSkip> {
  using T = qor::orchestrator::LightingSkip;
  static constexpr std::string_view name = "LightingSkip";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("material", &T::material), required("reason", &T::reason));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};

template <>
struct qor::codec::Record<qor::orchestrator::RevisionSource> {
  using T = qor::orchestrator::RevisionSource;
  static constexpr std::string_view name = "RevisionSource";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("sourceId", &T::source_id), required("role", &T::role),
                                            required("name", &T::name), required("sha256", &T::sha256));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};

template <>
struct qor::codec::Record<qor::orchestrator::RevisionState> {
  using T = qor::orchestrator::RevisionState;
  static constexpr std::string_view name = "RevisionState";
  static const Members<T>& members() {
    static const auto m =
        codec::members<T>(defaulted("faceTrackingManual", &T::face_tracking_manual), defaulted("choices", &T::choices),
                          defaulted("sources", &T::sources), defaulted("selection", &T::selection),
                          defaulted("lighting", &T::lighting), defaulted("sdkFixes", &T::sdk_fixes),
                          defaulted("packageVersions", &T::package_versions), defaulted("fits", &T::fits));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::orchestrator::RevisionSummary> {
  using T = qor::orchestrator::RevisionSummary;
  static constexpr std::string_view name = "RevisionSummary";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(
        defaulted("avatar", &T::avatar), defaulted("outfits", &T::outfits), defaulted("sources", &T::sources),
        defaulted("lightingMaterials", &T::lighting_materials, u32), defaulted("sdkFixes", &T::sdk_fixes));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::orchestrator::ProductionRevision> {
  using T = qor::orchestrator::ProductionRevision;
  static constexpr std::string_view name = "ProductionRevision";
  static const Members<T>& members() {
    static const auto m =
        codec::members<T>(required("id", &T::id), required("before", &T::before), required("takenAt", &T::taken_at),
                          required("state", &T::state), required("summary", &T::summary),
                          defaulted("editedInUnity", &T::edited_in_unity));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};
