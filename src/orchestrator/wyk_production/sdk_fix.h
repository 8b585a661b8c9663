#pragma once
// SDK fixes and the SDK hand-off of a line.
//
// The SDK's own check of a line's avatar (`result.facts.sdkReview.issues`)
// lists issues, some of which the SDK can fix itself. An SDK fix runs a
// chosen few of those fixes on the work project as a recorded, undoable
// task with the steps "snapshot" (restore point and a version record of
// kind `sdk_fix`) and "sdk_fix" (Unity runs the fixes). On success the line
// returns to the phase it had, with Unity's new result, the applied fix
// texts appended to `sdkFixesApplied`, a fresh project fingerprint, the
// revision raised and no confirmed plan. On failure after the restore point
// the project is put back and `recovery` says whether that worked; the
// version record is dropped unless the put-back failed.
//
// The hand-off gives a finished line's project to an interactive editor so
// the user can upload the avatar with the SDK's own panel.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/wyk_production/line_task.h"
#include "orchestrator/wyk_production/restore_point_recovery.h"
#include "orchestrator/wyk_production/service.h"
#include "support/codec/codec.h"

namespace qor::orchestrator {

inline constexpr std::size_t MAX_SDK_FIX_CHOICES = 16;

// The texts the SDK's last check offers a fix for: the `text` of each issue
// whose `canFix` is the JSON value true and whose `text` is a string, in
// order. Anything malformed is passed over.
std::vector<std::string> fixable_sdk_texts(const ProductionRun& line);

// The body of the SDK fix command of the line `run_id`. Before its first
// step (nothing written): inspect_required (phase neither "succeeded" nor
// "ready"), sdk_fix_unavailable (no choice, more than 16, a repeat, nothing
// fixable or a text not offered; texts compare byte for byte),
// project_drift, and the load's and the port's errors. A failed put-back is
// not the command's error: `recovery` reports it.
std::expected<void, AppErrorV1> apply_sdk_fixes_to_line(WykProductionService& service, std::string_view run_id,
                                                        const std::vector<std::string>& fixes, LineTask& task);

// The two recorded steps of an SDK fix on the loaded `line`; on success the
// line is back in `previous_phase` without a confirmed plan. Reports the
// restore point and version record it took in `trace`; undoes nothing on
// failure. Saves at each step boundary.
std::expected<void, AppErrorV1> run_sdk_fix_steps(WykProductionService& service, ProductionRun& line, LineTask& task,
                                                  const std::vector<std::string>& fixes,
                                                  std::string_view previous_phase, RestorePointTrace& trace);

// Has Unity run `fixes` in order inside the line's current step and takes
// its answer: prefabs, result and Unity fingerprint replaced, the applied
// texts Unity reports appended to `sdkFixesApplied` (no repeats), project
// fingerprint refreshed, revision raised. Errors: the port's, the task's
// cancellation (answer dropped), editor_drift "The actual Editor version
// changed." (answer dropped), revision_invalid. Does not save.
std::expected<void, AppErrorV1> run_sdk_fixes_in_unity(WykProductionService& service, ProductionRun& line,
                                                       const std::vector<std::string>& fixes, LineTask& task);

// Succeeds when the line `run_id` may be handed to the SDK: it is
// "succeeded" (else result_not_ready, asking the port nothing) and its
// editor still verifies with the recorded version (else editor_drift
// "The selected Editor identity changed."). Changes nothing.
std::expected<void, AppErrorV1> resolve_sdk_handoff_target(const WykProductionService& service,
                                                           std::string_view run_id);

// The body of the open command: checks the target again, then answers what
// the port's hand-off answers. Changes nothing.
std::expected<codec::Value, AppErrorV1> open_line_in_unity(const WykProductionService& service,
                                                           std::string_view run_id, LineTask& task);

}  // namespace qor::orchestrator
