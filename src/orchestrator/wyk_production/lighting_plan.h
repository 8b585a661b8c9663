#pragma once
// The lighting plan of a line: which outfit materials to align with limits
// taken from the Avatar (the reference), from the material use facts of the
// line's last check in Unity and the lighting facts of the material files,
// with the digest under which a user reviews it. Also the recorded limits of
// a line's materials (what version records and recipes carry).
//
// Nothing here stores anything or takes a lock; the plan is computed anew for
// each query and each apply. Failures are production errors.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orchestrator/production_docs/lighting_and_revisions.h"
#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/wyk_production/service.h"
#include "support/json/json.h"

namespace qor::orchestrator {

inline constexpr std::size_t MAX_MATERIAL_USES = 512;

// One renderer's use of a material, as the last check recorded it.
struct MaterialUse {
  std::string owner;     // "avatar" or the outfit's source id; never empty
  std::string renderer;  // transform path below the Avatar root (may be empty)
  std::string material;  // a valid material path
  bool operator==(const MaterialUse&) const = default;
};

// What one material file says about its lighting.
struct MaterialLightingFacts {
  std::optional<std::string> min;  // the carried _LightMinLimit
  std::optional<std::string> max;  // the carried _LightMaxLimit
  bool liltoon = false;
  bool operator==(const MaterialLightingFacts&) const = default;
};

struct LightingPlan {
  std::vector<LightingEntry> entries;  // ascending by material path
  std::vector<LightingSkip> skipped;   // ascending by material path
  std::optional<LightingLimits> reference;
  std::optional<std::string> reference_reason;  // "tie" or "no_avatar_liltoon" when no reference
  bool operator==(const LightingPlan&) const = default;
};

// `facts.materialUse` of the line's result, in stored order. Errors:
// inspect_required (no such member), result_invalid "Material use facts are
// malformed." (not an array, more than 512 elements, or a bad element).
std::expected<std::vector<MaterialUse>, AppErrorV1> read_material_use_facts(const ProductionRun& line);

// One entry per distinct material of `uses`, each file read once from the
// open work project. The first resolve or read error is returned.
std::expected<std::map<std::string, MaterialLightingFacts>, AppErrorV1> read_material_lighting_facts(
    const support::BeneathDir& project, const std::vector<MaterialUse>& uses);

// The carried limits, "0.05" and "1" where one is missing.
LightingLimits lighting_limits_or_defaults(const MaterialLightingFacts& facts);

// The plan of `uses` over `facts`: the reference by the Body rule or a vote,
// an entry for each outfit-only material whose carried limits differ from
// it, a skip for each outfit material the Avatar uses too. Never fails.
LightingPlan compose_lighting_plan(const std::vector<MaterialUse>& uses,
                                   const std::map<std::string, MaterialLightingFacts>& facts);

// The digest input {operation, runId, revision, projectRoot,
// projectFingerprint, reference, entries, skipped} and its plan digest.
support::json::Value lighting_plan_digest_input(const ProductionRun& line, std::string_view fingerprint,
                                                const LightingPlan& plan);
std::expected<std::string, AppErrorV1> lighting_plan_digest(const ProductionRun& line, std::string_view fingerprint,
                                                            const LightingPlan& plan);

// The plan of a succeeded line and its digest. Errors: result_not_ready,
// those of read_material_use_facts, the fingerprint comparison's,
// project_drift "The work project changed since its last check. Reinspect it
// before planning lighting.", those of the material reads.
std::expected<std::pair<LightingPlan, std::string>, AppErrorV1> build_lighting_plan(
    const WykProductionService& service, const ProductionRun& line);

// The plan reply {schemaVersion "0.1", runId, planDigest, reference,
// referenceReason, entries, skipped} of line `run_id`; load errors pass.
std::expected<support::json::Value, AppErrorV1> plan_lighting(const WykProductionService& service,
                                                              std::string_view run_id);

// The carried limits of each lilToon material the line's last check reported
// (first use order, each material once, both limits carried); empty when the
// facts or a file cannot be read (the project reached below `data_folder`).
std::vector<MaterialLighting> read_line_material_lighting(const support::RootName& data_folder,
                                                         const ProductionRun& line);

}  // namespace qor::orchestrator
