#pragma once
// The Unity licence check: a durable task in the production task lane that
// runs the production editor once, in batch mode without graphics, on a tiny
// probe project kept in the licence folder, reads the editor's log for
// Unity's licensing error lines, and stores the outcome as
// "last-check.json", which the snapshot uses for its next action.
//
// The licence folder ("unity-license" beside the task journal) holds:
//   last-check.json      the last stored check (compact JSON)
//   last-check.pending   the same while it is written; renamed over it
//   project/             the probe project, marked ours by .qor-license-check
//     Assets/ (empty), Packages/ (manifest.json, packages-lock.json only),
//     ProjectSettings/ProjectVersion.txt, .qor/check-<id>.log (kept)
// Every path read, created or rewritten there is checked for links first:
// a symbolic link is refused, a missing path is fine.
//
// Checks run one at a time in this process (a process-wide lock, waited for
// with the task's cancellation test), since they share the probe project and
// the files of the licence folder; the provider lock keeps other processes
// out.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orchestrator/task_runtime/task_lane.h"
#include "orchestrator/task_runtime/task_submission.h"
#include "provider-host/faces/services.h"
#include "provider-host/routes/environment/unity_license_records.h"
#include "support/fs/beneath_root.h"
#include "support/fs/root_name.h"
#include "support/guarded.h"

namespace qor::host {

inline constexpr std::string_view LICENSE_CHECK_MARKER = "QOR Unity license check v0.1\n";
inline constexpr std::string_view LICENSE_CHECK_MANIFEST = "{\"dependencies\":{}}\n";
inline constexpr std::string_view LICENSE_CHECK_COMMAND = "environment.checkUnityLicense";
inline constexpr std::uintmax_t MAX_CHECK_LOG_BYTES = 8 * 1024 * 1024;
// How long the editor may run.
inline constexpr std::uint64_t LICENSE_CHECK_TIME_LIMIT_SECONDS = 300;

// The production routes' task lane as the licence check submits to it.
class ProductionLane {
 public:
  virtual ~ProductionLane() = default;
  // Submits the task bound to the lane, idempotent by `idempotency`; the
  // accepted (or replayed) task's id, or the task runtime's error.
  virtual std::expected<std::string, orchestrator::AppErrorV1> submit_lane_task(
      orchestrator::TaskSpec spec, orchestrator::CommandIdempotency idempotency) = 0;
};

// A lane of a task runtime; submissions are taken one at a time under the
// lock "lane entries".
class RuntimeProductionLane final : public ProductionLane {
 public:
  RuntimeProductionLane(orchestrator::TaskRuntimeHandle runtime, orchestrator::TaskLaneHandle lane)
      : runtime_(std::move(runtime)), lane_(std::move(lane)) {}
  std::expected<std::string, orchestrator::AppErrorV1> submit_lane_task(
      orchestrator::TaskSpec spec, orchestrator::CommandIdempotency idempotency) override;

 private:
  const orchestrator::TaskRuntimeHandle runtime_;  // never null
  const orchestrator::TaskLaneHandle lane_;        // never null
  support::Guarded<bool> entries_{"lane entries"};
};

// The licence folder is LICENSE_FOLDER_NAME below `data_folder` (the
// --database file's folder): made where missing, a link in its place refused.
// Makes the probe project in the licence folder ready for an editor of
// `version`: created with its marker when missing; otherwise it must carry
// the marker, an empty Assets, only the two package files in Packages, and a
// manifest equal as JSON to {"dependencies":{}}. ProjectVersion.txt is
// rewritten. Every failure is "project_unavailable".
std::expected<void, orchestrator::AppErrorV1> prepare_probe_project(const support::RootName& data_folder,
                                                                    std::string_view version);

enum class CheckLogFinding { licensing_error, no_match, unreadable };
// Reads the log line by line (a final CR dropped) for a licensing error line;
// unreadable when it is linked, not a regular file (a FIFO is never waited
// on), over 8 MiB, or holds a line that is not UTF-8 before the first match.
// The log is `relative` below `folder`, no link followed on the way.
CheckLogFinding classify_check_log(const support::BeneathDir& folder, std::string_view relative);

// Writes `checked` to last-check.pending, flushes it to the disk and renames
// it over last-check.json. "project_unavailable" for a linked path or a
// folder that cannot be made, "store_failed" for the write.
std::expected<void, orchestrator::AppErrorV1> store_checked_license(const support::RootName& data_folder,
                                                                    const CheckedLicense& checked);

// The task body: resolves the editor, prepares the probe project, starts the
// Hub when the licensing client is missing, runs the editor (seven
// arguments, 300 s), decides and stores the outcome. The result value, none
// when cancelled, or the error the task fails with.
orchestrator::TaskBodyResult run_unity_license_check(const UnityLicenseContext& context,
                                                     const std::string& editor_root,
                                                     orchestrator::TaskContext& task);

// Submits the check for `editor_root` after resolving it (no task is created
// when that fails): {schemaVersion "0.1", taskId}, or "unavailable" without a
// production lane, "editor_unavailable", or the lane's error.
std::expected<support::json::Value, orchestrator::AppErrorV1> start_unity_license_check_task(
    const std::shared_ptr<const UnityLicenseContext>& context, const std::string& editor_root,
    const std::string& correlation_id, const std::string& command_id);

}  // namespace qor::host
