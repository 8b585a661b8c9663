/*
 * Answers one project request by its method string: queries read the settings files or a mutation
 * marker and reply within the call, while the two commands turn checked parameters into a job that
 * a task runs later. handle_project first requires a command service, then wraps it in a
 * ServiceView that the branches after it share. Parameters are checked before any settings are
 * read or any task is submitted. Task bodies hold their own copies of the view and the job, since
 * they can run after the request has been answered.
 */
#include "provider-host/routes/projects/project_routes.h"

#include <memory>
#include <utility>

#include "orchestrator/task_runtime/task_submission.h"
#include "project-manager/managers_snapshot.h"
#include "project-manager/mutation_marker.h"
#include "project-manager/project_inspection.h"
#include "provider-host/faces/project_command_service.h"
#include "provider-host/routes/projects/project_jobs.h"
#include "provider-host/host/replies.h"
#include "provider-host/routes/common/route_params.h"
#include "provider-host/host/roots.h"

namespace qor::host {

namespace oc = orchestrator;

namespace {

// Versions the inner result of inspectProject and lockStatus. It is separate from the "0.1" that
// respond_project_query puts on the envelope around that result.
constexpr std::string_view kInspectionSchema = "qor.project-inspection/v0.2";

Value project_error(const RequestIds& ids, std::string_view code, std::string_view key, std::string_view category) {
  return build_error_response(ids.request_id, ids.correlation_id, code, key, category);
}

// One reply for every parameter fault, so the caller learns that the parameters were refused but
// not which one.
Value project_invalid_params(const RequestIds& ids) {
  return project_error(ids, "qor.project.invalid_params", "errors.project.invalidParams", "validation");
}

// The result sits one level below the envelope, so a schemaVersion inside it does not clash with
// the one set here. Command replies use "0.2" instead; see accepted().
Value respond_project_query(const RequestIds& ids, std::string_view method, Value result) {
  Value value = Value::object();
  value["schemaVersion"] = "0.1";
  value["operation"] = std::string(method);
  value["result"] = std::move(result);
  return build_ok_response(ids.request_id, std::move(value));
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx). "é" is C3 A9: C3 & C0 is C0
// and counts, A9 & C0 is 80 and does not, giving 1. The text must be valid UTF-8 for the count to
// mean characters.
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// The settings files of this host's service; a service of another kind
// knows none.
struct ServiceView {
  // Null when the command service is of another kind. Task bodies copy this view, so a submitted
  // task shares ownership of the service until its body is destroyed.
  std::shared_ptr<const HostProjectCommandService> host;
  ProjectSettingsLocations settings() const {
    if (!host) return {};
    return {host->vcc_settings_candidates(), host->alcom_settings_candidates()};
  }
  std::vector<std::string> editors_roots() const { return host ? host->editors_roots() : std::vector<std::string>(); }
  // The fallback clock is static because a reference to it is returned and must outlive the call.
  const support::Clock& clock() const {
    static const support::SystemClock system;
    return host ? host->clock() : system;
  }
};

// Asks for a new inspection on each call; nothing is kept here between requests.
pm::ProjectInspectionSnapshotV01 inspect(const ServiceView& service) {
  const ProjectSettingsLocations settings = service.settings();
  return pm::inspect_registered_projects(settings.vcc_settings, settings.alcom_settings, service.clock());
}

// Says only that the task was submitted. How the work ends is known through the task id, not
// through this reply.
Value accepted(const RequestIds& ids, std::string_view method, const oc::TaskReceipt& receipt) {
  Value value = Value::object();
  value["schemaVersion"] = "0.2";
  value["operation"] = std::string(method);
  value["taskId"] = receipt.task_id;
  value["correlationId"] = ids.correlation_id;
  return build_ok_response(ids.request_id, std::move(value));
}

// Dereferences the command service unchecked, relying on handle_project having refused a null one.
// A failed submission becomes an internal store_failed reply, and no task id is given out.
Value submit(const ProviderHostState& state, const RequestIds& ids, std::string_view method, oc::TaskBody body) {
  auto receipt = oc::submit_plain_task(state.project_commands->task_runtime(), oc::TaskSpec{ids.correlation_id, std::move(body)});
  if (!receipt) return project_error(ids, "qor.project.store_failed", "errors.project.storeFailed", "internal");
  return accepted(ids, method, *receipt);
}

Value set_note(const ProviderHostState& state, const ServiceView& service, const Value& request,
               const RequestIds& ids) {
  const Value* params = params_object_of(request);
  if (params == nullptr || !has_only_keys(*params, {"projectPath", "note"})) return project_invalid_params(ids);
  const std::optional<support::RequestText> path = nonempty_path_member(*params, "projectPath");
  // The note must be present even when it is null: a request with only projectPath is refused,
  // while "note":null goes on as a job with no note text.
  auto note_it = params->find("note");
  if (!path || note_it == params->end()) return project_invalid_params(ids);
  std::optional<std::string> note;
  if (!note_it->is_null()) {
    if (!note_it->is_string()) return project_invalid_params(ids);
    const std::string& text = note_it->get_ref<const std::string&>();
    // The limit counts code points, not bytes: 2000 times "é" is 4000 bytes and passes, one more
    // is refused. Empty text is refused too, which leaves null as the one way to send no note.
    if (text.empty() || scalar_count(text) > 2000 || text.find_first_of("\r\n") != std::string::npos) {
      return project_invalid_params(ids);
    }
    note = text;
  }
  ProjectNoteRequest job{*path, std::move(note)};
  // The settings and clock are asked for when the task runs, not when the request is checked. The
  // context is unnamed because this body does not poll for a cancel.
  return submit(state, ids, "project.setNote", [service, job = std::move(job)](oc::TaskContext&) -> oc::TaskBodyResult {
    return std::optional<Value>(run_project_note(service.settings(), job, service.clock()));
  });
}

Value import_copy(const ProviderHostState& state, const ServiceView& service, const Value& request,
                  const RequestIds& ids) {
  const Value* params = params_object_of(request);
  if (params == nullptr || !has_only_keys(*params, {"phase", "sourcePath", "targetParentDirectory", "targetProjectName",
                                                    "confirmedPlanDigest"})) {
    return project_invalid_params(ids);
  }
  const auto source = nonempty_path_member(*params, "sourcePath");
  const auto parent = nonempty_path_member(*params, "targetParentDirectory");
  const auto name = nonempty_text_member(*params, "targetProjectName");
  auto phase_it = params->find("phase");
  if (!source || !parent || !name || phase_it == params->end() || !phase_it->is_string()) return project_invalid_params(ids);
  const std::string& phase = phase_it->get_ref<const std::string&>();
  // The comparison is case-sensitive, so "Plan" is refused.
  if (phase != "plan" && phase != "apply") return project_invalid_params(ids);
  // Yields nothing for a digest that is absent, null or empty, so a plan request may send
  // "confirmedPlanDigest":null.
  const std::optional<std::string> digest = nonempty_text_member(*params, "confirmedPlanDigest");
  const bool apply = phase == "apply";
  // Phase and digest must agree. A plan with "abc" gives false != true and is refused; an apply
  // without a digest gives true != false and is refused as well.
  if (apply != digest.has_value()) return project_invalid_params(ids);

  ImportCopyRequest job{*source, *parent, *name, ids.correlation_id, digest, apply};
  return submit(state, ids, "project.import-copy",
                [service, job = std::move(job)](oc::TaskContext& context) -> oc::TaskBodyResult {
                  // Once the poll has said stop, the copy has ended early:
                  // the task is cancelled, whatever the copy answered.
                  bool stopped = false;
                  // Latches the first yes: once stopped is true the short circuit skips further
                  // polls, and the line after the copy can tell that the copy was told to stop.
                  const auto stop = [&] { return stopped = stopped || oc::is_task_cancel_requested(context); };
                  Value outcome = run_import_copy(
                      service.settings(), job, [] { return support::utc_now_text_millis(); },
                      pm::system_free_space(), stop);
                  // A cancel that arrives after the last poll leaves stopped false, so the outcome
                  // of a finished copy is still reported.
                  if (stopped) return std::optional<Value>();
                  return std::optional<Value>(std::move(outcome));
                });
}

}  // namespace

Value handle_project(const ProviderHostState& state, std::string_view method, const Value& request,
                     const RequestIds& ids) {
  // Comes before the method is looked at, so without a service even an unknown method is answered
  // with "unavailable".
  if (!state.project_commands) {
    return project_error(ids, "qor.project.unavailable", "errors.project.unavailable", "unavailable");
  }
  // A service of another kind casts to null. The view then gives empty settings lists and the
  // system clock, so the queries still run instead of failing.
  const ServiceView service{std::dynamic_pointer_cast<const HostProjectCommandService>(state.project_commands)};

  if (method == "project.listProjects") {
    if (!read_absent_or_empty_params(request)) return project_invalid_params(ids);
    return respond_project_query(ids, method, pm::project_inspection_snapshot_json(inspect(service)));
  }
  if (method == "project.inspectProject") {
    const std::optional<support::RequestText> path = read_project_path_param(request);
    if (!path) return project_invalid_params(ids);
    const pm::ProjectInspectionSnapshotV01 snapshot = inspect(service);
    for (const pm::ProjectInspectionV01& project : snapshot.projects) {
      // Exact text comparison with no case folding or slash trimming: a registered ".../Avatar" is
      // not found as ".../Avatar/".
      if (project.path != path->text()) continue;
      Value result = pm::project_inspection_json(project);
      // Setting a member by name below needs an object, so any other kind of value is replaced by
      // an empty one first.
      if (!result.is_object()) result = Value::object();
      result["schemaVersion"] = std::string(kInspectionSchema);
      return respond_project_query(ids, method, std::move(result));
    }
    return project_error(ids, "qor.project.project_not_found", "errors.project.projectNotFound", "validation");
  }
  if (method == "project.lockStatus") {
    const std::optional<support::RequestText> path = read_project_path_param(request);
    if (!path) return project_invalid_params(ids);
    // The folder comes straight from the request and is not looked up among the registered
    // projects, so an unlisted folder gets a status too.
    const pm::MutationMarkerState marker = pm::read_mutation_marker(provider_host::root_named_by_request(*path));
    // Any kind other than absent or present falls through to "unreadable", so a marker that cannot
    // be understood is never reported as "none".
    const char* status = marker.kind == pm::MutationMarkerState::Kind::absent    ? "none"
                         : marker.kind == pm::MutationMarkerState::Kind::present ? "leftover"
                                                                                 : "unreadable";
    Value result = Value::object();
    result["schemaVersion"] = std::string(kInspectionSchema);
    result["projectPath"] = path->text();
    result["mutationStatus"] = status;
    return respond_project_query(ids, method, std::move(result));
  }
  if (method == "project.environmentManagers") {
    if (!read_absent_or_empty_params(request)) return project_invalid_params(ids);
    const ProjectSettingsLocations settings = service.settings();
    const pm::EnvironmentManagersSnapshotV01 snapshot = pm::snapshot_environment_managers(
        settings.vcc_settings, settings.alcom_settings, service.editors_roots(), service.clock());
    return respond_project_query(ids, method, pm::serialize_environment_managers_snapshot_v01(snapshot));
  }
  if (method == "project.setNote") return set_note(state, service, request, ids);
  if (method == "project.import-copy") return import_copy(state, service, request, ids);
  return project_error(ids, "qor.provider.unknown_method", "errors.provider.unknownMethod", "validation");
}

}  // namespace qor::host
