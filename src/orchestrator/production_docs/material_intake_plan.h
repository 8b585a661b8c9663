#pragma once
// The reviewed intake plan of a material source (the steps that bring one
// inspected source into one project) and the two documents the production
// routes answer with: the inspection document and the plan document. The
// material pipeline fills them (unity-bridge/material_intake.h); the codecs
// here fix their JSON form. Every key is written always, in declaration
// order; unknown keys are skipped when reading.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/enumerations.h"
#include "orchestrator/production_docs/source_inspection.h"
#include "support/codec/codec.h"

namespace qor::orchestrator {

// What one step of a plan does, in execution order of a full plan.
enum class MaterialIntakeStepKind : std::uint8_t {
  verify_source,
  create_snapshot,
  provision_project,
  import_unity_packages,
  create_local_vpm_package,
  preview_vpm_install,
  apply_vpm_install,
  validate_minimum_structure,
  write_build_record,
};

struct MaterialIntakeStepV01 {
  MaterialIntakeStepKind kind = MaterialIntakeStepKind::verify_source;
  bool mutates_target_project = false;
  bool safe_boundary_after = false;
  bool operator==(const MaterialIntakeStepV01&) const = default;
};

// The plan. Plans the pipeline writes carry schema version "0.2"; any text
// decodes. `planId` is "material-" and the first 16 hex digits of `planHash`.
struct MaterialIntakePlanV01 {
  std::string schema_version;
  std::string plan_id;
  std::string plan_hash;
  MaterialEntryMode mode = MaterialEntryMode::direct_unity_package;
  std::string project_id;
  std::string project_fingerprint;
  SourceFolderInspectionV01 source;
  bool risk_decision_required = false;
  std::vector<MaterialIntakeStepV01> steps;
  bool operator==(const MaterialIntakePlanV01&) const = default;
};

// The kind of an inspection finding.
enum class FindingStatus : std::uint8_t { compat, missing, conflict };

struct InspectionFinding {
  FindingStatus kind = FindingStatus::compat;
  std::string summary;  // one line for the user
  bool recoverable = false;
  bool retryable = false;
  bool operator==(const InspectionFinding&) const = default;
};

// A package file of the inspected source, without its asset paths.
struct SourcePackageView {
  std::string relative_path;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  bool operator==(const SourcePackageView&) const = default;
};

enum class Plannability : std::uint8_t { plannable, needs_attention, not_plannable };

// The answer of production.getInspection.
struct InspectionDocument {
  std::string inspection_id;
  std::string inspected_at;
  std::string display_name;
  std::string source_fingerprint;
  std::string risk_fingerprint;
  std::vector<SourcePackageView> packages;
  std::vector<InspectionFinding> findings;
  Plannability plannability = Plannability::plannable;
  bool operator==(const InspectionDocument&) const = default;
};

// The answer of production.getPlan. `diffs` elements are carried as they
// are; `estimatedDurationMs` is written as null when absent.
struct PlanDocument {
  std::string plan_id;
  std::uint64_t revision = 0;
  std::string inspection_id;
  MaterialEntryMode mode = MaterialEntryMode::direct_unity_package;
  std::string project_id;
  std::string project_fingerprint;
  std::vector<std::string> stages;
  bool risk_decision_required = false;
  std::vector<InspectionFinding> risks;
  std::vector<codec::Value> diffs;
  std::optional<std::uint64_t> estimated_duration_ms;
  bool operator==(const PlanDocument&) const = default;
};

// Reads a mode given as a bare word (the `mode` parameter of a plan
// request); any other text fails with the enumeration's unknown-variant
// message.
inline std::expected<MaterialEntryMode, codec::CodecError> material_entry_mode_from_string(std::string_view word) {
  return codec::from_word<MaterialEntryMode>(word);
}

}  // namespace qor::orchestrator

template <>
struct qor::codec::Words<qor::orchestrator::MaterialIntakeStepKind> {
  static constexpr std::string_view names[] = {"verify_source",
                                               "create_snapshot",
                                               "provision_project",
                                               "import_unity_packages",
                                               "create_local_vpm_package",
                                               "preview_vpm_install",
                                               "apply_vpm_install",
                                               "validate_minimum_structure",
                                               "write_build_record"};
};
template <>
struct qor::codec::Words<qor::orchestrator::FindingStatus> {
  static constexpr std::string_view names[] = {"compat", "missing", "conflict"};
};
template <>
struct qor::codec::Words<qor::orchestrator::Plannability> {
  static constexpr std::string_view names[] = {"plannable", "needs_attention", "not_plannable"};
};

template <>
struct qor::codec::Record<qor::orchestrator::MaterialIntakeStepV01> {
  using T = qor::orchestrator::MaterialIntakeStepV01;
  static constexpr std::string_view name = "MaterialIntakeStepV01";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("kind", &T::kind),
                                            required("mutatesTargetProject", &T::mutates_target_project),
                                            required("safeBoundaryAfter", &T::safe_boundary_after));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::orchestrator::MaterialIntakePlanV01> {
  using T = qor::orchestrator::MaterialIntakePlanV01;
  static constexpr std::string_view name = "MaterialIntakePlanV01";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(
        required("schemaVersion", &T::schema_version), required("planId", &T::plan_id),
        required("planHash", &T::plan_hash), required("mode", &T::mode), required("projectId", &T::project_id),
        required("projectFingerprint", &T::project_fingerprint), required("source", &T::source),
        required("riskDecisionRequired", &T::risk_decision_required), required("steps", &T::steps));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::orchestrator::InspectionFinding> {
  using T = qor::orchestrator::InspectionFinding;
  static constexpr std::string_view name = "InspectionFinding";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("kind", &T::kind), required("summary", &T::summary),
                                            required("recoverable", &T::recoverable),
                                            required("retryable", &T::retryable));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::orchestrator::SourcePackageView> {
  using T = qor::orchestrator::SourcePackageView;
  static constexpr std::string_view name = "SourcePackageView";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("relativePath", &T::relative_path),
                                            required("sizeBytes", &T::size_bytes, u64), required("sha256", &T::sha256));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::orchestrator::InspectionDocument> {
  using T = qor::orchestrator::InspectionDocument;
  static constexpr std::string_view name = "InspectionDocument";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(
        required("inspectionId", &T::inspection_id), required("inspectedAt", &T::inspected_at),
        required("displayName", &T::display_name), required("sourceFingerprint", &T::source_fingerprint),
        required("riskFingerprint", &T::risk_fingerprint), required("packages", &T::packages),
        required("findings", &T::findings), required("plannability", &T::plannability));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::orchestrator::PlanDocument> {
  using T = qor::orchestrator::PlanDocument;
  static constexpr std::string_view name = "PlanDocument";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(
        required("planId", &T::plan_id), required("revision", &T::revision, u64),
        required("inspectionId", &T::inspection_id), required("mode", &T::mode), required("projectId", &T::project_id),
        required("projectFingerprint", &T::project_fingerprint), required("stages", &T::stages),
        required("riskDecisionRequired", &T::risk_decision_required), required("risks", &T::risks),
        required("diffs", &T::diffs), optional("estimatedDurationMs", &T::estimated_duration_ms, u64));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};
