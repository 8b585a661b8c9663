/*
 * Answers the production methods of the provider. handle_production picks a route by method name
 * and turns its error into an error reply. The two commands here check their parameters first, are
 * then admitted under their command id, and do their work on the calling thread before the task is
 * completed and read back for the reply. An inspection leaves a domain record whose id the plan
 * request names, and the plan's record is in turn what a confirmation names. Confirming and
 * recovering are handed to handle_production_decision, while the get methods only read.
 */
#include "provider-host/routes/production/production_routes.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "orchestrator/production_docs/build_record_store.h"
#include "orchestrator/project_fingerprint.h"
#include "orchestrator/task_runtime/build_record_view.h"
#include "provider-host/host/roots.h"
#include "provider-host/host/shutdown.h"
#include "provider-host/routes/common/area_errors.h"
#include "provider-host/routes/common/task_views.h"
#include "provider-host/routes/production/production_admission.h"
#include "provider-host/routes/production/production_decisions.h"
#include "support/codec/codec.h"
#include "support/time.h"
#include "unity-bridge/material_intake.h"
#include "support/fs/beneath_root.h"
#include "support/fs/foreign_files.h"
#include "provider-host/host/roots.h"

namespace qor::host {

namespace {

namespace oc = orchestrator;
namespace fs = std::filesystem;
using support::json::write_compact;

using ProductionReply = std::expected<Value, RouteErrorSpec>;

RouteErrorSpec prod_invalid_params() {
  return production_route_error("qor.production.invalid_params", "errors.production.invalidParams", "validation");
}
RouteErrorSpec prod_record_invalid() {
  return production_route_error("qor.production.record_invalid", "errors.production.recordInvalid", "validation");
}
// Also answers for a record of another kind and for a build record that cannot be read, so the
// client sees these as the same case.
RouteErrorSpec prod_record_not_found() {
  return production_route_error("qor.production.record_not_found", "errors.production.recordNotFound", "validation");
}

// A revision that is missing, negative or not an integer reads as 0, so a damaged binding still
// gives a plan document instead of an error.
std::uint64_t prod_binding_revision(const Value& binding) {
  if (!binding.is_object()) return 0;
  auto it = binding.find("revision");
  return it == binding.end() ? 0 : json_unsigned(&*it).value_or(0);
}

// The task read back after its completion. A row that has gone cannot occur
// while the journal is intact; it is answered as the journal's unknown task.
std::expected<oc::StoredTask, RouteErrorSpec> prod_read_task(oc::SqliteTaskStore& store, std::string_view task_id) {
  auto row = oc::task_store_get_task(store, task_id);
  if (!row) return std::unexpected(map_task_store_error(row.error()));
  if (!*row) return std::unexpected(map_task_store_error(oc::TaskStoreError::UnknownTask{std::string(task_id)}));
  // Moves the row out of both the expected and the optional around it; `row` is local and ends
  // here.
  return std::move(**row);
}

// A step after admission failed with `error`: the task must not stay
// `running` until the next start, so it ends failed with that error (a
// terminal task is left as it is). The route still answers `error`.
RouteErrorSpec prod_abandon_task(const ProviderHostState& state, std::string_view task_id, RouteErrorSpec error,
                                 std::string_view correlation_id) {
  // A category word that the codec does not know becomes internal, so the task can be given an
  // error whatever the route's wording is.
  const auto category = codec::from_word<oc::ErrorCategory>(error.category).value_or(oc::ErrorCategory::internal);
  const AppErrorV1 cause = app_error_new(error.code, category, error.message_key, correlation_id);
  // When the row cannot be read or is absent there is nothing to end, and the caller's error is
  // still returned.
  auto row = oc::task_store_get_task(*state.task_store, task_id);
  if (row && *row && !oc::task_state_is_terminal((*row)->state)) {
    auto failed = fail_production_stage(*state.task_store, state.production.get(), task_id, cause);
    if (failed.store_failure) {
      // The failure to end the task goes only to stderr, because the reply already carries the
      // error that led here. The id is printed with an explicit length since a string_view need
      // not end in a NUL.
      std::fprintf(stderr, "QOR provider: production task %.*s could not be ended: %s\n",
                   static_cast<int>(task_id.size()), task_id.data(), failed.store_failure->message().c_str());
    }
  }
  return error;
}

Value prod_with_task(const ProviderHostState& state, const oc::StoredTask& task) {
  return production_task_value(state, task);
}

// The scopes of the project fingerprint a plan carries.
const std::vector<std::string>& plan_fingerprint_scopes() {
  // Built once and handed out by reference for the life of the process. The early pass and the
  // plan request both take their scopes from here; if the two lists differed, the pass would not
  // cover what the plan asks for.
  static const std::vector<std::string> scopes{"Assets", "Packages", "ProjectSettings"};
  return scopes;
}

// The frame's production parameter `key` as a path the request names: the
// door check holds RequestDecoding::parameter to it.
[[gnu::noinline]] support::RequestText production_path(const Value& envelope, support::FixedName key) {
  return support::RequestDecoding::parameter(production_param_text(envelope, key.text()));
}

// The field `key` of a stored inspection's binding, as the record holds it:
// the door check holds RecordReading::field to it.
[[gnu::noinline]] support::RecordText binding_field(const Value& binding, support::FixedName key) {
  return support::RecordReading::field(json_text_member(binding, key.text()));
}

// Everything that can be refused is checked before admission, so a bad request leaves no task
// behind. From admission on, a failed step has to end the task as well as answer. The inspection
// runs to its end within the request, so the reply shows a finished task.
ProductionReply start_inspection(const ProviderHostState& state, const Value& envelope, const RequestIds& ids,
                                 const std::string& command_id) {
  const std::string source_folder = production_param_text(envelope, "sourceFolder");
  const std::string project_root = production_param_text(envelope, "projectRoot");
  const std::string artifact_root = production_param_text(envelope, "artifactOutputRoot");
  const std::string project_id = production_param_text(envelope, "projectId");
  // A parameter that is absent or is not a string also reads as empty, so this one test covers all
  // three cases.
  if (source_folder.empty() || project_root.empty() || artifact_root.empty() || project_id.empty()) {
    return std::unexpected(prod_invalid_params());
  }
  // The material task later writes under these paths: they are taken only in
  // their plain absolute form, and the source must be a folder already.
  for (const auto* path : {&source_folder, &project_root, &artifact_root}) {
    if (!is_plain_absolute_path(*path)) return std::unexpected(prod_invalid_params());
  }
  // The source folder the frame names, as it stands: a folder to open.
  const support::RequestText source_named = production_path(envelope, "sourceFolder");
  // Opened only to see that it is a folder; the handle is dropped at once and the inspection below
  // is given the name again. Doing this before admission keeps a mistyped path from becoming a
  // failed task.
  if (!support::BeneathDir::open_root(provider_host::root_named_by_request(source_named)))
    return std::unexpected(prod_invalid_params());

  // Built from the checked texts and not copied from the envelope, so further parameters in the
  // frame do not become part of the submitted command.
  Value request = Value::object();
  request["kind"] = "production.startInspection";
  request["commandId"] = command_id;
  request["sourceFolder"] = source_folder;
  request["projectRoot"] = project_root;
  request["artifactOutputRoot"] = artifact_root;
  request["projectId"] = project_id;
  auto admitted = submit_production_command(state, "production.startInspection", command_id, request,
                                            ids.request_id, ids.correlation_id);
  if (!admitted) return std::unexpected(admitted.error());
  // The plan request that follows needs the project's fingerprint; a replay
  // is as likely to be followed by one.
  start_project_fingerprint_pass(*state.production,
                                 provider_host::root_named_by_request(production_path(envelope, "projectRoot")));
  // A repeated command gets its reply here, without a second inspection or a second record. Past
  // this line the variant must hold Admitted, which the std::get below relies on.
  if (auto* replay = std::get_if<ProductionAdmission::Replay>(&admitted->value)) return std::move(replay->reply);
  const std::string task_id = std::get<ProductionAdmission::Admitted>(admitted->value).task_id;
  auto& store = *state.task_store;

  auto inspection =
      bridge::inspect_material_source(provider_host::root_named_by_request(source_named), ids.correlation_id);
  // fail_production_stage ends the task with the inspection's error and gives the matching route
  // error in the same step.
  if (!inspection) {
    return std::unexpected(fail_production_stage(store, state.production.get(), task_id, inspection.error()).route_error);
  }
  const std::string inspection_text = write_compact(codec::encode(*inspection));
  const std::string inspection_id = new_domain_id("insp");
  // Keeps the request's paths next to the inspection. request_plan reads sourceFolder, projectRoot
  // and projectId from here instead of asking the client again, and production.getInspection reads
  // createdAt.
  Value binding = Value::object();
  binding["sourceFolder"] = source_folder;
  binding["projectRoot"] = project_root;
  binding["artifactOutputRoot"] = artifact_root;
  binding["projectId"] = project_id;
  binding["createdAt"] = support::utc_now_text_millis();
  // The record goes in before the task is completed, so a task that succeeded has an inspection to
  // show. If the insert fails the task is still running, and it is ended as failed.
  if (auto inserted = oc::task_store_insert_domain_record(store, inspection_id, "inspection", task_id, inspection_text,
                                                          write_compact(binding), support::utc_now_text_millis());
      !inserted) {
    return std::unexpected(prod_abandon_task(state, task_id, map_task_store_error(inserted.error()), ids.correlation_id));
  }
  TaskCompletion done;
  done.state = oc::TaskState::succeeded;
  done.result = Value::object();
  (*done.result)["inspectionId"] = inspection_id;
  if (auto completed = complete_task_by_id(store, task_id, done); !completed) {
    return std::unexpected(prod_abandon_task(state, task_id, map_task_store_error(completed.error()), ids.correlation_id));
  }
  // Completion changed the stored row, so the reply is built from a fresh read and not from what
  // admission returned.
  auto task = prod_read_task(store, task_id);
  if (!task) return std::unexpected(task.error());
  Value value = prod_with_task(state, *task);
  // The client needs this id for production.requestPlan and production.getInspection.
  value["inspectionId"] = inspection_id;
  return build_ok_response(ids.request_id, std::move(value));
}

// The inspection record, the fingerprint and the decoded inspection are all obtained before
// admission, so a failure in any of them leaves no task. It also means that a repeated command
// passes through these steps again before its replay is found, and can fail in them.
ProductionReply request_plan(const ProviderHostState& state, const Value& envelope, const RequestIds& ids,
                             const std::string& command_id) {
  const std::string inspection_id = production_param_text(envelope, "inspectionId");
  const std::string mode_text = production_param_text(envelope, "mode");
  if (inspection_id.empty() || mode_text.empty()) return std::unexpected(prod_invalid_params());
  const auto mode = oc::material_entry_mode_from_string(mode_text);
  if (!mode) return std::unexpected(prod_invalid_params());
  auto& store = *state.task_store;

  // The kind is checked too: a plan's id sent as inspectionId is answered as not found.
  auto record = load_domain_record(store, inspection_id, "inspection");
  if (!record) return std::unexpected(record.error());
  const std::string source_folder = json_text_member(record->binding, "sourceFolder");
  const std::string project_root = json_text_member(record->binding, "projectRoot");
  const std::string project_id = json_text_member(record->binding, "projectId");
  // The parameters were fine and the stored binding is not, hence record_invalid and not
  // invalid_params.
  if (source_folder.empty() || project_root.empty() || project_id.empty()) {
    return std::unexpected(prod_record_invalid());
  }
  const support::RecordText project_named = binding_field(record->binding, "projectRoot");
  // Answered while every later frame waits: a project read in full before
  // (by the pass its inspection started) and unchanged since costs one walk.
  // When the client goes meanwhile the host stops the passes, and the wait
  // ends at once as a failed fingerprint ("cancelled") so the provider ends.
  auto fingerprint = state.production->fingerprint_passes.fingerprint(provider_host::root_named_by_record(project_named),
                                                                      plan_fingerprint_scopes());
  // The message of a failed fingerprint is wrapped as a task store error so that it goes through
  // the same mapping as the other store failures.
  if (!fingerprint) {
    return std::unexpected(map_task_store_error(to_corrupt_fingerprint_value_error(fingerprint.error().message)));
  }
  // A fingerprint call can succeed without a value; the plan is then built with an empty
  // fingerprint and the request goes on.
  const std::string project_fingerprint = fingerprint->value_or("");
  auto inspection = codec::decode<oc::SourceFolderInspectionV01>(record->document);
  if (!inspection) {
    return std::unexpected(production_route_error("qor.production.inspection_mismatch",
                                                  "errors.production.inspectionMismatch", "validation"));
  }

  // The fingerprint is left out of the command, so a project edited between two sendings of the
  // same command does not alter what is submitted.
  Value request = Value::object();
  request["commandId"] = command_id;
  request["inspectionId"] = inspection_id;
  request["mode"] = mode_text;
  auto admitted =
      submit_production_command(state, "production.requestPlan", command_id, request, ids.request_id, ids.correlation_id);
  if (!admitted) return std::unexpected(admitted.error());
  if (auto* replay = std::get_if<ProductionAdmission::Replay>(&admitted->value)) return std::move(replay->reply);
  const std::string task_id = std::get<ProductionAdmission::Admitted>(admitted->value).task_id;

  // The inspection is moved into the plan here and must not be read after this call.
  auto plan = bridge::build_material_intake_plan(*mode, project_id, project_fingerprint, std::move(*inspection),
                                                 provider_host::root_named_by_record(project_named), ids.correlation_id);
  if (!plan) {
    return std::unexpected(fail_production_stage(store, state.production.get(), task_id, plan.error()).route_error);
  }
  Value plan_json = codec::encode(*plan);
  // The text is taken before plan_json is moved into the task's result, so the result and both
  // plan records come from one encoding.
  const std::string plan_text = write_compact(plan_json);
  TaskCompletion done;
  done.state = oc::TaskState::succeeded;
  done.result = std::move(plan_json);
  // The task is completed before any plan record is stored, the reverse of start_inspection: the
  // binding has to hold the task's revision, and that is settled only by the completion.
  if (auto completed = complete_task_by_id(store, task_id, done); !completed) {
    return std::unexpected(prod_abandon_task(state, task_id, map_task_store_error(completed.error()), ids.correlation_id));
  }
  const std::string domain_plan_id = new_domain_id("plan");
  auto completed_task = prod_read_task(store, task_id);
  if (!completed_task) return std::unexpected(completed_task.error());
  // The one value used for both bindings and for the reply, so the revision the client sees equals
  // the one kept with the plan.
  const std::uint64_t revision = completed_task->revision;

  Value binding = Value::object();
  binding["inspectionId"] = inspection_id;
  binding["revision"] = revision;
  // The task has already succeeded by now, so a failed insert is only answered; there is no
  // running task left to end.
  if (auto inserted = oc::task_store_insert_domain_record(store, domain_plan_id, "plan", task_id, plan_text,
                                                          write_compact(binding), support::utc_now_text_millis());
      !inserted) {
    return std::unexpected(map_task_store_error(inserted.error()));
  }
  // The same plan is stored a second time under its own plan_id, with a binding that also points
  // to the first record. Either id therefore finds the plan through load_domain_record.
  binding["domainPlanId"] = domain_plan_id;
  if (auto inserted = oc::task_store_insert_domain_record(store, plan->plan_id, "plan", task_id, plan_text,
                                                          write_compact(binding), support::utc_now_text_millis());
      !inserted) {
    return std::unexpected(map_task_store_error(inserted.error()));
  }
  // Read again after the inserts so that the reply shows the row as it stands at the end of the
  // request.
  auto task = prod_read_task(store, task_id);
  if (!task) return std::unexpected(task.error());
  Value value = prod_with_task(state, *task);
  value["planId"] = domain_plan_id;
  value["revision"] = revision;
  return build_ok_response(ids.request_id, std::move(value));
}

// production.getInspection and production.getPlan.
ProductionReply read_production_document(const ProviderHostState& state, const Value& envelope,
                                         const RequestIds& ids, std::string_view kind, std::string_view id_key) {
  // The caller names the parameter that holds the id, since the two methods differ there:
  // inspectionId for one, planId for the other.
  const std::string id = production_param_text(envelope, id_key);
  if (id.empty()) return std::unexpected(prod_invalid_params());
  auto& store = *state.task_store;
  auto record = load_domain_record(store, id, kind);
  if (!record) return std::unexpected(record.error());
  auto row = oc::task_store_get_task(store, record->task_id);
  if (!row) return std::unexpected(map_task_store_error(row.error()));
  // A record whose task row is gone is still shown, with the state "unknown"; only a store that
  // cannot be read is an error.
  const Value task_state = *row ? task_state_to_json((*row)->state) : Value("unknown");

  Value document;
  // Any kind other than "plan" is taken as an inspection, so a third kind would need a branch of
  // its own here.
  if (kind == "plan") {
    auto plan = codec::decode<oc::MaterialIntakePlanV01>(record->document);
    if (!plan) return std::unexpected(prod_record_invalid());
    // The inspection id and the revision come from the binding that request_plan wrote, not from
    // the plan's own text.
    document = codec::encode(bridge::plan_document_from_plan(json_text_member(record->binding, "inspectionId"),
                                                             prod_binding_revision(record->binding), *plan));
  } else {
    auto inspection = codec::decode<oc::SourceFolderInspectionV01>(record->document);
    if (!inspection) return std::unexpected(prod_record_invalid());
    document = codec::encode(
        bridge::inspection_document_from_source(id, json_text_member(record->binding, "createdAt"), *inspection));
  }
  Value value = Value::object();
  value["contractVersion"] = "0.1";
  value["taskId"] = record->task_id;
  value["state"] = task_state;
  // The kind doubles as the name of the reply's member, giving "inspection" or "plan".
  value[std::string(kind)] = std::move(document);
  return build_ok_response(ids.request_id, std::move(value));
}

ProductionReply get_build_record(const ProviderHostState& state, const Value& envelope, const RequestIds& ids) {
  const std::string id = production_param_text(envelope, "buildRecordId");
  if (id.empty()) return std::unexpected(prod_invalid_params());
  // Build records live in the records folder and not in the task store, so no task is looked up.
  // Whatever the reason for a failed read, the answer is that the record was not found.
  auto record = oc::read_build_record_v01(state.production->records, id);
  if (!record) return std::unexpected(prod_record_not_found());
  Value value = Value::object();
  value["contractVersion"] = "0.1";
  value["buildRecord"] = codec::encode(oc::build_record_wire_view(*record));
  return build_ok_response(ids.request_id, std::move(value));
}

}  // namespace

void start_project_fingerprint_pass(ProductionService& production, const support::RootName& project_root) {
  production.fingerprint_passes.start(project_root, plan_fingerprint_scopes());
}

RouteErrorSpec production_route_error(std::string_view code, std::string_view message_key, std::string_view category) {
  return RouteErrorSpec{std::string(code), std::string(message_key), std::string(category)};
}

// Gives empty text for a value that is not an object, a missing key and a member that is not a
// string. Callers cannot tell these from a member that is really empty, and they treat all of them
// as missing.
std::string json_text_member(const Value& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Takes both integer forms a JSON value can hold: a 4 stored as unsigned and a 4 stored as signed
// both give 4. A negative number, a fraction such as 4.5, a string and a null pointer give
// nothing.
std::optional<std::uint64_t> json_unsigned(const Value* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

// A missing or malformed "params" reads as empty text, just like a missing key, so the routes need
// only test for empty.
std::string production_param_text(const Value& envelope, std::string_view key) {
  if (!envelope.is_object()) return "";
  auto params = envelope.find("params");
  return params == envelope.end() ? std::string() : json_text_member(*params, key);
}

// Judges the text alone and does not touch the file system, so links are not resolved. "/a/../b"
// is refused at its second part. "/", "/a/" and "/a//b" pass, because empty parts are allowed, and
// so does "/a/..b", because only whole parts are compared.
bool is_plain_absolute_path(std::string_view path) {
  // System calls stop at a NUL, so a path holding one would be opened as something shorter than
  // the text checked here.
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 1;
  // `start` may equal the size after a trailing slash; substr accepts that position and gives an
  // empty part. For "/a/.." the parts are "a" and then "..", which ends the walk with false.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Makes each id's number larger than the one before, even when the clock stands still or steps
// back. With `last` at 255 and a clock of 255 the value becomes 256, and the prefix "insp" gives
// "insp-0000000000000100". The caller must keep other threads away from `last` during the call.
std::string new_domain_id_at(std::string_view prefix, std::int64_t nanos, std::optional<std::uint64_t>& last) {
  // A clock set before the epoch gives a negative count, which would turn into a huge unsigned
  // number; it counts as 0.
  std::uint64_t value = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
  if (last && value <= *last) value = *last + 1;
  last = value;
  char digits[32];
  // Sixteen digits hold any 64-bit value, and the zero padding keeps the ids of one prefix in
  // number order when sorted as text.
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
  return std::string(prefix) + "-" + digits;
}

// One counter serves all prefixes and is shared by all threads. The clock is read before the lock,
// so threads may arrive with times out of order, and the step past `last` still keeps their ids
// apart. The counter is not stored, so ids from an earlier run of the process are avoided only
// through the clock.
std::string new_domain_id(std::string_view prefix) {
  static std::mutex guard;
  static std::optional<std::uint64_t> last;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  std::lock_guard lock(guard);
  return new_domain_id_at(prefix, nanos, last);
}

std::expected<oc::StoredDomainRecord, RouteErrorSpec> load_domain_record(oc::SqliteTaskStore& store,
                                                                         std::string_view domain_id,
                                                                         std::string_view kind) {
  auto record = oc::task_store_get_domain_record(store, domain_id);
  if (!record) return std::unexpected(map_task_store_error(record.error()));
  // A record of the wrong kind is answered exactly like a missing one, so the callers can decode
  // the document without testing the kind again.
  if (!*record || (*record)->kind != kind) return std::unexpected(prod_record_not_found());
  return std::move(**record);
}

Value handle_production(const ProviderHostState& state, std::string_view method, const Value& envelope,
                        const RequestIds& ids) {
  // Must come first: the routes below dereference state.production without testing it.
  if (!state.production) {
    return build_error_response(ids.request_id, ids.correlation_id, "qor.production.unavailable",
                                "errors.production.unavailable", "unavailable");
  }
  // An absent commandId, or one that is not a string, stays empty and is handed on as it is; the
  // reading methods do not use it.
  std::string command_id;
  if (envelope.is_object()) {
    if (auto it = envelope.find("commandId"); it != envelope.end() && it->is_string()) command_id = it->get<std::string>();
  }
  ProductionReply reply;
  if (method == "production.startInspection") reply = start_inspection(state, envelope, ids, command_id);
  else if (method == "production.requestPlan") reply = request_plan(state, envelope, ids, command_id);
  else if (method == "production.getInspection")
    reply = read_production_document(state, envelope, ids, "inspection", "inspectionId");
  else if (method == "production.getPlan") reply = read_production_document(state, envelope, ids, "plan", "planId");
  else if (method == "production.getBuildRecord") reply = get_build_record(state, envelope, ids);
  else if (method == "production.confirmPlan" || method == "production.recover")
    reply = handle_production_decision(state, envelope, ids, command_id, method == "production.recover");
  else
    reply = std::unexpected(
        production_route_error("qor.provider.unknown_method", "errors.provider.unknownMethod", "validation"));
  // The single place where a route's error gets the request and correlation ids, which is why the
  // routes return bare error specs.
  if (!reply) return build_error_response(ids.request_id, ids.correlation_id, reply.error());
  return std::move(*reply);
}

}  // namespace qor::host
