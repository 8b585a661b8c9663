/*
 * Turns stored tasks and task events into the JSON the host sends, each in two forms: a value, and
 * text appended straight to an output string. The text writers spell out keys, commas and braces
 * by hand in the order the value builders assign them. A member added, dropped or moved in one
 * form must change the same way in its twin, or the bytes no longer match.
 */
#include "provider-host/routes/common/task_views.h"

#include "support/codec/codec.h"

namespace qor::host {

namespace oc = orchestrator;
using support::json::Value;

std::string task_event_id(const oc::TaskEvent& event) {
  // Task "t1" at revision 4 gives "sqlite-t1-4". Nothing else enters the id, so building it again
  // for the same event gives the same text.
  return "sqlite-" + event.task_id + "-" + std::to_string(event.revision);
}

namespace {

std::string_view event_kind_wire_word(oc::TaskEventKind kind) {
  switch (kind) {
    case oc::TaskEventKind::accepted: return "task.accepted";
    case oc::TaskEventKind::state_changed: return "task.stateChanged";
    case oc::TaskEventKind::progress: return "task.progressed";
    case oc::TaskEventKind::cancel_requested: return "task.cancellationRequested";
    case oc::TaskEventKind::completed: return "task.completed";
    case oc::TaskEventKind::persistence_failed: return "task.persistenceFailed";
  }
  // Reached only by a kind without a case above. With no default label, a compiler can warn when a
  // new enumerator is not handled.
  return "task.accepted";
}

// Appends `head` (the text before a member's value: comma or brace, key,
// colon) and `value` as a JSON string.
void append_string_member(std::string& out, std::string_view head, std::string_view value) {
  // The head goes out unescaped, so it must already be valid JSON text; only the value passes
  // through the string writer.
  out.append(head);
  support::json::write_string(value, out);
}

bool is_succeeded(oc::TaskState s) {
  return s == oc::TaskState::succeeded || s == oc::TaskState::succeeded_with_warnings;
}

}  // namespace

Value build_task_snapshot_json(const ProviderHostState& state, const oc::StoredTask& task) {
  Value v = Value::object();
  v["contractVersion"] = "0.1";
  v["taskId"] = task.task_id;
  v["revision"] = task.revision;
  v["correlationId"] = task.correlation_id;
  v["state"] = std::string(oc::task_state_word(task.state));
  v["cancellationRequested"] = task.cancel_requested;
  // The disposition comes from the host's state, not from the stored row, so the same row can read
  // differently once the set changes.
  const bool inspect = state.inspect_required_tasks.contains(task.task_id);
  v["recoveryDisposition"] = inspect ? "inspect_required" : "none";
  v["updatedAt"] = task.updated_at;
  if (task.error) v["error"] = codec::encode(*task.error);
  // The pointer-like test must come before is_null(). A cancelled task that still holds a result
  // shows none.
  if (is_succeeded(task.state) && task.result && !task.result->is_null()) v["result"] = *task.result;
  return v;
}

void append_task_snapshot_text(const ProviderHostState& state, const oc::StoredTask& task, std::string& out) {
  namespace json = support::json;
  append_string_member(out, R"({"contractVersion":"0.1","taskId":)", task.task_id);
  out.append(R"(,"revision":)");
  out.append(std::to_string(task.revision));
  append_string_member(out, R"(,"correlationId":)", task.correlation_id);
  append_string_member(out, R"(,"state":)", oc::task_state_word(task.state));
  out.append(task.cancel_requested ? R"(,"cancellationRequested":true)" : R"(,"cancellationRequested":false)");
  out.append(state.inspect_required_tasks.contains(task.task_id) ? R"(,"recoveryDisposition":"inspect_required")"
                                                                 : R"(,"recoveryDisposition":"none")");
  append_string_member(out, R"(,"updatedAt":)", task.updated_at);
  // Each optional member brings its own leading comma, so leaving out either or both still gives a
  // well-formed object.
  if (task.error) {
    out.append(R"(,"error":)");
    json::write_compact(codec::encode(*task.error), out);
  }
  if (is_succeeded(task.state) && task.result && !task.result->is_null()) {
    out.append(R"(,"result":)");
    json::write_compact(*task.result, out);
  }
  out.push_back('}');
}

Value build_task_event_message(const std::string& event_id, const oc::TaskEvent& event) {
  Value v = Value::object();
  v["contractVersion"] = "0.1";
  v["eventId"] = event_id;
  v["taskId"] = event.task_id;
  v["revision"] = event.revision;
  v["occurredAt"] = event.occurred_at;
  v["correlationId"] = event.correlation_id;
  v["kind"] = std::string(event_kind_wire_word(event.kind));
  v["state"] = std::string(oc::task_state_word(event.state));
  if (event.payload_text) {
    auto payload = support::json::parse(*event.payload_text);
    // Held text takes precedence over event.payload; text that does not parse becomes a null
    // payload here.
    v["payload"] = payload ? std::move(*payload) : Value();
  } else {
    v["payload"] = event.payload;
  }
  return v;
}

void add_task_event_frame(support::json::FrameBatch& frames, const oc::TaskEvent& event) {
  const std::string id = task_event_id(event);
  // The frame must be begun before its text is written and ended after the closing brace. `out` is
  // used again after the payload, so it must stay the batch's current text throughout.
  frames.begin(id, "event");
  std::string& out = frames.text();
  append_string_member(out, R"({"contractVersion":"0.1","eventId":)", id);
  append_string_member(out, R"(,"taskId":)", event.task_id);
  out.append(R"(,"revision":)");
  out.append(std::to_string(event.revision));
  append_string_member(out, R"(,"occurredAt":)", event.occurred_at);
  append_string_member(out, R"(,"correlationId":)", event.correlation_id);
  append_string_member(out, R"(,"kind":)", event_kind_wire_word(event.kind));
  append_string_member(out, R"(,"state":)", oc::task_state_word(event.state));
  out.append(R"(,"payload":)");
  if (event.payload_text) {
    // The payload goes through the batch instead of `out`, since it can be far larger than the
    // chunk the batch hands over while a frame is built.
    frames.append_text(*event.payload_text);
  } else {
    frames.append(event.payload);
  }
  out.push_back('}');
  frames.end();
}

}  // namespace qor::host
