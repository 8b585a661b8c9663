#pragma once
// The body of the durable task that brings one material source into a Unity
// project (execute mode) or undoes a failed attempt by restoring the
// snapshot taken before it (rollback mode).
//
// The production decision routes create the task, put its cancel flag into
// the production service's "running" map and start run_material_plan_task
// on a thread of its own; the route answers without waiting. The body takes
// the project's mutation guard, does its work, ends the task in the task
// store (succeeded, failed or cancelled, once), queues the completion event
// on "completed events" for the host loop, releases the guard and, as its
// last act, removes its "running" entry. It reports no progress of its own.
//
// A completion the task store refuses cannot reach the desktop shell as an
// event: it is written to standard error ("QOR provider: " …) instead of
// being lost, and the guard and the "running" entry are still given back.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orchestrator/production_docs/build_record.h"
#include "orchestrator/task_store/sqlite_task_store.h"
#include "provider-host/faces/services.h"
#include "provider-host/host/shutdown.h"
#include "provider-host/routes/projects/project_mutation_guard.h"
#include "support/fs/beneath_root.h"
#include "support/time.h"
#include "unity-bridge/material_exec/plan_execution.h"

namespace qor::host {

// Execute mode: the approved plan (its planId and projectId are read here),
// the risk choice and the command's correlation id, handed to the pipeline
// unchanged.
struct MaterialExecutionRequest {
  bridge::ApprovedMaterialPlan approved;
};

// Rollback mode: the snapshot to restore and the failed build's record.
struct MaterialRollbackRequest {
  std::string snapshot_id;
  orchestrator::BuildRecordV01 failed_record;
};

using MaterialTaskMode = std::variant<MaterialExecutionRequest, MaterialRollbackRequest>;

// Everything the body needs; moved into it when its thread starts.
struct MaterialTaskInput {
  support::RecordText project_root;  // absolute path of the target project, from the inspection's binding
  std::string provider_instance_id;  // owner of the project mutation lease
  std::string task_id;               // key of the "running" entry and of the completion
  std::string correlation_id;
  support::RecordText source_folder;         // from the inspection's binding
  support::RecordText artifact_output_root;  // from the inspection's binding
  std::string started_at;            // RFC 3339 UTC with milliseconds, when the route accepted
  std::string recovery_decision_id;  // rollback mode only
  MaterialTaskMode mode;
  std::shared_ptr<orchestrator::SqliteTaskStore> task_store;       // never null
  std::shared_ptr<ProductionService> production;                   // never null: records, "running", events
  std::shared_ptr<const bridge::MaterialPipelineContext> pipeline;  // never null in execute mode
  CancelFlag cancel_flag;  // the flag "running" holds for this task
  // Present when production.recover started the task.
  std::shared_ptr<ProjectFingerprintProbe> fingerprint_probe;
  bool recovering = false;
  // The time of the guard's inspection, of completedAt and of the recovery
  // record's milliseconds.
  support::ClockHandle clock = support::new_system_clock();
};

// Milliseconds since 1970-01-01 UTC; 0 for a time before it.
std::uint64_t recovery_millis(support::SystemTime time);

// The execute-mode result: {planId, status, errorCode, rollback,
// buildRecordId, replayed}, absent values as null.
Value material_task_result(const bridge::MaterialExecution& execution);

// The completion of an execute-mode run: succeeded, cancelled (no error) or
// failed with the run's code ("qor.material.failed" when it has none), its
// message key, external_failure and the parameter planId.
TaskCompletion material_execution_completion(const bridge::MaterialExecution& execution,
                                             std::string_view correlation_id);

// Runs the task to its end on the calling thread (see the top of this file).
// In execute mode the run's marker (bridge::MaterialRunMarker) is kept as
// "<records>/in-flight/<taskId>.json" from before the run's first write to
// the project until the task has ended.
void run_material_plan_task(MaterialTaskInput input);

// Kept copies an answer names that were marked as not yet named: the
// project folder they lie in, open, and their places in it.
struct NamedKeptCopies {
  std::optional<support::BeneathDir> project;
  std::vector<std::string> places;
};

// The answer naming `named` is stored: their markers go, under the project's
// lock taken without waiting. When someone holds the project now they stay,
// and the next answer that acts on it names them again; a copy is named
// twice rather than never.
void let_go_of_named_kept_copies(NamedKeptCopies named);

// A failed task shows its error, not its result: when the result names kept
// copies ("keptCopies"), the error says them too, as the param "keptCopies"
// holding the same list as JSON text. Nothing changes otherwise.
void name_kept_copies_in_error(TaskCompletion& completion);

// "<records>/in-flight": the markers of the runs that have not ended.
orchestrator::StoreFolder material_run_marker_folder(const orchestrator::StoreFolder& records);

// For a task that a previous provider left running, at this provider's
// start: when the task left a marker, writes its build record to `records`
// (status failed, "qor.task.interrupted", completedAt `now`; a record
// already stored under its id is kept as it is), naming the snapshot only
// when that snapshot was finished (an unfinished one is removed), removes
// the run's extraction folders from the project's .qor/imports and the
// marker, and returns the task's result {planId, status "failed", errorCode
// "qor.task.interrupted", rollback "failed", buildRecordId, replayed false}.
// None without a usable marker, or when the record cannot be written (said
// on standard error). The project is touched only when the folder at the
// marker's name is the one the run held (its device and inode, as the
// marker keeps them) and its lock is taken (for `instance_id`, else this
// process); otherwise it is left as it stands, said on standard error, and
// the record names the run's snapshot as the marker does.
//
// Copies kept below the project's .qor/kept-packages/ that no answer has
// named yet (the run was killed after its install moved them aside, before
// its record named them) are settled there too, under that lock, and named
// in the result as "keptCopies" (the form a run's completion has); `named`,
// when given, is told of them, for the caller to let go of once the result
// is stored (let_go_of_named_kept_copies). Without it they stay marked, and
// the next answer that acts on the project names them again.
std::optional<Value> settle_interrupted_material_run(const orchestrator::StoreFolder& records, std::string_view task_id,
                                                     std::string_view now, std::string_view instance_id = {},
                                                     NamedKeptCopies* named = nullptr);

}  // namespace qor::host
