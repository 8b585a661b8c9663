/*
 * Keeps a task as one row saying where it stands now, plus one event row for each revision it
 * reached. A write takes the store's lock, begins a transaction, checks, writes row and events,
 * and commits, so both change together or not at all. Changes are first played out on a copy of
 * the row in memory, and nothing is written until all of them pass. Reads take the same lock and
 * pass through two decoders that refuse unknown words and negative revisions. The connection's
 * commit count tells pollers whether an earlier answer still holds.
 */
#include "orchestrator/task_store/task_rows.h"

#include <array>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "orchestrator/task_store/store_values.h"
#include "support/json/member_text.h"
#include "support/sqlite/rows.h"

namespace qor::orchestrator {

namespace sql = support::sqlite;

namespace {

// A word's position is the numeric value of its TaskEventKind, and both conversions below rely on
// that. Reordering either list alone would give stored events another meaning.
constexpr std::array<std::string_view, 6> kKindWords{"accepted",         "state_changed", "progress",
                                                     "cancel_requested", "completed",     "persistence_failed"};

// decode_task reads these columns by position, so the order here and its indexes 0 to 8 must
// change together. The trailing space lets a WHERE or ORDER BY be appended directly.
constexpr std::string_view kTaskColumns =
    "SELECT task_id, correlation_id, state, revision, cancel_requested, error_json, result_json, "
    "created_at, updated_at FROM tasks ";

// Reads the raw columns first and interprets them afterwards. A column that cannot be read is a
// Database error, while a readable value with no meaning is CorruptValue or Json. One bad column
// fails the whole task; no partly filled task is returned.
TaskStoreResult<StoredTask> decode_task(const sql::Statement& st) {
  auto task_id = st.get_text(0);
  if (!task_id) return std::unexpected(db_error(task_id.error()));
  auto correlation_id = st.get_text(1);
  if (!correlation_id) return std::unexpected(db_error(correlation_id.error()));
  auto state_text = st.get_text(2);
  if (!state_text) return std::unexpected(db_error(state_text.error()));
  auto revision = st.get_int64(3);
  if (!revision) return std::unexpected(db_error(revision.error()));
  auto cancel = st.get_int64(4);
  if (!cancel) return std::unexpected(db_error(cancel.error()));
  auto error_text = st.get_optional_text(5);
  if (!error_text) return std::unexpected(db_error(error_text.error()));
  auto result_text = st.get_optional_text(6);
  if (!result_text) return std::unexpected(db_error(result_text.error()));
  auto created_at = st.get_text(7);
  if (!created_at) return std::unexpected(db_error(created_at.error()));
  auto updated_at = st.get_text(8);
  if (!updated_at) return std::unexpected(db_error(updated_at.error()));

  auto state = task_state_from_word(*state_text);
  if (!state) return std::unexpected(TaskStoreError::CorruptValue{"task state", *state_text});
  auto unsigned_revision = stored_unsigned(*revision, "task revision");
  if (!unsigned_revision) return std::unexpected(unsigned_revision.error());
  std::optional<AppErrorV1> error;
  // A NULL column leaves the error empty, and the result below likewise. A result column holding
  // the JSON text null is different: it gives a present result whose value is null.
  if (*error_text) {
    auto v = decode_error_column(**error_text);
    if (!v) return std::unexpected(v.error());
    error = std::move(*v);
  }
  std::optional<support::json::Value> result;
  if (*result_text) {
    auto v = parse_json_column(**result_text);
    if (!v) return std::unexpected(v.error());
    result = std::move(*v);
  }
  return StoredTask{std::move(*task_id), std::move(*correlation_id), *state, *unsigned_revision,
                    *cancel != 0, std::move(error), std::move(result), std::move(*created_at),
                    std::move(*updated_at)};
}

// Works like decode_task, for the column list in task_store_events_after. The payload is parsed
// into a value here, so payload_text stays unset in events that are read back.
TaskStoreResult<TaskEvent> decode_event(const sql::Statement& st) {
  auto task_id = st.get_text(0);
  if (!task_id) return std::unexpected(db_error(task_id.error()));
  auto revision = st.get_int64(1);
  if (!revision) return std::unexpected(db_error(revision.error()));
  auto kind_text = st.get_text(2);
  if (!kind_text) return std::unexpected(db_error(kind_text.error()));
  auto state_text = st.get_text(3);
  if (!state_text) return std::unexpected(db_error(state_text.error()));
  auto occurred_at = st.get_text(4);
  if (!occurred_at) return std::unexpected(db_error(occurred_at.error()));
  auto correlation_id = st.get_text(5);
  if (!correlation_id) return std::unexpected(db_error(correlation_id.error()));
  auto payload_text = st.get_text(6);
  if (!payload_text) return std::unexpected(db_error(payload_text.error()));

  auto unsigned_revision = stored_unsigned(*revision, "event revision");
  if (!unsigned_revision) return std::unexpected(unsigned_revision.error());
  auto kind = task_event_kind_from_word(*kind_text);
  if (!kind) return std::unexpected(TaskStoreError::CorruptValue{"task event kind", *kind_text});
  auto state = task_state_from_word(*state_text);
  if (!state) return std::unexpected(TaskStoreError::CorruptValue{"task state", *state_text});
  auto payload = parse_json_column(*payload_text);
  if (!payload) return std::unexpected(payload.error());
  return TaskEvent{std::move(*task_id), *unsigned_revision, *kind, *state,
                   std::move(*occurred_at), std::move(*correlation_id), std::move(*payload)};
}

// What a permitted change amounts to: the word its event is filed under and the state both the row
// and the event then carry.
struct ChangeEffect {
  TaskEventKind kind;
  TaskState new_state;
};

// Decides the change's event kind and new state, or the refusal.
TaskStoreResult<ChangeEffect> effect_of(const StoredTask& row, const TaskChange& change) {
  if (const auto* c = std::get_if<TaskChange::StateChanged>(&change.value)) {
    // A terminal state is refused here even where the transition itself would be allowed, because
    // finishing a task has to go through Completed, which also records the error or result.
    if (task_state_is_terminal(c->to) || !task_transition_allowed(row.state, c->to)) {
      return std::unexpected(TaskStoreError::InvalidTransition{
          row.task_id, std::string(task_state_word(row.state)), std::string(task_state_word(c->to))});
    }
    return ChangeEffect{TaskEventKind::state_changed, c->to};
  }
  if (std::holds_alternative<TaskChange::Progress>(change.value)) {
    return ChangeEffect{TaskEventKind::progress, row.state};
  }
  if (std::holds_alternative<TaskChange::CancelRequested>(change.value)) {
    // A cancel request raises a flag and leaves the state alone: a running task stays running
    // until a later change moves it.
    return ChangeEffect{TaskEventKind::cancel_requested, row.state};
  }
  // Completed is the alternative left after the three tests above. A new kind of change needs its
  // own branch before this line, or std::get throws.
  const auto& c = std::get<TaskChange::Completed>(change.value);
  // The mirror of the StateChanged rule: a completion must name a terminal state. This is checked
  // before the transition, so a completion to running is a CorruptValue and not an
  // InvalidTransition.
  if (!task_state_is_terminal(c.state)) {
    return std::unexpected(
        TaskStoreError::CorruptValue{"completion state", std::string(task_state_word(c.state))});
  }
  if (!task_transition_allowed(row.state, c.state)) {
    return std::unexpected(TaskStoreError::InvalidTransition{
        row.task_id, std::string(task_state_word(row.state)), std::string(task_state_word(c.state))});
  }
  return ChangeEffect{TaskEventKind::completed, c.state};
}

// The payload of the change's event when the change holds it as a value:
// its own payload, or a completion's result. None for a payload given as
// text (held_text), and for a completion with an error (its event carries
// the error's JSON) or with no result (null).
const support::json::Value* held_payload(const TaskChange& change) {
  return std::visit(
      [](const auto& c) -> const support::json::Value* {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, TaskChange::Completed>) {
          // The pointer leads into the change itself, so it is valid only while the change lives
          // and is not moved from. Text wins over a value when a completion carries both, matching
          // write_changes_in.
          return c.error || !c.result || c.result_text ? nullptr : &*c.result;
        } else if constexpr (std::is_same_v<C, TaskChange::Progress>) {
          return c.payload_text ? nullptr : &c.payload;
        } else {
          return &c.payload;
        }
      },
      change.value);
}

// The payload of the change's event when the change gives it as text: a
// progress report's, or the result of a completion without an error.
const std::optional<std::string>* held_text(const TaskChange& change) {
  if (const auto* p = std::get_if<TaskChange::Progress>(&change.value)) {
    return p->payload_text ? &p->payload_text : nullptr;
  }
  if (const auto* c = std::get_if<TaskChange::Completed>(&change.value)) {
    // An error outranks the result, since the event then carries the error. For any change, at
    // most one of held_text and held_payload returns a pointer.
    return !c->error && c->result_text ? &c->result_text : nullptr;
  }
  return nullptr;
}

constexpr std::string_view kInsertEventHead =
    "INSERT INTO task_events(task_id, revision, kind, state, occurred_at, correlation_id, payload_json) VALUES ";
// Must equal the number of columns named in kInsertEventHead, because the parameter numbers of
// each row are computed from it.
constexpr int kEventColumns = 7;
// Events a batch inserts by one statement. Each run of a statement has a
// cost of its own beside its rows' (the table's check of the kind builds
// its list of words afresh at every run).
constexpr std::size_t kEventsPerInsert = 32;

// The insert of `rows` events, their values bound to ?1, ?2, ... row after row.
std::string insert_events_text(std::size_t rows) {
  // Row r uses the parameters r * 7 + 1 to r * 7 + 7. Two rows give "(?1, ..., ?7), (?8, ...,
  // ?14)", and a full run of 32 rows ends at ?224.
  std::string text(kInsertEventHead);
  for (std::size_t row = 0; row < rows; ++row) {
    text += row ? ", (" : "(";
    for (int column = 1; column <= kEventColumns; ++column) {
      text += column > 1 ? ", ?" : "?";
      text += std::to_string(row * kEventColumns + column);
    }
    text += ")";
  }
  return text;
}

const std::string& insert_one_event_text() {
  // Built at the first call and kept for the life of the program, so the returned reference stays
  // valid. Initialising a local static is thread-safe in C++.
  static const std::string text = insert_events_text(1);
  return text;
}

// Binds the values of the insert's event row `row` (from 0).
TaskStoreResult<void> bind_event(sql::Statement& insert, std::size_t row, const NewTask& occurrence,
                                 std::int64_t revision, TaskEventKind kind, TaskState state,
                                 std::string_view payload_text) {
  // Row 0 starts at ?1, row 1 at ?8 and row 2 at ?15. The arguments follow the column order of
  // kInsertEventHead. occurrence serves as a carrier of the ids and the time: its created_at
  // becomes the event's occurred_at.
  return bind_from(insert, static_cast<int>(row) * kEventColumns + 1, occurrence.task_id, revision,
                   task_event_kind_word(kind), task_state_word(state), occurrence.created_at,
                   occurrence.correlation_id, payload_text);
}

// Runs a bound insert and resets it for its next rows.
TaskStoreResult<void> run_and_reset(sql::Statement& insert) {
  // The reset comes after a failure too, and the result of the run is what the caller gets.
  auto ran = run_statement(insert);
  insert.reset();
  return ran;
}

}  // namespace

TaskStoreResult<AppErrorV1> decode_error_column(std::string_view text) {
  auto error = codec::decode_text<AppErrorV1>(text);
  if (!error) return std::unexpected(TaskStoreError::Json{std::move(error.error().message)});
  return std::move(*error);
}

// Looks up one member whichever way the event holds its payload. For text, only the member's own
// part is parsed, not the whole payload. A missing member and one that does not parse both give
// nullopt.
std::optional<support::json::Value> task_event_payload_member(const TaskEvent& event, std::string_view key) {
  if (event.payload_text) {
    auto text = support::json::written_object_member_text(*event.payload_text, key);
    if (!text) return std::nullopt;
    auto value = support::json::parse(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
  }
  const support::json::Value* member = support::json::member_of(event.payload, key);
  if (!member) return std::nullopt;
  return *member;
}

std::string_view task_event_kind_word(TaskEventKind kind) { return kKindWords[static_cast<std::size_t>(kind)]; }

std::optional<TaskEventKind> task_event_kind_from_word(std::string_view word) {
  // Compares exactly, so "Progress" or "progress " finds nothing. decode_event turns that into a
  // CorruptValue naming the word.
  for (std::size_t i = 0; i < kKindWords.size(); ++i) {
    if (kKindWords[i] == word) return static_cast<TaskEventKind>(i);
  }
  return std::nullopt;
}

namespace task_rows {

// There are three outcomes: an error, an empty optional when no row has the id, or the task. It
// begins no transaction, so a caller that goes on to write must already be in one for the row to
// stay as read.
TaskStoreResult<std::optional<StoredTask>> read_task_row(sql::Database& db, std::string_view task_id) {
  static const std::string query = std::string(kTaskColumns) + "WHERE task_id = ?1";
  auto st = prepare_bound(db, query, task_id);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(db_error(row.error()));
  if (!*row) return std::optional<StoredTask>();
  auto task = decode_task(*st);
  if (!task) return std::unexpected(task.error());
  return std::optional<StoredTask>(std::move(*task));
}

// Starts a task as queued, at revision 1, not cancelled, with ?3 used for both times. The returned
// task is built from the same values and not read back, so the literals in the SQL and in the
// StoredTask below must stay equal.
TaskStoreResult<StoredTask> insert_task_row(sql::Database& db, const NewTask& task) {
  auto st = prepare_bound(db,
                          "INSERT INTO tasks(task_id, correlation_id, state, revision, cancel_requested, "
                          "created_at, updated_at) VALUES (?1, ?2, 'queued', 1, 0, ?3, ?3)",
                          task.task_id, task.correlation_id, task.created_at);
  if (!st) return std::unexpected(st.error());
  if (auto r = run_statement(*st); !r) return std::unexpected(r.error());
  return StoredTask{task.task_id, task.correlation_id, TaskState::queued, 1, false, std::nullopt,
                    std::nullopt, task.created_at, task.created_at};
}

TaskStoreResult<TaskEvent> insert_task_event_row(sql::Database& db, const NewTask& occurrence,
                                                 std::uint64_t revision, TaskEventKind kind, TaskState state,
                                                 const support::json::Value& payload) {
  // Converted before anything is prepared, so a revision above 2^63-1 is refused without touching
  // the database.
  auto revision_value = revision_param(revision);
  if (!revision_value) return std::unexpected(revision_value.error());
  auto insert = db.prepare(insert_one_event_text());
  if (!insert) return std::unexpected(db_error(insert.error()));
  // The payload's text is a temporary that ends with this statement, before the insert runs. That
  // works because binding copies the text.
  if (auto r = bind_event(*insert, 0, occurrence, *revision_value, kind, state, write_json_column(payload)); !r)
    return std::unexpected(r.error());
  if (auto r = run_and_reset(*insert); !r) return std::unexpected(r.error());
  return TaskEvent{occurrence.task_id, revision, kind, state, occurrence.created_at,
                   occurrence.correlation_id, payload};
}

}  // namespace task_rows

TaskStoreResult<std::pair<StoredTask, TaskEvent>> task_store_insert_task(SqliteTaskStore& store,
                                                                         const NewTask& task) {
  auto conn = store.lock();
  sql::Database& db = conn.db();
  // Row and first event share one transaction. A crash or failure between the two inserts would
  // otherwise leave a task at revision 1 without its event, and the number of events would no
  // longer match the revision.
  auto tx = sql::Transaction::begin(db);
  if (!tx) return std::unexpected(db_error(tx.error()));
  auto row = task_rows::insert_task_row(db, task);
  if (!row) return std::unexpected(row.error());
  // The accepted event has revision 1, like the new row, and JSON null as its payload.
  auto event = task_rows::insert_task_event_row(db, task, 1, TaskEventKind::accepted, TaskState::queued,
                                                support::json::Value());
  if (!event) return std::unexpected(event.error());
  // Each return before this point leaves the transaction uncommitted, and an open transaction is
  // rolled back at the latest when conn goes.
  if (auto r = tx->commit(); !r) return std::unexpected(db_error(r.error()));
  return std::pair{std::move(*row), std::move(*event)};
}

namespace {

// One change of a batch as written: its event's kind, state and revision.
// The event's payload is the change's own (held_payload) unless the event
// carries one made here.
struct PlannedEvent {
  // Not the same as the event's own position, since skipped cancel requests write no event. In a
  // batch of a skipped cancel and a progress report, event 0 belongs to change 1.
  std::size_t change = 0;  // its index in the batch
  TaskEventKind kind = TaskEventKind::progress;
  TaskState state = TaskState::queued;
  std::uint64_t revision = 0;
  std::optional<support::json::Value> own_payload;  // a completion's error as JSON, or its null
};

// What a batch wrote: the row's ids and the events, in order.
struct WrittenChanges {
  std::string task_id;
  std::string correlation_id;
  std::vector<PlannedEvent> events;
};

// Writes `changes` inside the caller's transaction, each at the revision the
// one before left, with task_store_apply_change's checks and answers for
// each. The row is read once: every change is checked against it as the
// changes before it leave it (the caller's transaction keeps every other
// writer out), all before anything is written; then the row is updated once,
// to where the last change leaves it, and the events are inserted in order,
// by prepared statements bound afresh for each run (kEventsPerInsert rows a
// run while that many are left).
TaskStoreResult<WrittenChanges> write_changes_in(sql::Database& db, std::string_view task_id,
                                                 std::uint64_t expected_revision, std::string_view now,
                                                 std::span<const TaskChange> changes) {
  auto read = task_rows::read_task_row(db, task_id);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::unexpected(TaskStoreError::UnknownTask{std::string(task_id)});
  // From here on row is a working copy: the loop moves it forward change by change, so that each
  // change is judged by the state its predecessors leave.
  StoredTask& row = **read;

  WrittenChanges written;
  written.events.reserve(changes.size());
  std::int64_t first_param = 0;  // the revision the first written change found
  // An example with a stored revision of 4 and three changes that all count: the events get the
  // revisions 5, 6 and 7, first_param is 4 and last_param is 7.
  std::int64_t last_param = 0;   // the revision the last one left
  std::optional<std::string> error_text;
  std::optional<std::string> result_written;    // a result given as a value, written here
  // A view into either the caller's change or result_written. Both outlive the statements below,
  // so the text is not copied again for the row or the event.
  std::optional<std::string_view> result_text;  // the result's text, however given
  std::optional<std::int64_t> cancel_param;
  std::uint64_t revision = expected_revision;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const TaskChange& change = changes[i];
    const bool is_cancel = std::holds_alternative<TaskChange::CancelRequested>(change.value);
    // Comes before the revision check on purpose of the outcome: a repeated cancel, or one for a
    // finished task, is no error even with an outdated expected revision. It writes nothing and
    // uses up no revision.
    if (is_cancel && (row.cancel_requested || task_state_is_terminal(row.state))) continue;
    // No stored revision exceeds 2^63-1, so a larger expectation is a conflict.
    if (revision != row.revision) {
      return std::unexpected(TaskStoreError::RevisionConflict{std::string(task_id), revision});
    }
    // Tested after the revision, so a caller with an outdated view hears of the conflict first. In
    // a batch this also refuses whatever follows a completion, except a cancel request, which was
    // skipped above. Hence a batch holds at most one completion, and one result_text is enough.
    if (task_state_is_terminal(row.state)) {
      return std::unexpected(TaskStoreError::TerminalTask{std::string(task_id)});
    }
    auto effect = effect_of(row, change);
    if (!effect) return std::unexpected(effect.error());
    // A row at revision 2^63-1 cannot move on: the next number does not fit the column and is
    // refused here, before any write.
    auto new_revision = revision_param(revision + 1);
    if (!new_revision) return std::unexpected(new_revision.error());
    auto expected_param = revision_param(revision);
    if (!expected_param) return std::unexpected(expected_param.error());

    PlannedEvent event{i, effect->kind, effect->new_state, revision + 1, std::nullopt};
    if (const auto* c = std::get_if<TaskChange::Completed>(&change.value)) {
      // The error is needed twice: as text for the row's error_json and as a value for the event's
      // payload.
      if (c->error) {
        error_text = codec::encode_text(*c->error);
        event.own_payload = codec::encode(*c->error);
      }
      // Independent of the error: a completion with both stores its result in the row, while its
      // event still carries the error. The prepared text is preferred, because it saves writing
      // the value out.
      if (c->result_text) {
        result_text = *c->result_text;
      } else if (c->result) {
        result_text = result_written.emplace(write_json_column(*c->result));
      } else if (!c->error) {
        event.own_payload = support::json::Value();
      }
    }
    if (is_cancel) cancel_param = 1;
    // Has to run before the push_back below, since an empty list is what marks the first change
    // that counts.
    if (written.events.empty()) first_param = *expected_param;
    last_param = *new_revision;
    row.revision = revision + 1;
    row.state = effect->new_state;
    row.cancel_requested = row.cancel_requested || is_cancel;
    revision = row.revision;
    written.events.push_back(std::move(event));
  }
  // Only skipped cancels, or an empty batch: no UPDATE, so updated_at stays as it was too.
  if (written.events.empty()) return written;

  // An unset optional is bound as NULL, and COALESCE then keeps the column's old value. A batch of
  // progress reports thus leaves the cancel flag, error and result alone, while state, revision
  // and updated_at are set each time.
  auto update = prepare_bound(
      db,
      "UPDATE tasks SET state = ?1, revision = ?2, cancel_requested = COALESCE(?3, cancel_requested), "
      "error_json = COALESCE(?4, error_json), result_json = COALESCE(?5, result_json), updated_at = ?6 "
      "WHERE task_id = ?7 AND revision = ?8",
      task_state_word(row.state), last_param, cancel_param, error_text, result_text, now, task_id, first_param);
  if (!update) return std::unexpected(update.error());
  if (auto r = run_statement(*update); !r) return std::unexpected(r.error());
  // The WHERE clause names the revision found at the start. If it matched no row, the events must
  // not be inserted, so the batch ends as a conflict and the caller drops the transaction.
  if (db.changes() != 1) {
    return std::unexpected(
        TaskStoreError::RevisionConflict{std::string(task_id), static_cast<std::uint64_t>(first_param)});
  }

  // Takes the ids out of row, which must not be used for them afterwards. now becomes the time of
  // each event in the batch.
  const NewTask occurrence{std::move(row.task_id), std::move(row.correlation_id), std::string(now)};
  // Whole runs of kEventsPerInsert events by one statement, the rest one by one.
  const std::size_t count = written.events.size();
  auto one = db.prepare(insert_one_event_text());
  if (!one) return std::unexpected(db_error(one.error()));
  std::optional<sql::Statement> many;
  // The large statement is prepared only if at least one full run needs it; a typical single
  // change costs just the small one.
  if (count >= kEventsPerInsert) {
    static const std::string many_text = insert_events_text(kEventsPerInsert);
    auto st = db.prepare(many_text);
    if (!st) return std::unexpected(db_error(st.error()));
    many = std::move(*st);
  }
  std::string text;  // one buffer for every event's payload text (a bound text is copied)
  for (std::size_t next = 0; next < count;) {
    // With 70 events this gives two runs of 32 and then six runs of one. Order is kept, so event
    // ids rise with the revisions.
    const std::size_t rows = count - next >= kEventsPerInsert ? kEventsPerInsert : 1;
    // many is set whenever rows is 32: count is then at least 32, which is the condition it was
    // prepared under.
    sql::Statement& insert = rows == 1 ? *one : *many;
    for (std::size_t row = 0; row < rows; ++row) {
      const PlannedEvent& event = written.events[next + row];
      std::string_view payload_text;
      // A completion without a payload of its own has a result and no error, so result_text was
      // set in the loop above and can be dereferenced.
      if (event.kind == TaskEventKind::completed && !event.own_payload) {
        // The result, stored in the row and as the event's payload alike.
        payload_text = *result_text;
      } else if (const auto* given = held_text(changes[event.change])) {
        payload_text = **given;
      } else {
        text.clear();
        // Reached by changes held as values, and by completions that carry an error or null. For
        // the rest held_payload is not null here, because held_text has just returned nothing.
        write_json_column(event.own_payload ? *event.own_payload : *held_payload(changes[event.change]), text);
        payload_text = text;
      }
      // The cast loses nothing, since this revision already passed revision_param in the first
      // loop.
      if (auto r = bind_event(insert, row, occurrence, static_cast<std::int64_t>(event.revision), event.kind,
                              event.state, payload_text);
          !r) {
        return std::unexpected(r.error());
      }
    }
    if (auto r = run_and_reset(insert); !r) return std::unexpected(r.error());
    next += rows;
  }
  written.task_id = occurrence.task_id;
  written.correlation_id = occurrence.correlation_id;
  return written;
}

// The events of `written`, at `now`; `payload_of(i, event)` gives the event
// of the batch's change i its payload (held_payload's or held_text's) when
// the event carries none of its own.
template <class PayloadOf>
std::vector<TaskEvent> events_of(WrittenChanges& written, std::string_view now, PayloadOf payload_of) {
  std::vector<TaskEvent> events;
  events.reserve(written.events.size());
  for (PlannedEvent& e : written.events) {
    TaskEvent& event = events.emplace_back(TaskEvent{written.task_id, e.revision, e.kind, e.state, std::string(now),
                                                     written.correlation_id, support::json::Value(), std::nullopt});
    if (e.own_payload) {
      event.payload = std::move(*e.own_payload);
    } else {
      // Passes the change's index in the batch, not the event's position, so skipped changes do
      // not shift the payloads.
      payload_of(e.change, event);
    }
  }
  return events;
}

}  // namespace

TaskStoreResult<std::optional<TaskEvent>> task_store_apply_change(SqliteTaskStore& store,
                                                                  std::string_view task_id,
                                                                  std::uint64_t expected_revision,
                                                                  std::string_view now,
                                                                  const TaskChange& change) {
  auto conn = store.lock();
  sql::Database& db = conn.db();
  auto tx = sql::Transaction::begin(db);
  if (!tx) return std::unexpected(db_error(tx.error()));
  // A single change is a batch of one, so both entry points share the same checks and answers.
  auto written = write_changes_in(db, task_id, expected_revision, now, std::span(&change, 1));
  if (!written) return std::unexpected(written.error());
  // An empty optional means a cancel request that had nothing to do. The transaction is dropped
  // without a commit, so the commit count does not move and cached listings stay valid.
  if (written->events.empty()) return std::optional<TaskEvent>();
  if (auto r = tx->commit(); !r) return std::unexpected(db_error(r.error()));
  auto events = events_of(*written, now, [&](std::size_t, TaskEvent& event) {
    if (const auto* text = held_text(change)) {
      event.payload_text = *text;
    } else {
      // The change is const here, so its payload is copied into the event. The batch version moves
      // it instead.
      event.payload = *held_payload(change);
    }
  });
  return std::optional<TaskEvent>(std::move(events.front()));
}

TaskStoreResult<std::vector<TaskEvent>> task_store_apply_changes(SqliteTaskStore& store, std::string_view task_id,
                                                                 std::uint64_t expected_revision,
                                                                 std::string_view now,
                                                                 std::span<TaskChange> changes,
                                                                 std::uint64_t* commits_seen) {
  auto conn = store.lock();
  sql::Database& db = conn.db();
  // Must be read before the commit raises the count. It records whether the caller's last read was
  // up to date when this batch took the lock.
  const bool seen_current = commits_seen && *commits_seen == conn.commits();
  auto tx = sql::Transaction::begin(db);
  if (!tx) return std::unexpected(db_error(tx.error()));
  auto written = write_changes_in(db, task_id, expected_revision, now, changes);
  if (!written) return std::unexpected(written.error());
  if (written->events.empty()) return std::vector<TaskEvent>();
  if (auto r = tx->commit(); !r) return std::unexpected(db_error(r.error()));
  // Moves the caller's mark past its own commit only if it was current before. From 10 it goes to
  // 11, and the next poll finds nothing new. A mark at 9 stays, since jumping to 11 would hide the
  // commit that someone else made.
  if (seen_current) *commits_seen = conn.commits();
  // Committed: the changes' payloads move into their events.
  return events_of(*written, now, [&](std::size_t i, TaskEvent& event) {
    // The helpers return pointers to const, but the span's changes are themselves mutable, so
    // casting const away and moving is permitted. The caller's changes are left without their
    // payloads after success, whereas a failed batch returns earlier and leaves them whole.
    if (const auto* text = held_text(changes[i])) {
      event.payload_text = std::move(*const_cast<std::optional<std::string>*>(text));
    } else {
      event.payload = std::move(*const_cast<support::json::Value*>(held_payload(changes[i])));
    }
  });
}

TaskStoreResult<std::optional<StoredTask>> task_store_get_task(SqliteTaskStore& store,
                                                               std::string_view task_id) {
  auto conn = store.lock();
  return task_rows::read_task_row(conn.db(), task_id);
}

TaskStoreResult<TaskReadIfMoved> task_store_get_task_if_moved(SqliteTaskStore& store, std::string_view task_id,
                                                              std::uint64_t& commits_seen) {
  auto conn = store.lock();
  // An equal count means no write to any task since the caller's last read, so the query is
  // skipped. The count covers the whole journal: a commit for another task also leads to a new
  // read.
  if (commits_seen == conn.commits()) return TaskReadIfMoved{};
  auto row = task_rows::read_task_row(conn.db(), task_id);
  if (!row) return std::unexpected(row.error());
  // The mark stays put when the task is missing, so the next call with that mark queries again,
  // unless the count happens to equal it.
  if (*row) commits_seen = conn.commits();
  return TaskReadIfMoved{true, std::move(*row)};
}

namespace {

// Steps `st` to its end, decoding each row as a task.
TaskStoreResult<std::vector<StoredTask>> collect_tasks(sql::Statement& st) {
  std::vector<StoredTask> tasks;
  // The first row that cannot be decoded ends the walk with its error, so a list is either
  // complete or not returned.
  auto done = support::sqlite::visit_rows<>(st, db_error, [&]() -> TaskStoreResult<void> {
    auto task = decode_task(st);
    if (!task) return std::unexpected(task.error());
    tasks.push_back(std::move(*task));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return tasks;
}

TaskStoreResult<std::vector<StoredTask>> read_all_tasks(sql::Database& db) {
  // Tasks created at the same time are ordered by id, which keeps the list stable between reads.
  static const std::string query = std::string(kTaskColumns) + "ORDER BY created_at, task_id";
  auto st = db.prepare(query);
  if (!st) return std::unexpected(db_error(st.error()));
  return collect_tasks(*st);
}

TaskStoreResult<std::uint64_t> read_max_event_id(sql::Database& db) {
  // MAX over an empty table is NULL; COALESCE makes it 0 for a journal without events.
  auto id = db.query_int64("SELECT COALESCE(MAX(event_id), 0) FROM task_events");
  if (!id) return std::unexpected(db_error(id.error()));
  return stored_unsigned(*id, "application revision");
}

}  // namespace

TaskStoreResult<std::vector<StoredTask>> task_store_list_tasks(SqliteTaskStore& store) {
  auto conn = store.lock();
  return read_all_tasks(conn.db());
}

TaskStoreResult<std::shared_ptr<const TaskListing>> task_store_list_tasks_shared(SqliteTaskStore& store) {
  auto conn = store.lock();
  sql::Database& db = conn.db();
  auto& cache = conn.listing_cache();
  // The shell polls the list far more often than tasks change: while the
  // connection, the journal's one writer, committed nothing, the last
  // listing is the answer.
  const std::uint64_t commits = conn.commits();
  // Hands out the same object to each caller. It is const and shared, so a listing still in use
  // survives when the cache is replaced later.
  if (cache.listing && cache.commits == commits) return cache.listing;
  // A deferred BEGIN takes no lock until the first read; the lock's release
  // ends the read transaction as COMMIT would.
  if (auto r = db.exec("BEGIN DEFERRED"); !r) return std::unexpected(db_error(r.error()));
  TaskListing listing;
  // Both reads happen inside one transaction, so max_event_id belongs to the same state of the
  // file as the tasks.
  auto tasks = read_all_tasks(db);
  if (!tasks) return std::unexpected(tasks.error());
  listing.tasks = std::move(*tasks);
  auto id = read_max_event_id(db);
  if (!id) return std::unexpected(id.error());
  listing.max_event_id = *id;
  if (auto r = db.exec("COMMIT"); !r) return std::unexpected(db_error(r.error()));
  // Stored only after every step succeeded, so a failed read leaves the earlier cache entry
  // untouched. Ending a read transaction is not a counted write, and the lock is held throughout,
  // so commits still fits the listing.
  cache.commits = commits;
  cache.listing = std::make_shared<const TaskListing>(std::move(listing));
  return cache.listing;
}

TaskStoreResult<TaskListing> task_store_list_tasks_with_revision(SqliteTaskStore& store) {
  auto listing = task_store_list_tasks_shared(store);
  if (!listing) return std::unexpected(listing.error());
  // Copies the whole listing, so the caller can change its own without touching the cached one.
  return **listing;
}

TaskStoreResult<std::vector<StoredTask>> task_store_list_tasks_to_advance(SqliteTaskStore& store,
                                                                           std::string_view id_prefix) {
  // The ids with the prefix are the key range [prefix, prefix with its last
  // character raised by one).
  std::string past_prefix(id_prefix);
  // For the prefix "task-" the bound becomes "task.", as '.' follows '-' in ASCII. "task-1-0001"
  // falls inside the range and "tasks" does not.
  if (!past_prefix.empty()) ++past_prefix.back();
  // Running tasks are picked only when a cancel was requested; queued and preparing ones are
  // picked either way.
  static const std::string query =
      std::string(kTaskColumns) +
      "WHERE task_id >= ?1 AND task_id < ?2 "
      "AND (state IN ('queued', 'preparing') OR (state = 'running' AND cancel_requested <> 0)) "
      "ORDER BY created_at, task_id";
  auto conn = store.lock();
  auto st = prepare_bound(conn.db(), query, id_prefix, past_prefix);
  if (!st) return std::unexpected(st.error());
  return collect_tasks(*st);
}

TaskStoreResult<std::vector<TaskEvent>> task_store_events_after(SqliteTaskStore& store,
                                                                std::string_view task_id,
                                                                std::uint64_t after_revision) {
  // Checked before the lock is taken, so a number too large for the column is refused without
  // waiting.
  auto after = revision_param(after_revision);
  if (!after) return std::unexpected(after.error());
  auto conn = store.lock();
  // The bound is exclusive. For a task at revision 3, passing 1 returns the events 2 and 3,
  // passing 0 returns all three, and passing 3 returns an empty list. An unknown task gives an
  // empty list too, not UnknownTask.
  auto st = prepare_bound(conn.db(),
                          "SELECT task_id, revision, kind, state, occurred_at, correlation_id, payload_json "
                          "FROM task_events WHERE task_id = ?1 AND revision > ?2 ORDER BY revision",
                          task_id, *after);
  if (!st) return std::unexpected(st.error());
  std::vector<TaskEvent> events;
  auto done = support::sqlite::visit_rows<>(*st, db_error, [&]() -> TaskStoreResult<void> {
    auto event = decode_event(*st);
    if (!event) return std::unexpected(event.error());
    events.push_back(std::move(*event));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return events;
}

TaskStoreResult<std::uint64_t> task_store_max_event_id(SqliteTaskStore& store) {
  // A single query sees one state of the file by itself, so unlike the shared listing it needs no
  // transaction around it.
  auto conn = store.lock();
  return read_max_event_id(conn.db());
}

}  // namespace qor::orchestrator
