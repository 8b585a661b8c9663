#pragma once
// Assembling a prepared line in its Unity work project. assemble_line is the
// body of the reviewed assemble command: it recomputes the plan digest of
// the selection the shell sends back, refuses any drift and hands an
// AssemblyRequest to execute_assembly, which recipe apply calls too.
//
// execute_assembly records the steps "snapshot" (restore point and a version
// record of kind `assembly`, or `rebuild`), "inspect" (a fresh work scene,
// only for a rebuild), "assembly", then for a recipe's recorded adjustments
// "lighting", "sdk_fix" and a recheck "inspect". A success leaves the line
// "succeeded" with a copy of its document under
// `records/<runId>-<first 16 digest characters>.json`, written once per
// digest. A failure after the snapshot step began puts the project back from
// the restore point (`recovery` "restored", or "restore_failed: <code>" when
// that failed too, and then the version record stays). Snapshots other than
// the restore point are pruned after every run that got past the guards.
//
// Both run on the task thread; the line is read through the line store and
// saved at every step boundary. No lock is held across port calls.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/wyk_production/line_task.h"
#include "orchestrator/wyk_production/port.h"
#include "orchestrator/wyk_production/service.h"

namespace qor::orchestrator {

// What the executor assembles besides the line.
struct AssemblyRequest {
  AssemblySelection selection;  // the avatar prefab and outfits to assemble
  // Fits to apply to the selected outfits; the port receives each as its
  // source id and objects.
  std::vector<AppliedFit> fits;
  // Present when the assembly writes into the avatar already in the work
  // scene rather than building a new one.
  std::optional<RecipeApplyTarget> target;
  // Recorded lighting values and SDK fixes to apply after the assembly.
  std::optional<RecipeAdjustments> recipe_adjustments;
  std::string plan_digest;  // the reviewed plan digest, stored as `confirmedDigest`
  bool rebuild = false;     // start a fresh work scene for a new avatar base first
};

// The existing avatar an assembly of `selection` writes into: none when the
// line carries no observed selection; else the `avatarGlobalObjectId` fact
// (inspect_required "Reinspect the current Avatar identity before editing."
// when it is not a non-empty text) with `writeSourceIds` the source ids, in
// selection order, of the outfits that equal no observed outfit in every
// member. The caller has ruled out a rebuild and an unreadable observation.
std::expected<std::optional<RecipeApplyTarget>, AppErrorV1> existing_avatar_target(
    const ProductionRun& line, const AssemblySelection& selection);

// The fits as the port takes them: source id and objects, in order.
std::vector<GarmentFit> garment_fits_of(const std::vector<AppliedFit>& fits);

// The body of the assemble command for the line `run_id`, `selection` exactly
// as the reviewed plan returned it. Refusals before the executor runs leave
// the line file as it was: the load's, the selection rules', plan_drift "The
// reviewed plan changed. Review it again.", project_drift, inspect_required.
std::expected<void, AppErrorV1> assemble_line(WykProductionService& service, std::string_view run_id,
                                              const AssemblySelection& selection, std::string_view plan_digest,
                                              LineTask& task);

// Assembles `request` on `line` (loaded by the caller, saved here). Guards
// that change nothing: face_tracking_manual_replay, the fingerprint's port
// error, project_drift "The project changed before assembly. Reinspect it.".
// Later failures (the port's, the cancellation error, editor_drift "The
// actual Editor version changed.", recipe_result_unverified, the lighting's
// and SDK fixes' errors, store_failed) are recorded on the line and
// returned; a failed final save returns the save's error instead.
std::expected<void, AppErrorV1> execute_assembly(WykProductionService& service, ProductionRun& line,
                                                 const AssemblyRequest& request, LineTask& task);

}  // namespace qor::orchestrator
