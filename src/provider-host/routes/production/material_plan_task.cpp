#include "provider-host/routes/production/material_plan_task.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

#include "orchestrator/production_docs/build_record_store.h"
#include "orchestrator/project_snapshot.h"
#include "orchestrator/recovery_copies.h"
#include "provider-host/host/roots.h"
#include "provider-host/routes/production/production_routes.h"
#include "support/fs/beneath_root.h"
#include "support/fs/untrusted_file.h"
#include "support/folder_identity.h"
#include "support/test_hold.h"
#include "orchestrator/unity_run_failure.h"
#include "project-manager/project_lock.h"
#include "project-manager/vpm/kept_copies.h"
#include "support/codec/codec.h"

namespace qor::host {

namespace {

namespace fs = std::filesystem;
using orchestrator::ErrorCategory;
using orchestrator::TaskState;

Value material_text_or_null(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

AppErrorV1 material_task_error(std::string_view code, std::string_view message_key, std::string_view correlation_id) {
  return app_error_new(code, ErrorCategory::external_failure, message_key, correlation_id);
}


TaskCompletion run_execute_mode(const MaterialTaskInput& input, const MaterialExecutionRequest& request,
                                const ProjectMutationGuard& guard) {
  // Every step acts in the folder the guard holds; the editor, handed the
  // project's path, runs only while that path still names it.
  const bridge::TargetProject target{request.approved.plan.project_id,
                                     provider_host::root_named_by_record(input.project_root), guard.held_project()};
  // Kept until the task has ended, so that a provider killed mid-run leaves
  // the way back to the snapshot behind.
  const bridge::MaterialRunJournal journal =
      [&](const bridge::MaterialRunMarker& marker) -> std::expected<void, std::string> {
    auto kept = orchestrator::publish_record_text(material_run_marker_folder(input.production->records), input.task_id,
                                                  codec::encode_text(marker), orchestrator::RecordPublish::replace);
    if (!kept) return std::unexpected(kept.error().message);
    return {};
  };
  const auto execution = bridge::execute_material_plan(
      *input.pipeline, request.approved, provider_host::root_named_by_record(input.source_folder), target,
      provider_host::root_named_by_record(input.artifact_output_root), input.cancel_flag, journal);
  return material_execution_completion(execution, input.correlation_id);
}

// Removes the entries of the project's `.qor/imports` whose names begin
// with `prefix`, every name below the project resolved without following
// links. Failures are ignored: what stays is only disk space.
void remove_run_extractions(const support::BeneathDir& project, const std::string& prefix) {
  if (prefix.empty()) return;
  auto imports = project.open_folder(".qor/imports");
  if (!imports) return;
  auto entries = imports->list();
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (entry.name.starts_with(prefix)) (void)imports->remove_tree(entry.name);
  }
}

// Settles the copies kept below the open `project` that no answer has named
// yet (kept_copies.h) and names them in `result` as "keptCopies", each
// folder the project's path `root` joined with its place, as a run's
// completion names what its install kept; `named` learns of them, for
// their markers to go once `result` is stored. Nothing is added when
// nothing is kept.
void name_unnamed_kept_copies(const support::BeneathDir& project, const fs::path& root, Value& result,
                              NamedKeptCopies& named) {
  std::vector<pm::vpm::KeptCopy> kept;
  pm::vpm::settle_unnamed(project, kept);
  if (kept.empty()) return;
  Value list = Value::array();
  for (const pm::vpm::KeptCopy& k : kept) {
    orchestrator::KeptPackageCopyV01 copy{k.package_id, (root / k.folder).string(), std::nullopt};
    if (k.package_id.empty()) copy.legacy_path = k.legacy_path;
    list.push_back(codec::encode(copy));
    named.places.push_back(k.folder);
  }
  result["keptCopies"] = std::move(list);
  if (auto again = project.reopen()) named.project = std::move(*again);
}

// The holder this provider takes a project's lock as.
pm::LockHolder provider_holder(std::string_view instance_id, std::string_view now) {
  const std::string holder_id = instance_id.empty() ? "provider-" + std::to_string(::getpid()) : std::string(instance_id);
  return pm::LockHolder{"provider", "default", static_cast<std::uint32_t>(::getpid()), holder_id, std::string(now)};
}

// A snapshot cut off before its manifest was written holds nothing to
// restore: its folder goes, and the record names no snapshot.
void settle_marker_snapshot(const support::BeneathDir& project, orchestrator::BuildRecordV01& record) {
  if (!record.snapshot) return;
  const std::string folder = ".qor/snapshots/" + record.snapshot->snapshot_id;
  auto manifest = project.status(folder + "/manifest.json");
  if (manifest && *manifest && S_ISREG((*manifest)->st_mode)) return;
  record.snapshot.reset();
  (void)project.remove_tree(folder);
}

// The folder the interrupted run held, found at the marker's name and taken
// under the project's lock; nothing when what stands at the name is not
// that folder (a backup or another project put there, nothing at all), when
// the marker names no folder, or when someone holds the project now.
std::optional<pm::ProjectLock> hold_runs_project(const support::RecordText& root,
                                                 const bridge::MaterialRunMarker& marker,
                                                 std::string_view instance_id, std::string_view now) {
  if (!marker.project_folder) return std::nullopt;
  auto project = support::BeneathDir::open_root(provider_host::root_named_by_record(root));
  if (!project) return std::nullopt;
  const auto found = support::folder_identity(*project);
  if (!found || found->device != marker.project_folder->device || found->inode != marker.project_folder->inode)
    return std::nullopt;
  auto lock = pm::acquire_project_lock(*project, provider_holder(instance_id, now));
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

// Moves an earlier quarantine of the snapshot aside, for the restore that
// follows must not lose it. Every name below the project is resolved
// without following links, so a link at `.qor/recovery` moves nothing
// outside. A failed move is left to the restore to report.
void supersede_quarantine(const support::BeneathDir& project, const std::string& snapshot_id, std::uint64_t ms) {
  (void)orchestrator::supersede_recovery_quarantine(project, snapshot_id, ms);
}

TaskCompletion run_rollback_mode(const MaterialTaskInput& input, const MaterialRollbackRequest& request,
                                 const ProjectMutationGuard& guard, NamedKeptCopies& named) {
  const fs::path root = input.project_root.text();
  const fs::path snapshot_dir = root / ".qor" / "snapshots" / request.snapshot_id;
  const std::uint64_t ms = recovery_millis(input.clock->now());
  // The restore and its recovery copies act in the folder the guard holds,
  // whatever the project's name leads to by now: a folder put at the name
  // is another project, which is left alone.
  support::test_hold("material-rollback-held");
  const support::BeneathDir* held = guard.held_project();
  auto project = held != nullptr ? held->reopen()
                                 : std::expected<support::BeneathDir, support::BeneathError>(std::unexpected(
                                       support::BeneathError{EBADF, "the project is not held"}));
  const auto held_identity =
      held != nullptr ? support::folder_identity(*held) : std::expected<support::FolderIdentity, int>(std::unexpected(EBADF));
  const bool replaced = held != nullptr && (!held_identity || !support::path_names_folder(root, *held_identity));
  // A copy the killed run kept and no answer named is named by this one,
  // whatever the restore does: the restore leaves `.qor` as it is, so the
  // kept copies and their markers stay where they are.
  Value kept = Value::object();
  if (project && !replaced) name_unnamed_kept_copies(*project, root, kept, named);
  const auto with_kept = [&kept](Value& result) {
    if (auto it = kept.find("keptCopies"); it != kept.end()) result["keptCopies"] = std::move(*it);
  };
  if (project && !replaced) supersede_quarantine(*project, request.snapshot_id, ms);

  TaskCompletion completion;
  Value result = Value::object();
  result["recovered"] = "rollback";
  orchestrator::RestoreSurroundings surroundings;
  surroundings.now_millis = [ms] { return ms; };
  auto restored =
      replaced  ? std::expected<void, orchestrator::IoError>(std::unexpected(orchestrator::IoError{
                     orchestrator::IoErrorKind::other, 0,
                     orchestrator::display_unity_run_failure(
                         orchestrator::UnityRunFailure::of(orchestrator::UnityRunFailureKind::project_replaced))}))
      : project ? orchestrator::restore_project_snapshot(*project, {request.snapshot_id, snapshot_dir}, surroundings)
                : std::expected<void, orchestrator::IoError>(
                      std::unexpected(orchestrator::io_error_from(project.error())));
  if (!restored) {
    result["restored"] = false;
    result["detail"] = restored.error().message;
    completion.state = TaskState::failed;
    completion.error =
        material_task_error("qor.material.rollback_failed", "errors.material.executionFailed", input.correlation_id);
    with_kept(result);
    completion.result = std::move(result);
    return completion;
  }
  orchestrator::start_recovery_copies_prune(*project);

  orchestrator::BuildRecordV01 record = request.failed_record;
  record.record_id = request.failed_record.record_id + "-recover-" + std::to_string(ms);
  record.task_id = input.task_id;
  record.correlation_id = input.correlation_id;
  record.status = orchestrator::BuildStatus::recovered;
  record.started_at = input.started_at;
  record.completed_at = input.clock->now_text();
  record.recovered_from_record_id = request.failed_record.record_id;
  record.recovery_decision_id = input.recovery_decision_id;
  record.snapshot = orchestrator::BuildSnapshotEvidenceV01{request.snapshot_id, true, true, true};
  record.bridge_jobs.clear();
  record.local_vpm.reset();
  record.validation.reset();
  record.result_code = "qor.material.recovered";
  result["restored"] = true;
  if (auto written = orchestrator::write_build_record_v01(input.production->records, record); !written) {
    // The project stays restored and the quarantine stays in place.
    result["recordPersisted"] = false;
    result["detail"] = written.error().message;
    completion.state = TaskState::failed;
    completion.error =
        material_task_error("qor.material.record_failed", "errors.material.recordFailed", input.correlation_id);
    with_kept(result);
    completion.result = std::move(result);
    return completion;
  }
  result["snapshotId"] = request.snapshot_id;
  result["buildRecordId"] = record.record_id;
  result["recoveryDecisionId"] = input.recovery_decision_id;
  with_kept(result);
  completion.state = TaskState::succeeded;
  completion.result = std::move(result);
  return completion;
}

}  // namespace

namespace {

constexpr std::string_view kMarkerFolder = "in-flight";

}  // namespace

orchestrator::StoreFolder material_run_marker_folder(const orchestrator::StoreFolder& records) {
  return records.inner(kMarkerFolder);
}

namespace {

// The records folder, opened below the data folder that holds it: a link
// planted at its own name is refused (ELOOP), never followed, and so is one
// on the way to a marker below it.
std::optional<support::BeneathDir> open_records_folder(const orchestrator::StoreFolder& records) {
  auto folder = records.open();
  if (!folder) return std::nullopt;
  return std::move(*folder);
}

// The run's marker below the records folder.
std::string material_marker_name(std::string_view task_id) {
  return std::string(kMarkerFolder) + "/" + std::string(task_id) + ".json";
}

}  // namespace

// Removes the run's marker below the records folder, the link-free way.
void remove_material_marker(const orchestrator::StoreFolder& records, std::string_view task_id) {
  if (auto folder = open_records_folder(records)) (void)folder->remove_entry(material_marker_name(task_id));
}

namespace {

// The project the run's marker names, as the marker file holds it: the door
// check holds RecordReading::field to it.
[[gnu::noinline]] support::RecordText marker_project_root(const bridge::MaterialRunMarker& marker) {
  return support::RecordReading::field(marker.project_root);
}

}  // namespace

std::optional<Value> settle_interrupted_material_run(const orchestrator::StoreFolder& records, std::string_view task_id,
                                                     std::string_view now, std::string_view instance_id,
                                                     NamedKeptCopies* named) {
  auto folder = open_records_folder(records);
  if (!folder) return std::nullopt;
  // A marker is a small document; a FIFO or a runaway file there is refused.
  constexpr std::size_t kMaxMarkerBytes = 64u << 20;
  auto text = support::read_untrusted_beneath(*folder, material_marker_name(task_id), kMaxMarkerBytes);
  if (!text) return std::nullopt;
  auto marker = codec::decode_text<bridge::MaterialRunMarker>(*text);
  if (!marker || !orchestrator::is_build_record_id(marker->record.record_id)) {
    remove_material_marker(records, task_id);
    return std::nullopt;
  }
  const support::RecordText root = marker_project_root(*marker);
  orchestrator::BuildRecordV01& record = marker->record;
  // Only the folder the run held is settled, under its lock; anything else
  // at the name is left as it stands, and the record keeps its snapshot for
  // when the run's folder is back.
  Value kept = Value::object();
  NamedKeptCopies kept_named;
  if (auto held = hold_runs_project(root, *marker, instance_id, now)) {
    settle_marker_snapshot(held->project(), record);
    remove_run_extractions(held->project(), marker->import_prefix);
    name_unnamed_kept_copies(held->project(), root.text(), kept, kept_named);
    (void)pm::release_project_lock(std::move(*held));
  } else {
    std::fprintf(stderr,
                 "QOR provider: the project of interrupted task %s is not the folder its run held, or is in use; "
                 "left as it is\n",
                 std::string(task_id).c_str());
  }
  record.completed_at = now;
  // A record already there is the run's own, written before the kill came:
  // it tells what the run did. The same refusal comes from a temporary file
  // that the kill left mid-write, or from a folder at the record's name:
  // only a record that reads back is named.
  auto written = orchestrator::write_build_record_v01(records, record);
  const bool stored = !written && written.error().kind == orchestrator::BuildRecordStoreError::Kind::io &&
                      written.error().error_number == EEXIST &&
                      orchestrator::read_build_record_v01(records, record.record_id).has_value();
  if (!written && !stored) {
    std::fprintf(stderr, "QOR provider: the record of interrupted task %s could not be written: %s\n",
                 std::string(task_id).c_str(), written.error().message.c_str());
    return std::nullopt;
  }
  remove_material_marker(records, task_id);
  Value result = Value::object();
  result["planId"] = record.plan_id;
  result["status"] = "failed";
  result["errorCode"] = "qor.task.interrupted";
  result["rollback"] = "failed";
  result["buildRecordId"] = record.record_id;
  result["replayed"] = false;
  if (auto it = kept.find("keptCopies"); it != kept.end()) result["keptCopies"] = std::move(*it);
  if (named) *named = std::move(kept_named);
  return result;
}

void name_kept_copies_in_error(TaskCompletion& completion) {
  if (!completion.error || !completion.result || !completion.result->is_object()) return;
  const auto kept = completion.result->find("keptCopies");
  if (kept == completion.result->end() || !kept->is_array() || kept->empty()) return;
  completion.error =
      app_error_with_param(std::move(*completion.error), "keptCopies", support::json::write_compact(*kept));
}

void let_go_of_named_kept_copies(NamedKeptCopies named) {
  if (!named.project || named.places.empty()) return;
  // The folder that was held when the copies were named, whatever its name
  // leads to by now; the markers of the named slots only, each a name of
  // its own that no other slot shares.
  auto lock = pm::acquire_project_lock(*named.project, provider_holder({}, support::utc_now_text_millis()));
  if (!lock) return;
  pm::vpm::forget_named_folders(lock->project(), named.places);
  (void)pm::release_project_lock(std::move(*lock));
}

std::uint64_t recovery_millis(support::SystemTime time) {
  const auto since = time.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Value material_task_result(const bridge::MaterialExecution& execution) {
  Value result = Value::object();
  result["planId"] = execution.plan_id;
  result["status"] = std::string(bridge::material_run_status_word(execution.status));
  result["errorCode"] = material_text_or_null(execution.error_code);
  result["rollback"] = std::string(bridge::rollback_outcome_word(execution.rollback));
  result["buildRecordId"] = material_text_or_null(execution.build_record_id);
  result["replayed"] = execution.replayed;
  // Where the install put copies of the user's that it replaced: said only
  // when it kept some.
  if (!execution.kept_copies.empty()) {
    Value kept = Value::array();
    for (const auto& copy : execution.kept_copies) kept.push_back(codec::encode(copy));
    result["keptCopies"] = std::move(kept);
  }
  return result;
}

TaskCompletion material_execution_completion(const bridge::MaterialExecution& execution,
                                             std::string_view correlation_id) {
  TaskCompletion completion;
  completion.result = material_task_result(execution);
  switch (execution.status) {
    case bridge::MaterialRunStatus::succeeded: completion.state = TaskState::succeeded; break;
    case bridge::MaterialRunStatus::cancelled: completion.state = TaskState::cancelled; break;
    case bridge::MaterialRunStatus::failed: {
      completion.state = TaskState::failed;
      const std::string text = execution.error_code.value_or("qor.material.failed");
      completion.error = app_error_with_param(
          bridge::material_failure_error(text, bridge::material_message_key(execution.error_code), correlation_id),
          "planId", execution.plan_id);
      break;
    }
  }
  return completion;
}

void run_material_plan_task(MaterialTaskInput input) {
  TaskCompletion completion;
  NamedKeptCopies named;
  std::optional<ProjectMutationGuard> guard;
  auto acquired =
      acquire_project_mutation_guard(input.task_store, input.project_root, input.provider_instance_id, input.task_id,
                                     input.correlation_id, input.fingerprint_probe.get(), input.recovering, *input.clock);
  if (!acquired) {
    completion.state = TaskState::failed;
    completion.error = std::move(acquired.error());
  } else {
    guard.emplace(std::move(*acquired));
    completion = std::visit(
        [&](const auto& request) {
          if constexpr (std::is_same_v<std::decay_t<decltype(request)>, MaterialExecutionRequest>)
            return run_execute_mode(input, request, *guard);
          else
            return run_rollback_mode(input, request, *guard, named);
        },
        input.mode);
    if (completion.result && completion.result->is_object() && guard->evidence())
      (*completion.result)["projectInspection"] = serialize_project_inspection_evidence(*guard->evidence());
    name_kept_copies_in_error(completion);
  }

  // The project is let go before the row says the task has ended: a client
  // that reads "succeeded" (task.get, task.list, the event) and acts on the
  // project at once must find it free. A kill between the two leaves a run
  // whose row is unfinished and whose marker is still there, which the next
  // start settles as it settles any run cut off.
  if (guard) guard->release();
  support::test_hold("material-task-let-go");
  auto completed = complete_task_by_id(*input.task_store, input.task_id, completion);
  std::optional<orchestrator::TaskEvent> event;
  if (!completed) {
    // Nothing else would ever tell of a task left unfinished in the journal.
    std::fprintf(stderr, "QOR provider: material task %s could not be completed: %s\n", input.task_id.c_str(),
                 completed.error().message().c_str());
  } else {
    remove_material_marker(input.production->records, input.task_id);
    if (*completed) {
      let_go_of_named_kept_copies(std::move(named));
      event = std::move(**completed);
    }
  }
  // The run changed the project's files; the pass for the next plan starts
  // once the row is written, so that it does not hold the completion back.
  if (guard) start_project_fingerprint_pass(*input.production, provider_host::root_named_by_record(input.project_root));
  // Gone from "running" only once the marker is: the provider's end waits
  // for what this map holds.
  input.production->running.lock()->erase(input.task_id);
  // Queued only now: the host loop sends what the queue holds on any turn
  // (a line, another event, its wait running out).
  if (event) input.production->completed_events.lock()->push_back(std::move(*event));
}

}  // namespace qor::host
