/*
 * Runs the idempotent commands against the task store's SQLite database and reads their receipts
 * back. The two writing commands share one path: lock the store, begin a transaction, look for a
 * receipt under the kind and key, and only when there is none write the effect, then the receipt,
 * then commit. A return before the commit leaves the transaction uncommitted. The two read
 * functions take the lock but open no transaction of their own. The codec record at the end fixes
 * the JSON form in which cancellation results are stored and replayed.
 */
#include "orchestrator/task_store/command_idempotency.h"

#include "orchestrator/task_store/store_values.h"
#include "support/sqlite/rows.h"

namespace qor::orchestrator {

namespace sql = support::sqlite;
using Json = support::json::Value;

namespace {

struct StoredReceipt {
  std::string fingerprint;
  std::string task_id;
  // Kept as raw text because the two commands read it differently: acceptance parses it as free
  // JSON, cancellation decodes it into a StoredCancellationResult.
  std::string response_json;
};

// The result has three cases that callers must tell apart: an error, an empty optional when no row
// matches, and a filled receipt. So `!existing` means the lookup failed, while `!*existing` means
// the key is still free.
TaskStoreResult<std::optional<StoredReceipt>> find_receipt(sql::Database& db, std::string_view kind,
                                                           std::string_view key) {
  auto st = prepare_bound(db,
                          "SELECT request_fingerprint, task_id, response_json FROM command_idempotency "
                          "WHERE command_kind = ?1 AND idempotency_key = ?2",
                          kind, key);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(db_error(row.error()));
  if (!*row) return std::optional<StoredReceipt>();
  auto fingerprint = st->get_text(0);
  if (!fingerprint) return std::unexpected(db_error(fingerprint.error()));
  auto task_id = st->get_text(1);
  if (!task_id) return std::unexpected(db_error(task_id.error()));
  auto response = st->get_text(2);
  if (!response) return std::unexpected(db_error(response.error()));
  // The strings are moved into the receipt, so it stays usable after the statement `st` is gone.
  return StoredReceipt{std::move(*fingerprint), std::move(*task_id), std::move(*response)};
}

// A plain INSERT with no clause for replacing a row, so callers look the key up first, inside the
// same transaction. The statement runs before this returns, which lets callers pass views of
// temporary strings.
TaskStoreResult<void> insert_receipt(sql::Database& db, std::string_view kind, std::string_view key,
                                     std::string_view fingerprint, std::string_view task_id,
                                     std::string_view response_json, std::string_view created_at) {
  auto st = prepare_bound(db,
                          "INSERT INTO command_idempotency(command_kind, idempotency_key, "
                          "request_fingerprint, task_id, response_json, created_at) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                          kind, key, fingerprint, task_id, response_json, created_at);
  if (!st) return std::unexpected(st.error());
  return run_statement(*st);
}

}  // namespace

std::string_view cancellation_outcome_word(CancellationOutcome outcome) { return codec::word(outcome); }

std::string write_stored_cancellation_result(const StoredCancellationResult& result) {
  return codec::encode_text(result);
}

// Broken syntax and a wrong shape both end up as TaskStoreError::Json carrying the decoder's
// message, so callers handle one kind of error for an unreadable receipt.
TaskStoreResult<StoredCancellationResult> read_stored_cancellation_result(std::string_view text) {
  auto result = codec::decode_text<StoredCancellationResult>(text);
  if (!result) return std::unexpected(TaskStoreError::Json{std::move(result.error().message)});
  return std::move(*result);
}

TaskStoreResult<CommandAcceptance> task_store_accept_idempotent_command(
    SqliteTaskStore& store, std::string_view command_kind, std::string_view idempotency_key,
    std::string_view request_fingerprint, const NewTask& task, const Json& receipt) {
  // Checked before the lock is taken, so a refused call never touches the database.
  if (idempotency_key.empty()) {
    return std::unexpected(TaskStoreError::CorruptValue{"idempotency key", ""});
  }
  // `conn` must outlive both `db`, which refers into it, and `tx`. Locals are destroyed in reverse
  // order, so on every return the transaction ends before the connection is given up.
  auto conn = store.lock();
  sql::Database& db = conn.db();
  auto tx = sql::Transaction::begin(db);
  if (!tx) return std::unexpected(db_error(tx.error()));

  auto existing = find_receipt(db, command_kind, idempotency_key);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    // The fingerprint is compared before the stored response is parsed, so a reused key reports a
    // conflict even if that response is unreadable.
    if ((*existing)->fingerprint != request_fingerprint) {
      return std::unexpected(
          TaskStoreError::IdempotencyConflict{std::string(command_kind), std::string(idempotency_key)});
    }
    auto response = parse_json_column((*existing)->response_json);
    if (!response) return std::unexpected(response.error());
    // The task id comes from the receipt, not from `task`. If k-1 first created t-1 and is
    // repeated with a task named t-2, the caller gets t-1 and no t-2 is created.
    return CommandAcceptance{CommandAcceptance::Replayed{std::move((*existing)->task_id), std::move(*response)}};
  }

  auto row = task_rows::insert_task_row(db, task);
  if (!row) return std::unexpected(row.error());
  // The first event carries revision 1 and state queued. Later events continue from there: a
  // cancellation request on an untouched task writes revision 2.
  auto event =
      task_rows::insert_task_event_row(db, task, 1, TaskEventKind::accepted, TaskState::queued, Json());
  if (!event) return std::unexpected(event.error());
  // The receipt takes its time from the task, so both rows carry the same created_at.
  if (auto r = insert_receipt(db, command_kind, idempotency_key, request_fingerprint, task.task_id,
                              write_json_column(receipt), task.created_at);
      !r) {
    return std::unexpected(r.error());
  }
  // Inserted is returned only once the commit has succeeded, so a caller never hears of a task
  // that was not stored.
  if (auto r = tx->commit(); !r) return std::unexpected(db_error(r.error()));
  return CommandAcceptance{CommandAcceptance::Inserted{std::move(*row), std::move(*event)}};
}

TaskStoreResult<CancellationCommandResult> task_store_request_cancellation(
    SqliteTaskStore& store, std::string_view idempotency_key, std::string_view request_fingerprint,
    std::string_view task_id, std::optional<std::uint64_t> observed_revision, std::string_view now) {
  const bool keeps_receipt = !idempotency_key.empty();
  auto conn = store.lock();
  sql::Database& db = conn.db();
  auto tx = sql::Transaction::begin(db);
  if (!tx) return std::unexpected(db_error(tx.error()));

  // Replay comes before the task is read, so a repeated key gets its first answer even when the
  // task has since moved on or ended.
  if (keeps_receipt) {
    auto existing = find_receipt(db, kCancellationCommandKind, idempotency_key);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) {
      if ((*existing)->fingerprint != request_fingerprint) {
        return std::unexpected(TaskStoreError::IdempotencyConflict{std::string(kCancellationCommandKind),
                                                                   std::string(idempotency_key)});
      }
      auto stored = read_stored_cancellation_result((*existing)->response_json);
      if (!stored) return std::unexpected(stored.error());
      return CancellationCommandResult{CancellationCommandResult::Replayed{std::move(*stored)}};
    }
  }

  auto read = task_rows::read_task_row(db, task_id);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::unexpected(TaskStoreError::UnknownTask{std::string(task_id)});
  // `row` refers into `read`, which must stay alive and unmoved until the receipt is written
  // below.
  const StoredTask& row = **read;

  // Starts as the task was found. The two branches that change nothing only replace the outcome;
  // the requested branch keeps it and raises the revision.
  StoredCancellationResult result{row.task_id, row.revision, row.state, CancellationOutcome::requested};
  std::optional<TaskEvent> event;
  // The terminal test comes first: a task that was asked to cancel and has since ended reports
  // already_terminal, not already_requested.
  if (task_state_is_terminal(row.state)) {
    result.outcome = CancellationOutcome::already_terminal;
  } else if (row.cancel_requested) {
    result.outcome = CancellationOutcome::already_requested;
  } else {
    // Both revisions are converted before the UPDATE is prepared, so one that cannot be bound
    // stops the command with nothing written.
    auto stored_param = revision_param(row.revision);
    if (!stored_param) return std::unexpected(stored_param.error());
    auto new_param = revision_param(row.revision + 1);
    if (!new_param) return std::unexpected(new_param.error());
    auto update = prepare_bound(db,
                                "UPDATE tasks SET cancel_requested = 1, revision = ?1, updated_at = ?2 "
                                "WHERE task_id = ?3 AND revision = ?4 AND cancel_requested = 0",
                                *new_param, now, task_id, *stored_param);
    if (!update) return std::unexpected(update.error());
    if (auto r = run_statement(*update); !r) return std::unexpected(r.error());
    // The WHERE clause repeats the revision and flag just read. If the row no longer matches, no
    // row changes and the command ends in a conflict instead of writing an event for an update
    // that did not happen.
    if (db.changes() != 1) {
      return std::unexpected(TaskStoreError::RevisionConflict{row.task_id, row.revision});
    }
    Json payload = Json::object();
    // The event names the command even when it has no key: an empty key
    // keeps no receipt, but the event's form stays the same.
    payload["commandId"] = std::string(idempotency_key);
    // The observed revision is only recorded, never compared with the task's: a caller that
    // reports 7 for a task at revision 1 still has its request accepted.
    if (observed_revision) payload["observedRevision"] = *observed_revision;
    // The event writer takes a NewTask, so one is built here with `now` in the place of the
    // creation time; no task is created from it.
    const NewTask occurrence{row.task_id, row.correlation_id, std::string(now)};
    auto written = task_rows::insert_task_event_row(db, occurrence, row.revision + 1,
                                                    TaskEventKind::cancel_requested, row.state, payload);
    if (!written) return std::unexpected(written.error());
    event = std::move(*written);
    result.revision = row.revision + 1;
  }

  // Runs for each of the three outcomes, so a command that found nothing to do also replays its
  // own answer later.
  if (keeps_receipt) {
    if (auto r = insert_receipt(db, kCancellationCommandKind, idempotency_key, request_fingerprint, row.task_id,
                                write_stored_cancellation_result(result), now);
        !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = tx->commit(); !r) return std::unexpected(db_error(r.error()));
  return CancellationCommandResult{CancellationCommandResult::Recorded{std::move(result), std::move(event)}};
}

TaskStoreResult<std::vector<IdempotencyReceipt>> task_store_list_idempotency_keys(SqliteTaskStore& store,
                                                                                  std::string_view command_kind) {
  auto conn = store.lock();
  auto st = prepare_bound(conn.db(),
                          "SELECT idempotency_key, request_fingerprint, task_id FROM command_idempotency "
                          "WHERE command_kind = ?1 ORDER BY idempotency_key",
                          command_kind);
  if (!st) return std::unexpected(st.error());
  std::vector<IdempotencyReceipt> receipts;
  // An error while stepping through the rows discards what was collected; the caller gets the full
  // list or an error, never part of it.
  auto done = support::sqlite::visit_rows<std::string, std::string, std::string>(
      *st, db_error, [&](std::string key, std::string fingerprint, std::string task) {
        receipts.push_back({std::move(key), std::move(fingerprint), std::move(task)});
      });
  if (!done) return std::unexpected(done.error());
  return receipts;
}

// One task can have several receipts of a kind, as each cancellation key stores its own. The
// lowest key wins: with c-1, c-2 and c-3 on one task, the response of c-1 is returned.
TaskStoreResult<std::optional<Json>> task_store_find_task_receipt(SqliteTaskStore& store,
                                                                  std::string_view command_kind,
                                                                  std::string_view task_id) {
  auto conn = store.lock();
  auto st = prepare_bound(conn.db(),
                          "SELECT response_json FROM command_idempotency WHERE command_kind = ?1 AND task_id = ?2 "
                          "ORDER BY idempotency_key LIMIT 1",
                          command_kind, task_id);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(db_error(row.error()));
  // No receipt is a success with an empty optional, kept apart from a response that fails to
  // parse.
  if (!*row) return std::optional<Json>();
  auto response = st->get_text(0);
  if (!response) return std::unexpected(db_error(response.error()));
  auto parsed = parse_json_column(*response);
  if (!parsed) return std::unexpected(parsed.error());
  return std::optional<Json>(std::move(*parsed));
}

}  // namespace qor::orchestrator

namespace qor::codec {

using orchestrator::StoredCancellationResult;

// The order here is the order of members in the written JSON and of elements in the array form.
// Receipts already stored are read through the same table, so renaming a key or adding a required
// one would make them unreadable.
const Members<StoredCancellationResult>& Record<StoredCancellationResult>::members() {
  static const auto m = codec::members<StoredCancellationResult>(
      required("taskId", &StoredCancellationResult::task_id),
      required("revision", &StoredCancellationResult::revision, u64),
      required("state", &StoredCancellationResult::state),
      required("outcome", &StoredCancellationResult::outcome));
  return m;
}

}  // namespace qor::codec
