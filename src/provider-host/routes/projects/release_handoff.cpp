/*
 * Turns a recorded build into a task that opens its work project in an editor.
 * prepare_release_handoff settles what can be checked at once and returns either a plan or a
 * finished error reply; start_release_handoff moves the plan into a task and answers with the task
 * id. On the task thread, run_release_handoff_launch_task calls the launcher and turns its outcome
 * into a result or a task error. Faults found before submission reach the caller as the reply,
 * later ones only through the task.
 */
#include "provider-host/routes/projects/release_handoff.h"

#include <utility>

#include "orchestrator/process/process_identity.h"
#include "orchestrator/production_docs/build_record_store.h"
#include "orchestrator/task_runtime/task_context.h"
#include "provider-host/host/replies.h"
#include "provider-host/host/roots.h"
#include "provider-host/routes/common/route_params.h"
#include "support/text.h"
#include "support/time.h"
#include "support/fs/beneath_root.h"

namespace qor::host {

namespace oc = orchestrator;

namespace {

DispatchOutcome handoff_respond(Value reply) { return DispatchOutcome{DispatchOutcome::Response{std::move(reply)}}; }

// Reason and key are two spellings of one fault: "build_unknown" and "buildUnknown" give the code
// qor.release_handoff.build_unknown and the message key errors.releaseHandoff.buildUnknown. Both
// must be given, as neither is derived from the other.
DispatchOutcome handoff_error(const RequestIds& ids, std::string_view reason, std::string_view category,
                              std::string_view key, const ErrorParams& params = {}) {
  return handoff_respond(build_error_response(ids.request_id, ids.correlation_id, "qor.release_handoff." + std::string(reason),
                                      "errors.releaseHandoff." + std::string(key), category, params));
}

// Shared by a missing service, a failed record lookup and a failed submission, so the reply does
// not tell which of them happened.
DispatchOutcome handoff_unavailable(const RequestIds& ids) {
  return handoff_error(ids, "unavailable", "unavailable", "unavailable");
}

DispatchOutcome editor_unresolved(const RequestIds& ids) {
  return handoff_error(ids, "editor_unresolved", "dependency", "editorUnresolved");
}

// The candidates of the job execution face's editor selection; a folder that
// fails verification is an error.
std::expected<std::vector<EditorCandidate>, DispatchOutcome> list_release_editors(const ProviderHostState& state,
                                                                                  const RequestIds& ids) {
  // Dereferenced unchecked: prepare_release_handoff has already refused a state without a job
  // execution service.
  const JobExecutionService& jobs = *state.job_execution;
  // A selected folder takes precedence over an identified editor. If it cannot be verified the
  // request fails, rather than falling back to the other editor.
  if (jobs.editor_folder) {
    if (!state.editor_verifier) return std::unexpected(editor_unresolved(ids));
    auto verified = state.editor_verifier->verify(*jobs.editor_folder);
    const auto* editor = std::get_if<VerifiedEditor>(&verified);
    if (editor == nullptr) return std::unexpected(editor_unresolved(ids));
    // Path and version come from the verification, not from the stored selection. The true flag
    // makes pick_editor_for_version accept this editor without comparing versions.
    return std::vector<EditorCandidate>{{editor->exe_path, editor->version, true}};
  }
  // Not verified here, so this editor is used only if its version matches the one in the build
  // record.
  if (jobs.editor_identified) {
    return std::vector<EditorCandidate>{{jobs.editor_identified->first, jobs.editor_identified->second, false}};
  }
  // No editor at all is not an error at this point; the pick then finds nothing and the caller
  // replies editor_unresolved.
  return std::vector<EditorCandidate>{};
}

Value handoff_value(const ReleaseHandoffInput& input, std::string occurred_at) {
  Value out = Value::object();
  out["schemaVersion"] = "0.2";
  // Only the inspection result names its operation; a hand-off result goes without that member.
  if (input.method == "release.openForInspection") out["operation"] = input.method;
  out["buildId"] = input.build_id;
  out["projectId"] = input.project_id;
  Value editor = Value::object();
  editor["exePath"] = input.exe_path;
  editor["version"] = input.version;
  out["editor"] = std::move(editor);
  out["occurredAt"] = std::move(occurred_at);
  return out;
}

// Used for a failed launch and for a timeout alike: both are external failures marked recoverable,
// and only code and key tell them apart.
oc::AppErrorV1 task_error(std::string_view code, std::string_view key, std::string_view correlation_id) {
  oc::AppErrorV1 e = app_error_new(code, oc::ErrorCategory::external_failure, key, correlation_id);
  e.recoverable = true;
  return e;
}

// Tries the cheapest way first: focus an editor that is already open, else start one and wait for
// its handshake. It keeps no state between launches beyond the shared hand-off object and the time
// limit.
class EditorHandoffLauncher final : public ReleaseHandoffLauncher {
 public:
  EditorHandoffLauncher(std::shared_ptr<const bridge::EditorHandoff> editors, oc::RunDuration limit)
      : editors_(std::move(editors)), limit_(limit) {}

  Outcome launch_release_handoff(const ReleaseHandoffInput& input) override {
    // Read before the editor is started. Taken later, it could lie past the start of the new
    // process, and the wait below would then reject the right editor.
    const std::uint64_t requested = oc::process_clock_now();
    const std::filesystem::path root(input.project_folder.text());
    // The project the build ran in: the configured project root, as configured.
    auto project = support::BeneathDir::open_root(provider_host::root_named_by_configuration(input.project_folder));
    if (!project) return Failed{project.error().message};
    // An editor already open counts when the handshake names a running
    // process of this editor program; one started here must also have
    // started after this request, so no older process can answer for it.
    auto live = editors_->poll_editor_handshake(*project, {input.exe_path, std::nullopt});
    // Two levels of result: an error means the handshake could not be polled and ends the launch,
    // while a success holding nothing means no matching editor is open and one must be started.
    if (!live) return Failed{live.error().display()};
    if (*live) {
      (void)editors_->focus_editor((*live)->pid);
      return Launched{};
    }
    auto started = editors_->open_editor(input.exe_path, root);
    if (!started) return Failed{started.error().display()};
    // Blocks the task thread for up to the limit. The launcher is given no task context, so a
    // cancel request does not shorten this wait.
    auto handshake = editors_->wait_for_editor_handshake(*project, limit_, {input.exe_path, requested});
    if (!handshake) {
      // Only running out of time becomes TimedOut, which the task reports under its own code.
      // Other handshake errors keep their text and count as a failed launch.
      if (handshake.error().kind == bridge::EditorHandoffError::Kind::handshake_timeout) return TimedOut{};
      return Failed{handshake.error().display()};
    }
    (void)editors_->focus_editor(handshake->pid);
    return Launched{};
  }

 private:
  const std::shared_ptr<const bridge::EditorHandoff> editors_;  // never null
  const oc::RunDuration limit_;
};

}  // namespace

// The pointer must not be null, since the launcher uses it without a check.
std::shared_ptr<ReleaseHandoffLauncher> new_editor_handoff_launcher(std::shared_ptr<const bridge::EditorHandoff> editors,
                                                                   oc::RunDuration limit) {
  return std::make_shared<EditorHandoffLauncher>(std::move(editors), limit);
}

// Sorts the status into three groups, because the caller answers them differently: blocked is a
// permission error that names the state, unknown a validation error. A status outside both lists,
// such as "running", is unknown and not openable, so a new status must be added here before it
// allows a hand-off.
ReleaseOpenable release_openable_status(const Value& record) {
  const std::optional<std::string> status =
      record.is_object() && record.contains("status") && record["status"].is_string()
          ? std::optional<std::string>(record["status"].get<std::string>())
          : std::nullopt;
  // A record that is no object, or has no status text, gives the default: kind unknown with an
  // empty state.
  if (!status) return {};
  if (*status == "succeeded" || *status == "succeeded_with_warnings") return {ReleaseOpenable::Kind::openable, *status};
  if (*status == "failed" || *status == "cancelled" || *status == "recovered" || *status == "rolled_back") {
    return {ReleaseOpenable::Kind::blocked, *status};
  }
  return {ReleaseOpenable::Kind::unknown, *status};
}

std::optional<std::string> json_project_id(const Value& record) { return nonempty_text_member(record, "projectId"); }

std::optional<std::string> json_unity_editor_version(const Value& record) {
  return nonempty_text_member(record, "unityEditorVersion");
}

std::optional<EditorCandidate> pick_editor_for_version(const std::vector<EditorCandidate>& candidates,
                                                       std::string_view wanted) {
  // A full pass of its own, so a verified editor wins wherever it stands in the list. With a
  // stored 2022.3.22f1 first and a verified 2019.4.1f1 second, a wanted 2022.3.22f1 still picks
  // the second.
  for (const EditorCandidate& c : candidates) {
    if (c.verified) return c;
  }
  // Beyond the trimming the match is exact: "2022.3.22f1 " equals "2022.3.22f1", but "2022.3" does
  // not.
  const std::string_view want = support::trim_white_space(wanted);
  for (const EditorCandidate& c : candidates) {
    if (!c.verified && support::trim_white_space(c.version) == want) return c;
  }
  return std::nullopt;
}

// Checks in order the request, the services, the record, its state and the editor, and replies
// with the first fault. No task is submitted here, so a refusal leaves none behind.
std::expected<ReleaseHandoffPlan, DispatchOutcome> prepare_release_handoff(const ProviderHostState& state,
                                                                           const Value& payload,
                                                                           const RequestIds& ids,
                                                                           bool check_release_state) {
  const std::optional<std::string> build = read_single_text_param(payload, "buildId");
  if (!build) return std::unexpected(handoff_error(ids, "invalid_params", "validation", "invalidParams"));
  const std::string build_id = *build;

  const JobExecutionService* jobs = state.job_execution.get();
  // The task runtime comes from the library service, not from the job execution service, so both
  // must be present for a hand-off.
  oc::TaskRuntimeHandle runtime = state.library ? state.library->task_runtime() : nullptr;
  if (jobs == nullptr || !runtime || !jobs->handoff_launcher) return std::unexpected(handoff_unavailable(ids));

  auto found = oc::find_build_record(jobs->records, build_id);
  // A lookup that failed is "unavailable"; one that succeeded and found nothing is
  // "build_unknown". Keeping them apart stops a store problem from being reported as a wrong build
  // id.
  if (!found) return std::unexpected(handoff_unavailable(ids));
  if (!found->has_value()) return std::unexpected(handoff_error(ids, "build_unknown", "validation", "buildUnknown"));
  // Refers into found, which must stay alive and unmoved while the record is read below.
  const Value& record = **found;

  // Skipped for an inspection, so a failed or cancelled build can still be opened to look at.
  if (check_release_state) {
    const ReleaseOpenable openable = release_openable_status(record);
    if (openable.kind == ReleaseOpenable::Kind::blocked) {
      return std::unexpected(handoff_error(ids, "record_state_blocked", "permission", "stateBlocked",
                                           {{"state", oc::ParamValue{openable.state}}}));
    }
    if (openable.kind == ReleaseOpenable::Kind::unknown) {
      return std::unexpected(handoff_error(ids, "record_state_unknown", "validation", "stateUnknown"));
    }
  }

  // A missing version is no error yet: it becomes empty text, and a verified editor is accepted
  // without it.
  const std::string version = json_unity_editor_version(record).value_or(std::string());
  const std::optional<std::string> project_id = json_project_id(record);
  if (!project_id) return std::unexpected(editor_unresolved(ids));

  // Runs only once the record has proved usable, so the editor folder is not verified for a
  // request that would be refused anyway.
  auto candidates = list_release_editors(state, ids);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  auto editor = pick_editor_for_version(*candidates, version);
  if (!editor) return std::unexpected(editor_unresolved(ids));

  // The plan shares ownership of the runtime and the launcher and copies the project root, so
  // submission no longer needs the host state.
  return ReleaseHandoffPlan{build_id, *project_id, std::move(*editor), jobs->project_root, std::move(runtime),
                            jobs->handoff_launcher};
}

DispatchOutcome start_release_handoff(ReleaseHandoffPlan plan, const RequestIds& ids, std::string_view method) {
  ReleaseHandoffInput input{plan.build_id,      plan.project_id,     plan.project_folder,  plan.editor.exe_path,
                            plan.editor.version, ids.correlation_id, std::string(method)};
  std::shared_ptr<ReleaseHandoffLauncher> launcher = plan.launcher;
  // The task body owns its input and a share of the launcher, so both outlive this call and the
  // reply that follows it.
  oc::TaskSpec spec{ids.correlation_id,
                    [input = std::move(input), launcher = std::move(launcher)](oc::TaskContext& context) {
                      return run_release_handoff_launch_task(input, *launcher, context);
                    }};
  auto receipt = oc::submit_plain_task(plan.runtime, std::move(spec));
  if (!receipt) return handoff_unavailable(ids);
  Value accepted = Value::object();
  accepted["schemaVersion"] = "0.2";
  accepted["operation"] = std::string(method);
  accepted["taskId"] = receipt->task_id;
  accepted["correlationId"] = ids.correlation_id;
  return handoff_respond(build_ok_response(ids.request_id, std::move(accepted)));
}

oc::TaskBodyResult run_release_handoff_launch_task(const ReleaseHandoffInput& input, ReleaseHandoffLauncher& launcher,
                                                    oc::TaskContext& context) {
  // The one point where a cancel is honoured. Once the launch has begun, the task ends with the
  // outcome of the launch, even if a cancel comes in meanwhile.
  if (oc::is_task_cancel_requested(context)) return std::optional<Value>();
  const ReleaseHandoffLauncher::Outcome outcome = launcher.launch_release_handoff(input);
  if (const auto* failed = std::get_if<ReleaseHandoffLauncher::Failed>(&outcome)) {
    // The launcher's own text travels as the "detail" parameter, beside the fixed message key.
    return std::unexpected(app_error_with_param(
        task_error("qor.job.handoff_launch_failed", "errors.releaseHandoff.launchFailed", input.correlation_id),
        "detail", oc::ParamValue{failed->text}));
  }
  if (std::holds_alternative<ReleaseHandoffLauncher::TimedOut>(outcome)) {
    return std::unexpected(task_error("qor.task.timeout", "errors.releaseHandoff.handshakeTimeout", input.correlation_id));
  }
  // Only Launched is left here. The time is read after the launcher returns, so occurredAt tells
  // when the editor was ready, which can be well after the request.
  return std::optional<Value>(handoff_value(input, support::utc_now_text_millis()));
}

DispatchOutcome handle_release_handoff(const ProviderHostState& state, std::string_view method, const RequestIds& ids,
                                       const Value& payload) {
  // Only the exact hand-off method turns the release state check on; any other method that reaches
  // this point goes without it.
  auto plan = prepare_release_handoff(state, payload, ids, method == "release.openForHandoff");
  // The error already is the finished reply, so it is passed on as it stands.
  if (!plan) return std::move(plan.error());
  return start_release_handoff(std::move(*plan), ids, method);
}

}  // namespace qor::host
