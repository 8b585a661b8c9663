/*
 * Takes in reported download events, keeps them in the BDL store and mirrors them into transfer
 * tasks, one per download and attempt. Ingest goes event by event: decode, record, then mirror a
 * new event or replay the stored history for a duplicate. Mirroring runs small steps that each
 * read the task row afresh, do nothing when its state does not fit, and push the resulting task
 * event. Retry goes from a task back to its download's history and queues an intent instead of
 * starting a transfer.
 */
#include "provider-host/routes/acquisition/download_routes.h"

#include "acquisition/download_event_record.h"
#include "orchestrator/task_store/task_rows.h"
#include "orchestrator/task_store/task_transitions.h"
#include "provider-host/host/event_forwarding.h"
#include "provider-host/routes/common/route_records.h"

namespace qor::host {

namespace oc = orchestrator;
using bdl::DownloadEventKind;
using oc::TaskState;

namespace {

// Walks nested objects key by key and returns a pointer into `v`, valid only while `v` lives
// unchanged. A missing key or a step through a non-object gives nullptr, but a member holding JSON
// null is still found, so callers check the type as well.
const Value* pointer(const Value& v, std::initializer_list<std::string_view> path) {
  const Value* at = &v;
  for (auto key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

Value optional_number(const std::optional<std::uint64_t>& n) { return n ? Value(*n) : Value(nullptr); }

Value transition_payload(const bdl::DownloadEventV01& e) {
  Value v = Value::object();
  v["receivedBytes"] = optional_number(e.received_bytes);
  v["expectedBytes"] = optional_number(e.expected_bytes);
  return v;
}

// progress_step compares this value with the task's newest event, so equal input must give equal
// output; adding a clock time here would defeat that check.
Value progress_payload(const bdl::DownloadEventV01& e) {
  Value params = Value::object();
  params["operation"] = "download.transfer";
  params["downloadId"] = e.download_id;
  params["attempt"] = e.attempt;
  if (e.received_bytes) params["receivedBytes"] = *e.received_bytes;
  // An expected size of 0 is treated like an unknown one: with 512 bytes received and 0 expected,
  // the payload has completed 512 and neither expectedBytes nor total.
  if (e.expected_bytes && *e.expected_bytes != 0) params["expectedBytes"] = *e.expected_bytes;
  if (e.suggested_file_name) params["fileName"] = *e.suggested_file_name;
  Value v = Value::object();
  v["completed"] = e.received_bytes.value_or(0);
  v["messageKey"] = "tasks.download.transfer";
  v["params"] = std::move(params);
  if (e.expected_bytes && *e.expected_bytes != 0) v["total"] = *e.expected_bytes;
  return v;
}

// The store takes the change first and its event is pushed only on success, so a refused change
// does not reach the runtime events.
oc::TaskStoreResult<void> apply(const ProviderHostState& state, const std::string& task_id, std::uint64_t revision,
                                const std::string& at, const oc::TaskChange& change) {
  auto event = oc::task_store_apply_change(*state.task_store, task_id, revision, at, change);
  if (!event) return std::unexpected(event.error());
  push_runtime_event(state, std::move(*event));
  return {};
}

oc::TaskStoreResult<void> ensure_task(const ProviderHostState& state, const std::string& task_id,
                                      const bdl::DownloadEventV01& e) {
  auto row = oc::task_store_get_task(*state.task_store, task_id);
  if (!row) return std::unexpected(row.error());
  // The outer result tells whether the store could be read, the inner one whether the task exists;
  // an existing task is kept, so a replay inserts nothing.
  if (*row) return {};
  auto inserted = oc::task_store_insert_task(*state.task_store, oc::NewTask{task_id, e.download_id, e.occurred_at});
  if (!inserted) return std::unexpected(inserted.error());
  push_runtime_event(state, std::move(inserted->second));
  return {};
}

// A missing row or a state other than `from` counts as success. That lets mirror_download_event
// call the steps without looking: a task already running passes both queued to preparing and
// preparing to running unchanged.
oc::TaskStoreResult<void> advance_step(const ProviderHostState& state, const std::string& task_id,
                                       const bdl::DownloadEventV01& e, TaskState from, TaskState to) {
  auto row = oc::task_store_get_task(*state.task_store, task_id);
  if (!row) return std::unexpected(row.error());
  if (!*row || (*row)->state != from) return {};
  return apply(state, task_id, (*row)->revision, e.occurred_at,
               oc::TaskChange{oc::TaskChange::StateChanged{transition_payload(e), to}});
}

oc::TaskStoreResult<void> progress_step(const ProviderHostState& state, const std::string& task_id,
                                        const bdl::DownloadEventV01& e) {
  auto row = oc::task_store_get_task(*state.task_store, task_id);
  if (!row) return std::unexpected(row.error());
  // No task is created here, so a progress event that comes before its attempt's started event
  // leaves no trace in the task.
  if (!*row || (*row)->state != TaskState::running) return {};
  Value payload = progress_payload(e);
  auto events = oc::task_store_events_after(*state.task_store, task_id, 0);
  if (!events) return std::unexpected(events.error());
  // Only the newest event is compared: of the payloads 10, 20, 20 the last is dropped, while 10,
  // 20, 10 are all written.
  if (!events->empty() && is_same_progress_event(events->back(), payload)) return {};
  return apply(state, task_id, (*row)->revision, e.occurred_at, oc::TaskChange{oc::TaskChange::Progress{payload}});
}

oc::AppErrorV1 transfer_failure(const bdl::DownloadEventV01& e) {
  const bool policy = e.failure_kind == bdl::DownloadFailureKind::policy;
  return app_error_with_param(
      app_error_new("qor.download.failed", ErrorCategory::external_failure, "errors.download.failed", e.download_id),
      "failureKind", ParamValue(std::string(policy ? "policy" : "unknown")));
}

// Turns a stored row back into the form mirror_download_event takes. A field that mirroring uses
// must be copied here, or a replay would build other payloads than the first run.
bdl::DownloadEventV01 rebuilt_event(const bdl::StoredDownloadEvent& s) {
  bdl::DownloadEventV01 e;
  e.schema_version = "0.1";
  e.download_id = s.download_id;
  e.attempt = s.attempt;
  e.kind = s.kind;
  e.source_url = s.source_url;
  e.initiated_from_page_url = s.initiated_from_page_url;
  e.url_chain = s.url_chain;
  e.suggested_file_name = s.suggested_file_name;
  e.stored_path = s.stored_path;
  e.expected_bytes = s.expected_bytes;
  e.received_bytes = s.received_bytes;
  e.resumable = s.resumable;
  e.failure_kind = s.failure_kind;
  e.occurred_at = s.occurred_at;
  return e;
}

// Errors without a branch here are reported as store_failed, so a new error kind needs its own
// line to be told apart.
std::string store_rejection_code(const bdl::DownloadEventError& error) {
  if (error.is<bdl::DownloadEventError::UnsupportedSchema>()) return "qor.download.unsupported_schema";
  if (error.is<bdl::DownloadEventError::Terminal>()) return "qor.download.already_terminal";
  if (error.is<bdl::DownloadEventError::Illegal>()) return "qor.download.illegal_sequence";
  return "qor.download.store_failed";
}

Value rejected(std::size_t index, std::string code, std::string reason) {
  Value v = Value::object();
  v["index"] = index;
  v["code"] = std::move(code);
  v["reason"] = std::move(reason);
  return v;
}

// A duplicate fact replays the download's history into its transfer tasks,
// so a mirroring that failed before is made good.
std::optional<Value> replay_history(const ProviderHostState& state, std::size_t index, const std::string& download_id) {
  auto history = bdl::load_download_history(*state.bdl_store, download_id);
  if (!history) return rejected(index, "qor.download.store_failed", "delivery_history_unavailable");
  // Points into `history`, which must stay unchanged until the second loop ends, because that loop
  // recognises the chosen row by its address.
  const bdl::StoredDownloadEvent* last_progress = nullptr;
  for (const auto& s : *history) {
    if (s.kind == DownloadEventKind::progress) last_progress = &s;
  }
  for (const auto& s : *history) {
    // Started, progress 10, progress 50, completed is replayed as started, progress 50, completed.
    // Older progress would be appended again to a running task, since progress_step looks only at
    // the newest event.
    if (s.kind == DownloadEventKind::progress && &s != last_progress) continue;
    if (!mirror_download_event(state, rebuilt_event(s))) {
      return rejected(index, "qor.download.store_failed", "task_journal_unavailable");
    }
  }
  return std::nullopt;
}

Value ingest(const ProviderHostState& state, const Value& request, const RequestIds& ids) {
  const Value* schema = pointer(request, {"params", "schemaVersion"});
  if (!schema || !schema->is_string() || schema->get_ref<const std::string&>() != "0.1") {
    return build_error_response(ids.request_id, ids.correlation_id, "qor.download.unsupported_schema",
                                "errors.download.unsupportedSchema", "validation");
  }
  // Rejections are collected per event and the loop goes on, so one bad event does not hold up the
  // next. A missing or non-array `events` gives a successful reply with zero counts.
  std::uint64_t folded = 0;
  std::uint64_t duplicates = 0;
  Value rejections = Value::array();
  const Value* events = pointer(request, {"params", "events"});
  if (events && events->is_array()) {
    for (std::size_t i = 0; i < events->size(); ++i) {
      auto event = acquisition::decode_download_event((*events)[i]);
      if (!event) {
        rejections.push_back(rejected(i, "qor.download.invalid_event", event.error().message));
        continue;
      }
      auto outcome = bdl::record_download_event(*state.bdl_store, *event);
      if (!outcome) {
        rejections.push_back(rejected(i, store_rejection_code(outcome.error()), outcome.error().message()));
        continue;
      }
      if (outcome->kind == bdl::DownloadEventOutcome::Kind::recorded) {
        // Counted before mirroring, because the event is already in the BDL store. If the task
        // update then fails, the same index is both folded and rejected; sending the event again
        // takes the duplicate branch, which repeats the mirroring.
        ++folded;
        if (auto r = mirror_download_event(state, *event); !r) {
          rejections.push_back(rejected(i, "qor.download.store_failed", r.error().message()));
        }
      } else {
        ++duplicates;
        if (auto r = replay_history(state, i, event->download_id)) rejections.push_back(std::move(*r));
      }
    }
  }
  Value reply = Value::object();
  reply["contractVersion"] = "0.1";
  reply["folded"] = folded;
  reply["duplicates"] = duplicates;
  reply["rejected"] = std::move(rejections);
  return build_ok_response(ids.request_id, std::move(reply));
}

Value retry(const ProviderHostState& state, const Value& request, const RequestIds& ids) {
  const Value* id = pointer(request, {"params", "taskId"});
  const std::string task_id = id && id->is_string() ? id->get<std::string>() : std::string();
  const auto store_failed = [&] {
    return build_error_response(ids.request_id, ids.correlation_id, "qor.download.store_failed",
                                "errors.download.storeFailed", "internal");
  };
  const auto not_retryable = [&] {
    return build_error_response(ids.request_id, ids.correlation_id, "qor.download.not_retryable",
                                "errors.download.notRetryable", "conflict");
  };
  auto row = oc::task_store_get_task(*state.task_store, task_id);
  if (!row) return store_failed();
  if (!*row) {
    return build_error_response(ids.request_id, ids.correlation_id, "qor.task.not_found", "errors.task.notFound",
                                "validation");
  }
  // The row's correlation id serves as the download id, so the decision rests on the download's
  // whole history and not only on this task's attempt.
  const std::string download_id = (*row)->correlation_id;
  auto history = bdl::load_download_history(*state.bdl_store, download_id);
  if (!history) return store_failed();
  auto fold = bdl::validate_download_history(download_id, *history);
  // An empty history must be turned away here, because back() below needs at least one row.
  if (!fold || history->empty()) return not_retryable();
  const auto last = history->back().kind;
  std::string decision;
  // Attempts 1 and 2 may go on, attempt 3 may not. An attempt 2 that was interrupted gives resume
  // when its last event is resumable and otherwise retry; one that failed gives retry. Other last
  // events, such as completed or cancelled, are not retryable.
  if (last == DownloadEventKind::interrupted && fold->attempt < 3) {
    decision = history->back().resumable ? "resume" : "retry";
  } else if (last == DownloadEventKind::failed && fold->attempt < 3) {
    decision = "retry";
  } else {
    return not_retryable();
  }
  const auto seq = state.download_intents->record_download_intent(download_id, decision);
  Value reply = Value::object();
  reply["contractVersion"] = "0.1";
  reply["taskId"] = task_id;
  reply["decision"] = decision;
  reply["intentSeq"] = seq;
  return build_ok_response(ids.request_id, std::move(reply));
}

}  // namespace

// Built from the event's own fields alone, so a replay finds the task it made before: download
// abc, attempt 2, gives dl-abc-a2.
std::string transfer_task_id(std::string_view download_id, std::uint32_t attempt) {
  return "dl-" + std::string(download_id) + "-a" + std::to_string(attempt);
}

// A missing or already terminal task counts as success, so the first final state wins and a later
// event for the same attempt does not replace it.
oc::TaskStoreResult<void> finish_transfer_task(const ProviderHostState& state, const std::string& task_id,
                                               const std::string& occurred_at, TaskState final_state,
                                               std::optional<oc::AppErrorV1> error) {
  auto row = oc::task_store_get_task(*state.task_store, task_id);
  if (!row) return std::unexpected(row.error());
  if (!*row || oc::task_state_is_terminal((*row)->state)) return {};
  return apply(state, task_id, (*row)->revision, occurred_at,
               oc::TaskChange{oc::TaskChange::Completed{std::move(error), std::nullopt, final_state}});
}

// The order of steps matters: the task must exist before it moves, run before it accepts progress,
// and take its last progress before it ends. A completed event for an unseen attempt therefore
// creates the task, brings it to running, writes the byte counts and ends it as succeeded. The
// first error stops the sequence, and mirroring the event again picks up there, because steps
// already done are skipped.
oc::TaskStoreResult<void> mirror_download_event(const ProviderHostState& state, const bdl::DownloadEventV01& e) {
  const std::string task_id = transfer_task_id(e.download_id, e.attempt);
  switch (e.kind) {
    case DownloadEventKind::progress:
      return progress_step(state, task_id, e);
    case DownloadEventKind::interrupted:
      // The task keeps its state; retry learns of the interruption from the BDL history instead.
      return {};
    case DownloadEventKind::cancelled:
      if (auto r = ensure_task(state, task_id, e); !r) return r;
      return finish_transfer_task(state, task_id, e.occurred_at, TaskState::cancelled, std::nullopt);
    case DownloadEventKind::started:
    case DownloadEventKind::completed:
    case DownloadEventKind::failed:
      break;
  }
  if (auto r = ensure_task(state, task_id, e); !r) return r;
  if (auto r = advance_step(state, task_id, e, TaskState::queued, TaskState::preparing); !r) return r;
  if (auto r = advance_step(state, task_id, e, TaskState::preparing, TaskState::running); !r) return r;
  if (e.kind == DownloadEventKind::failed) {
    return finish_transfer_task(state, task_id, e.occurred_at, TaskState::failed, transfer_failure(e));
  }
  if (auto r = progress_step(state, task_id, e); !r) return r;
  if (e.kind == DownloadEventKind::completed) {
    return finish_transfer_task(state, task_id, e.occurred_at, TaskState::succeeded, std::nullopt);
  }
  return {};
}

Value handle_download_event_routes(const ProviderHostState& state, std::string_view method, const Value& request,
                                   const RequestIds& ids) {
  if (!state.download_intents || !state.bdl_store) {
    return build_error_response(ids.request_id, ids.correlation_id, "qor.download.unavailable",
                                "errors.download.unavailable", "unavailable");
  }
  if (method == "download.ingest") return ingest(state, request, ids);
  if (method == "download.retry") return retry(state, request, ids);
  return build_error_response(ids.request_id, ids.correlation_id, "qor.provider.unknown_method",
                              "errors.provider.unknownMethod", "validation");
}

}  // namespace qor::host
