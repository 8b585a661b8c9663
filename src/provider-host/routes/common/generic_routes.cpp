/*
 * Answers the general requests for tasks, snapshots, the overlay and editor checks.
 * handle_generic_request picks a handler by method name; the handler reads the JSON payload, works
 * on the task store and the optional services in the host state, and returns a DispatchOutcome.
 * That outcome is a reply, a reply with an event to publish, or, for the task list, prepared text.
 * Store errors go through generic_store_failure_reply, while bad parameters get fixed codes
 * through failure. The commands that change tasks pass a command id and a digest to the store, so
 * a repeated command is answered as a replay.
 */
#include "provider-host/routes/common/generic_routes.h"

#include <limits>

#include "orchestrator/task_store/command_idempotency.h"
#include "provider-host/host/capabilities.h"
#include "provider-host/faces/editor_verifier.h"
#include "provider-host/host/overlay.h"
#include "provider-host/routes/projects/release_handoff.h"
#include "provider-host/routes/common/task_views.h"
#include "support/digest.h"
#include "support/time.h"

namespace qor::host {

namespace oc = orchestrator;

namespace {

DispatchOutcome respond(Value reply) { return DispatchOutcome{DispatchOutcome::Response{std::move(reply)}}; }

// Takes category before key, while build_error_response takes key before category. All are string
// views, so a swapped pair would compile without complaint.
DispatchOutcome failure(const RequestIds& ids, std::string_view code, std::string_view category,
                        std::string_view key) {
  return respond(build_error_response(ids.request_id, ids.correlation_id, code, key, category));
}

// The value at a JSON pointer into the payload, or null when absent.
const Value* at_pointer(const Value& payload, std::initializer_list<std::string_view> path) {
  // Walks one object member per path entry: {"params", "taskId"} reads payload.params.taskId. A
  // value on the way that is not an object ends the walk with null, just like a missing key. The
  // result points into `payload` and is valid only as long as that is.
  const Value* v = &payload;
  for (auto key : path) {
    if (!v->is_object()) return nullptr;
    auto it = v->find(key);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v;
}

// Absent, not a string and empty all give the same empty text. A handler that must refuse such
// input has to use at_pointer and test for itself, as task_start_demo does.
std::string string_at(const Value& payload, std::initializer_list<std::string_view> path) {
  const Value* v = at_pointer(payload, path);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The highest event id in the task store serves as the revision, so it moves when an event is
// added and needs no counter of its own.
oc::TaskStoreResult<std::uint64_t> application_revision(const ProviderHostState& state) {
  return oc::task_store_max_event_id(*state.task_store);
}

DispatchOutcome task_get(const ProviderHostState& state, const RequestIds& ids, const Value& payload) {
  const std::string task_id = string_at(payload, {"params", "taskId"});
  auto task = oc::task_store_get_task(*state.task_store, task_id);
  // Two layers are checked: a failed result means the store could not answer, while a good result
  // with an empty optional means there is no such task. The second must be ruled out before the
  // double dereference below.
  if (!task) return generic_store_failure_reply(ids, task.error());
  if (!*task) return failure(ids, "qor.task.not_found", "validation", "errors.task.notFound");
  return respond(build_ok_response(ids.request_id, build_task_snapshot_json(state, **task)));
}

// The reply is written as text: the list is polled far more often than a task
// changes, and while the store hands back the same listing its value text is
// reused as it is.
DispatchOutcome task_list(const ProviderHostState& state, const RequestIds& ids) {
  auto listing = oc::task_store_list_tasks_shared(*state.task_store);
  if (!listing) return generic_store_failure_reply(ids, listing.error());
  std::string head = R"({"contractVersion":")";
  head.append(CONTRACT_VERSION);
  head.append(R"(","requestId":)");
  // The request id is written through the JSON writer, which quotes and escapes it; pasted in raw,
  // a quote inside it would break the reply.
  support::json::write_string(ids.request_id, head);
  head.append(R"(,"ok":true,"value":)");
  std::shared_ptr<const std::string> rest;
  {
    // The lock is held while the text is built, so requests arriving together do not each build
    // it. `rest` takes its own shared pointer before the lock ends, so the reply stays valid even
    // if another request then replaces the cached text.
    auto cache = state.task_list_text->lock();
    // Compares which listing object it is, not its contents. The cache keeps its listing alive, so
    // a new listing cannot turn up at the same address and be mistaken for the old one.
    if (!cache->text || cache->listing != *listing) {
      std::string text = R"({"contractVersion":"0.1","revision":)";
      // Taken from the listing itself and not from a fresh query, so the revision and the tasks
      // belong to the same state.
      text.append(std::to_string((*listing)->max_event_id));
      text.append(R"(,"tasks":[)");
      bool first = true;
      for (const auto& t : (*listing)->tasks) {
        if (!first) text.push_back(',');
        first = false;
        append_task_snapshot_text(state, t, text);
      }
      text.append("]}}");  // the list, the value, the payload
      // Text and listing are replaced together under the lock; updating just one would pair a
      // listing with another one's text.
      cache->text = std::make_shared<const std::string>(std::move(text));
      cache->listing = *listing;
    }
    rest = cache->text;
  }
  // Neither part is valid JSON alone. With revision 7 and tasks A and B, `rest` is
  // {"contractVersion":"0.1","revision":7,"tasks":[A,B]}} and its last brace closes the one opened
  // in `head`, so the two must be sent in this order.
  return DispatchOutcome{DispatchOutcome::TextResponse{std::move(head), std::move(rest)}};
}

// Starts a demonstration task once per command id. The task id is derived from the command id, so
// a repeat first finds the existing task, and the idempotent accept covers a repeat that gets past
// that lookup.
DispatchOutcome task_start_demo(const ProviderHostState& state, const RequestIds& ids, const Value& payload) {
  const Value* command = at_pointer(payload, {"commandId"});
  if (!command || !command->is_string() || command->get_ref<const std::string&>().empty()) {
    return failure(ids, "qor.demo.invalid_command", "validation", "errors.demo.invalidCommand");
  }
  const std::string& command_id = command->get_ref<const std::string&>();
  const std::string task_id = demo_task_id(command_id);
  auto with_task = [](Value snapshot) {
    Value v = Value::object();
    v["contractVersion"] = "0.1";
    v["task"] = std::move(snapshot);
    return v;
  };
  // The reply shows the task as it is now, not as it was when it was started, and no event is
  // published. A failed lookup is not answered here; control goes on to the accept call, whose own
  // error is reported.
  if (auto existing = oc::task_store_get_task(*state.task_store, task_id); existing && *existing) {
    return respond(build_ok_response(ids.request_id, with_task(build_task_snapshot_json(state, **existing))));
  }
  Value fingerprint_source = Value::object();
  fingerprint_source["kind"] = "task.startDemo";
  fingerprint_source["commandId"] = command_id;
  Value receipt = Value::object();
  receipt["demo"] = true;
  const oc::NewTask task{task_id, ids.correlation_id, support::utc_now_text_millis()};
  // Raised before the accept, so the flag is already up when the task appears in the store. It is
  // not lowered here if the accept fails or turns out to be a replay.
  state.demo_steps_pending->store(true);
  auto accepted = oc::task_store_accept_idempotent_command(*state.task_store, "task.startDemo", command_id,
                                                           support::json::digest_json_value(fingerprint_source),
                                                           task, receipt);
  if (!accepted) return generic_store_failure_reply(ids, accepted.error());
  // A replay returns the response the store hands back, without a new snapshot and without an
  // event, since nothing new was inserted.
  if (auto* replayed = std::get_if<oc::CommandAcceptance::Replayed>(&accepted->value)) {
    return respond(build_ok_response(ids.request_id, replayed->response));
  }
  auto& inserted = std::get<oc::CommandAcceptance::Inserted>(accepted->value);
  // The same id goes into the outcome and into the event message, so both name one event.
  const std::string event_id = task_event_id(inserted.event);
  return DispatchOutcome{DispatchOutcome::ResponseAndEvent{
      event_id, build_task_event_message(event_id, inserted.event),
      build_ok_response(ids.request_id, with_task(build_task_snapshot_json(state, inserted.task)))}};
}

Value cancellation_result_json(const oc::StoredCancellationResult& r) {
  Value v = Value::object();
  v["taskId"] = r.task_id;
  v["revision"] = r.revision;
  v["state"] = std::string(oc::task_state_word(r.state));
  v["outcome"] = std::string(oc::cancellation_outcome_word(r.outcome));
  return v;
}

// Records the cancellation in the store first and only then signals the running work, so nothing
// is stopped for a request the store rejected.
DispatchOutcome task_request_cancellation(const ProviderHostState& state, const RequestIds& ids,
                                          const Value& payload) {
  const std::string command_id = string_at(payload, {"commandId"});
  const std::string task_id = string_at(payload, {"params", "taskId"});
  // Stays empty unless the request gives a whole number that is not negative: 5 gives 5, while -1,
  // 2.5 and "5" count as not given. The sign is tested before the cast, which would otherwise turn
  // -1 into a huge revision.
  std::optional<std::uint64_t> observed;
  if (const Value* r = at_pointer(payload, {"params", "observedRevision"})) {
    if (r->is_number_unsigned()) observed = r->get<std::uint64_t>();
    else if (r->is_number_integer() && r->get<std::int64_t>() >= 0) observed = static_cast<std::uint64_t>(r->get<std::int64_t>());
  }
  // The digest covers the method and the task id but not observedRevision, so two requests that
  // differ only in that number have the same digest.
  Value fingerprint_source = Value::object();
  fingerprint_source["method"] = string_at(payload, {"method"});
  fingerprint_source["taskId"] = task_id;
  state.demo_steps_pending->store(true);  // a running demonstration task may now stop
  auto result = oc::task_store_request_cancellation(*state.task_store, command_id,
                                                    support::json::digest_json_value(fingerprint_source), task_id,
                                                    observed, support::utc_now_text_millis());
  if (!result) return generic_store_failure_reply(ids, result.error());
  // A replay returns before the signals below, so library work, production runs and download
  // intents are not touched again.
  if (auto* replayed = std::get_if<oc::CancellationCommandResult::Replayed>(&result->value)) {
    return respond(build_ok_response(ids.request_id, cancellation_result_json(replayed->result)));
  }
  auto& recorded = std::get<oc::CancellationCommandResult::Recorded>(result->value);
  // Tell the running work, whatever the outcome word: a terminal task may
  // still have a material run or a download to stop.
  if (state.library) state.library->cancel_library_download_task(task_id);
  // The service is optional. The lock is kept from the lookup until the flag is set, so the entry
  // found cannot be removed in between by other holders of this lock.
  if (state.production) {
    auto running = state.production->running.lock();
    if (auto it = running->find(task_id); it != running->end()) set_cancel_flag(it->second);
  }
  if (task_id.size() >= 3 && task_id.starts_with("dl-") && state.download_intents) {
    // The intent is recorded under the correlation id, which the request's params do not supply
    // here, so it is read from the stored task. If that read fails or finds nothing, the intent is
    // skipped and the reply still reports the recorded cancellation.
    if (auto row = oc::task_store_get_task(*state.task_store, task_id); row && *row) {
      state.download_intents->record_download_intent((*row)->correlation_id, "abandon");
    }
  }
  Value reply = build_ok_response(ids.request_id, cancellation_result_json(recorded.result));
  // The store may record a result without producing an event. Then a plain reply is sent, because
  // there is nothing to publish and the dereference below would not be valid.
  if (!recorded.event) return respond(std::move(reply));
  const std::string event_id = task_event_id(*recorded.event);
  return DispatchOutcome{DispatchOutcome::ResponseAndEvent{
      event_id, build_task_event_message(event_id, *recorded.event), std::move(reply)}};
}

DispatchOutcome environment_snapshot(const ProviderHostState& state, const RequestIds& ids) {
  auto revision = application_revision(state);
  if (!revision) return generic_store_failure_reply(ids, revision.error());
  // Without the environment service (always so in the wyk provider) the
  // snapshot holds no items.
  EnvironmentService::Snapshot snapshot{Value::array(), ""};
  // The service gives its own capture time along with the items; without it the current time is
  // used, so capturedAt is filled in either way.
  if (state.environment) snapshot = state.environment->capture_environment_snapshot();
  else snapshot.captured_at = support::utc_now_text_millis();
  Value value = Value::object();
  value["contractVersion"] = "0.1";
  value["revision"] = *revision;
  value["capturedAt"] = snapshot.captured_at;
  value["items"] = std::move(snapshot.items);
  return respond(build_ok_response(ids.request_id, std::move(value)));
}

DispatchOutcome application_snapshot(const ProviderHostState& state, const RequestIds& ids) {
  auto revision = application_revision(state);
  if (!revision) return generic_store_failure_reply(ids, revision.error());
  Value capabilities = Value::object();
  // Fixed at 0 and separate from the outer revision, which follows the task events.
  capabilities["revision"] = 0;
  capabilities["operations"] = capabilities_snapshot(state);
  Value value = Value::object();
  value["contractVersion"] = "0.1";
  value["revision"] = *revision;
  value["capabilities"] = std::move(capabilities);
  return respond(build_ok_response(ids.request_id, std::move(value)));
}

DispatchOutcome overlay_snapshot(const ProviderHostState& state, const RequestIds& ids, const Value& payload) {
  // This method takes no parameters: absent params or an empty object pass, while {"x":1} is
  // refused.
  if (const Value* params = at_pointer(payload, {"params"}); params && params->is_object() && !params->empty()) {
    return failure(ids, "qor.overlay.invalid_params", "validation", "errors.overlay.invalidParams");
  }
  // Has to come before the production card is built, which reads the plans and records through
  // this pointer.
  if (!state.job_execution) return failure(ids, "qor.overlay.unavailable", "unavailable", "errors.overlay.unavailable");
  auto tasks = collect_overlay_task_cards(*state.task_store);
  if (!tasks) return generic_store_failure_reply(ids, tasks.error());
  auto downloads = collect_overlay_download_progress(*state.task_store);
  if (!downloads) return generic_store_failure_reply(ids, downloads.error());
  auto card = build_overlay_production_card(state.job_execution->plans, state.job_execution->records);
  // Unlike the two collections above, this failure gets a fixed overlay code, and its cause does
  // not reach the reply.
  if (!card) return failure(ids, "qor.overlay.store_failed", "internal", "errors.overlay.storeFailed");
  Value download_card = Value::object();
  download_card["activeDownloads"] = std::move(*downloads);
  Value value = Value::object();
  value["contractVersion"] = "0.1";
  value["tasks"] = std::move(*tasks);
  value["productionCard"] = std::move(*card);
  value["downloadCard"] = std::move(download_card);
  return respond(build_ok_response(ids.request_id, std::move(value)));
}

DispatchOutcome verify_editor(const ProviderHostState& state, const RequestIds& ids, const Value& payload) {
  const Value* params = at_pointer(payload, {"params"});
  const Value* path = params ? at_pointer(*params, {"path"}) : nullptr;
  // Accepts exactly one member, a path that is not empty: {"path":"/x"} passes and
  // {"path":"/x","y":1} does not. The order of the tests matters, since the null checks must come
  // before the pointers are used.
  if (!params || !params->is_object() || params->size() != 1 || !path || !path->is_string() ||
      path->get_ref<const std::string&>().empty()) {
    return failure(ids, "qor.environment.invalid_params", "validation", "errors.environment.invalidParams");
  }
  // A verifier set in the state takes precedence over the default one. Binding to a const
  // reference works whether the expression names an existing object or yields a temporary, whose
  // life is then extended to the end of the function.
  const auto& verifier = state.editor_verifier ? state.editor_verifier : default_editor_verifier();
  return respond(build_ok_response(ids.request_id,
                                   editor_verification_json(verifier->verify(path->get<std::string>()))));
}

}  // namespace

// The same command id gives the same task id, which is what lets a repeated start find its task.
// The id is "demo-" plus the first 12 of the 64 hex digits, 17 characters in all.
std::string demo_task_id(std::string_view command_id) {
  return "demo-" + support::sha256_hex(command_id).substr(0, 12);
}

DispatchOutcome generic_store_failure_reply(const RequestIds& ids, const oc::TaskStoreError& error) {
  return respond(build_error_response(ids.request_id, ids.correlation_id, map_task_store_error(error)));
}

// Names are matched exactly, and an unknown one still gets an error reply. The task list and the
// application and environment snapshots are not passed the payload, so parameters sent with them
// have no effect.
DispatchOutcome handle_generic_request(const ProviderHostState& state, std::string_view method,
                                       const RequestIds& ids, const Value& payload) {
  if (method == "task.get") return task_get(state, ids, payload);
  if (method == "task.list") return task_list(state, ids);
  if (method == "task.startDemo") return task_start_demo(state, ids, payload);
  if (method == "task.requestCancellation") return task_request_cancellation(state, ids, payload);
  if (method == "overlay.getSnapshot") return overlay_snapshot(state, ids, payload);
  if (method == "application.getSnapshot") return application_snapshot(state, ids);
  if (method == "environment.getSnapshot") return environment_snapshot(state, ids);
  if (method == "environment.verifyEditor") return verify_editor(state, ids, payload);
  // Both release methods share one handler, which is given the method name so it can tell them
  // apart.
  if (method == "release.openForHandoff" || method == "release.openForInspection") return handle_release_handoff(state, method, ids, payload);
  return failure(ids, "qor.provider.unknown_method", "validation", "errors.provider.unknownMethod");
}

}  // namespace qor::host
