/*
 * Runs the task journal's row functions against a SQLite file and checks the rows, events,
 * revisions and refusals that each write leaves. The fixture opens a store for a test, and its
 * task_in helper walks a new task along permitted moves, so a test starts from a known state and
 * revision. Changes then go in one at a time or as a batch, always with the revision the caller
 * expects; a change that takes effect raises the revision by one and adds one event. Some tests
 * compare stored text instead of decoded values, or run SQL on the store's locked connection to
 * plant damage or a failing trigger.
 */
#include "orchestrator/task_store/task_rows.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orchestrator/task_store/task_store_test_util.h"

namespace qor::orchestrator::task_rows_test {
namespace {

using Json = support::json::Value;
using S = TaskState;

// The two times are a second apart, so an updated_at written by a change can be told from the one
// the insert left.
constexpr const char* kCreated = "2024-05-06T07:08:09.000Z";
constexpr const char* kNow = "2024-05-06T07:08:10.000Z";

// `to` is not checked here, which lets the tests ask for moves the store refuses, such as running
// to succeeded without a completion.
TaskChange state_to(S to) { return {TaskChange::StateChanged{Json::object(), to}}; }
// Carries neither error nor result. A non-terminal state is accepted here too, which the
// transition table uses to provoke the store's completion-state error.
TaskChange complete(S state) { return {TaskChange::Completed{std::nullopt, std::nullopt, state}}; }
TaskChange progress() { return {TaskChange::Progress{Json{{"percent", 50}}}}; }
TaskChange cancel() { return {TaskChange::CancelRequested{Json{{"commandId", "c-1"}}}}; }

// gtest builds a new fixture object for each test, so ids such as "t" can recur from test to test.
class TaskRows : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::open_store(dir_ / "journal.db");
    // A fatal failure in SetUp keeps gtest from running the test body, which uses store_ without
    // checking it.
    ASSERT_NE(store_, nullptr);
  }

  // A new task driven along legal steps to `state`; returns its revision.
  std::uint64_t task_in(const std::string& id, S state) {
    auto inserted = task_store_insert_task(*store_, {id, "corr-" + id, kCreated});
    // gtest's ASSERT macros need a function returning void, so here a failure is recorded and the
    // walk goes on.
    EXPECT_TRUE(inserted.has_value());
    std::vector<TaskChange> steps;
    // Cancelled is reached straight from queued and skips the walk; the states beyond preparing
    // pass through preparing and running. Starting at revision 1, cancelled therefore ends at 2,
    // running at 3, and paused, waiting_for_input, succeeded and failed at 4.
    if (state != S::queued && state != S::cancelled) steps.push_back(state_to(S::preparing));
    if (state != S::queued && state != S::preparing && state != S::cancelled) steps.push_back(state_to(S::running));
    if (state == S::waiting_for_input || state == S::paused) steps.push_back(state_to(state));
    if (task_state_is_terminal(state)) steps.push_back(complete(state));
    std::uint64_t revision = 1;
    for (const TaskChange& step : steps) {
      auto r = task_store_apply_change(*store_, id, revision, kNow, step);
      EXPECT_TRUE(r.has_value() && r->has_value()) << (r ? "no event" : r.error().message());
      // Counted here and not read from the event, so a store that stepped by anything but one
      // would refuse the next step as a conflict.
      ++revision;
    }
    return revision;
  }

  // The accepted event has revision 1, so asking for events after 0 counts them all.
  std::size_t event_count(const std::string& id) {
    return task_store_events_after(*store_, id, 0).value().size();
  }

  // The task's row and its event rows as stored, byte for byte.
  std::string row_text(const std::string& id) {
    // ifnull is needed because joining NULL with || makes the whole string NULL, which would hide
    // the other columns. The task id is left out so that the rows of two tasks can be compared.
    return testing::query_text(
        store_->lock().db(),
        fmt::format("SELECT state || '|' || revision || '|' || cancel_requested || '|' || ifnull(error_json, '-') || "
                    "'|' || ifnull(result_json, '-') || '|' || updated_at FROM tasks WHERE task_id = '{}'",
                    id));
  }
  std::string event_rows_text(const std::string& id) {
    // The correlation id is reduced to 1 or 0, whether it is "corr-" plus the task's own id, and
    // the task id is left out. Two tasks with the same history thus give the same text. The inner
    // query sorts by event_id so the text follows the order of writing.
    return testing::query_text(
        store_->lock().db(),
        fmt::format("SELECT group_concat(revision || '|' || kind || '|' || state || '|' || occurred_at || '|' || "
                    "(correlation_id = 'corr-' || task_id) || '|' || payload_json, char(10)) FROM (SELECT * FROM task_events "
                    "WHERE task_id = '{}' ORDER BY event_id)",
                    id));
  }

  // Declared before store_ and so destroyed after it: the store is gone by the time the directory
  // object is cleaned up.
  testing::TempDir dir_;
  std::unique_ptr<SqliteTaskStore> store_;
};

TEST_F(TaskRows, NewTaskAndItsAcceptedEvent) {
  auto inserted = task_store_insert_task(*store_, {"t-1", "corr-1", kCreated});
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
  // Revisions start at 1, not 0, and a fresh row's update time equals its creation time.
  const StoredTask expected{"t-1", "corr-1", S::queued, 1, false, std::nullopt, std::nullopt, kCreated, kCreated};
  EXPECT_EQ(inserted->first, expected);
  EXPECT_EQ(task_store_get_task(*store_, "t-1").value(), expected);
  auto events = task_store_events_after(*store_, "t-1", 0).value();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (TaskEvent{"t-1", 1, TaskEventKind::accepted, S::queued, kCreated, "corr-1", Json()}));
  EXPECT_EQ(events[0], inserted->second);

  // A taken id writes neither row nor event.
  auto again = task_store_insert_task(*store_, {"t-1", "corr-2", kNow});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is<TaskStoreError::Database>());
  // The second insert carried corr-2, so corr-1 shows that the first row was kept and not
  // replaced.
  EXPECT_EQ(task_store_get_task(*store_, "t-1").value()->correlation_id, "corr-1");
  EXPECT_EQ(event_count("t-1"), 1u);
  // An unknown id is a successful answer without a task, not an error.
  EXPECT_EQ(task_store_get_task(*store_, "nobody").value(), std::nullopt);
}

TEST_F(TaskRows, TransitionTable) {
  struct Case {
    S from;
    TaskChange change;
    const char* refusal;  // null: the change applies; {} is the task id
  };
  // A terminal state can be entered by a completion but not by a plain state change: running to
  // succeeded through state_to is refused, while complete(succeeded_with_warnings) applies. A
  // completion naming a non-terminal state gets a message of its own, without the task id.
  const Case cases[] = {
      {S::queued, state_to(S::preparing), nullptr},
      {S::queued, state_to(S::running), "task {} cannot transition from queued to running"},
      {S::queued, complete(S::cancelled), nullptr},
      {S::queued, complete(S::succeeded), "task {} cannot transition from queued to succeeded"},
      {S::preparing, state_to(S::running), nullptr},
      {S::preparing, state_to(S::paused), "task {} cannot transition from preparing to paused"},
      {S::preparing, complete(S::failed), "task {} cannot transition from preparing to failed"},
      {S::running, state_to(S::waiting_for_input), nullptr},
      {S::running, state_to(S::paused), nullptr},
      {S::running, state_to(S::succeeded), "task {} cannot transition from running to succeeded"},
      {S::running, state_to(S::queued), "task {} cannot transition from running to queued"},
      {S::running, complete(S::succeeded_with_warnings), nullptr},
      {S::running, complete(S::running), "invalid persisted completion state: running"},
      {S::waiting_for_input, state_to(S::running), nullptr},
      {S::waiting_for_input, state_to(S::paused), "task {} cannot transition from waiting_for_input to paused"},
      {S::waiting_for_input, complete(S::failed), nullptr},
      {S::paused, complete(S::cancelled), nullptr},
      {S::paused, complete(S::succeeded), "task {} cannot transition from paused to succeeded"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n));
    const std::string id = "t" + std::to_string(n);
    const std::uint64_t revision = task_in(id, c.from);
    auto r = task_store_apply_change(*store_, id, revision, kNow, c.change);
    auto row = task_store_get_task(*store_, id).value();
    if (c.refusal) {
      ASSERT_FALSE(r.has_value()) << "case " << n;
      // The format string comes from the table, so fmt's compile-time check has to be bypassed
      // with fmt::runtime. A refusal without {} ignores the id argument.
      EXPECT_EQ(r.error().message(), fmt::format(fmt::runtime(c.refusal), id));
      EXPECT_EQ(row->state, c.from);
      EXPECT_EQ(row->revision, revision);
      // A task has one event per revision, so a count equal to the old revision shows that the
      // refusal left no event behind.
      EXPECT_EQ(event_count(id), revision);
    } else {
      ASSERT_TRUE(r.has_value() && r->has_value()) << "case " << n;
      EXPECT_EQ((*r)->revision, revision + 1);
      EXPECT_EQ((*r)->state, row->state);
      EXPECT_EQ(row->revision, revision + 1);
      EXPECT_EQ(row->updated_at, kNow);
      EXPECT_EQ(event_count(id), revision + 1);
    }
    ++n;
  }
}

TEST_F(TaskRows, TerminalStatesStayTerminal) {
  for (S terminal : {S::succeeded, S::succeeded_with_warnings, S::failed, S::cancelled}) {
    // The state's word serves as the task id, which keeps the tasks of this loop apart.
    const std::string id(task_state_word(terminal));
    const std::uint64_t revision = task_in(id, terminal);
    // The last change is refused even for the task that has already failed: repeating the same
    // completion is no exception.
    for (const TaskChange& change : {progress(), state_to(S::running), complete(S::failed)}) {
      auto r = task_store_apply_change(*store_, id, revision, kNow, change);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "task " + id + " is terminal");
    }
    // A cancellation request on an ended task changes nothing, whatever the revision.
    for (std::uint64_t expected : {revision, revision - 1}) {
      auto r = task_store_apply_change(*store_, id, expected, kNow, cancel());
      ASSERT_TRUE(r.has_value());
      // The outer value says the call succeeded, the inner nullopt that nothing was written. For
      // other kinds of change the revision below the current one would be a conflict.
      EXPECT_EQ(*r, std::nullopt);
    }
    EXPECT_EQ(task_store_get_task(*store_, id).value()->revision, revision);
    EXPECT_EQ(event_count(id), revision);
  }
}

TEST_F(TaskRows, RevisionsAndEventsStepTogether) {
  const std::uint64_t revision = task_in("t", S::running);
  // One for the insert, one for preparing, one for running.
  ASSERT_EQ(revision, 3u);
  auto stale = task_store_apply_change(*store_, "t", 2, kNow, progress());
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message(), "task t no longer has expected revision 2");
  // This is 2^63, one more than SQLite's signed 64-bit integers can hold. For a change it counts
  // as an ordinary revision conflict, while task_store_events_after below refuses the same number
  // as invalid.
  auto huge = task_store_apply_change(*store_, "t", 9223372036854775808ull, kNow, progress());
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(huge.error().is<TaskStoreError::RevisionConflict>());
  auto unknown = task_store_apply_change(*store_, "nobody", 1, kNow, progress());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unknown task nobody");

  auto event = task_store_apply_change(*store_, "t", 3, kNow, progress());
  ASSERT_TRUE(event.has_value() && event->has_value());
  EXPECT_EQ(**event, (TaskEvent{"t", 4, TaskEventKind::progress, S::running, kNow, "corr-t", Json{{"percent", 50}}}));

  auto events = task_store_events_after(*store_, "t", 0).value();
  ASSERT_EQ(events.size(), 4u);
  // Revisions run 1, 2, 3, 4 without a gap, so the refused changes above used up none.
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].revision, i + 1);
  EXPECT_EQ(events[1].kind, TaskEventKind::state_changed);
  EXPECT_EQ(events[1].state, S::preparing);
  // The bound is exclusive: after 2 come the events of revisions 3 and 4, and after 4 there are
  // none.
  EXPECT_EQ(task_store_events_after(*store_, "t", 2).value().size(), 2u);
  EXPECT_TRUE(task_store_events_after(*store_, "t", 4).value().empty());
  EXPECT_TRUE(task_store_events_after(*store_, "nobody", 0).value().empty());
  auto after_huge = task_store_events_after(*store_, "t", 9223372036854775808ull);
  ASSERT_FALSE(after_huge.has_value());
  EXPECT_EQ(after_huge.error().message(), "invalid persisted revision: 9223372036854775808");
  // The maximum covers the whole store, which holds only the four events of "t".
  EXPECT_EQ(task_store_max_event_id(*store_).value(), 4u);
}

TEST_F(TaskRows, CancellationRequestIsSetOnce) {
  task_in("t", S::running);
  auto first = task_store_apply_change(*store_, "t", 3, kNow, cancel());
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->kind, TaskEventKind::cancel_requested);
  // A request sets a flag and adds an event but leaves the state alone; ending the task takes a
  // further change.
  EXPECT_EQ((*first)->state, S::running);
  EXPECT_TRUE(task_store_get_task(*store_, "t").value()->cancel_requested);
  // 4 is the current revision and 1 a stale one. Once the flag is set, the expected revision no
  // longer matters.
  for (std::uint64_t expected : {4ull, 1ull}) {
    auto again = task_store_apply_change(*store_, "t", expected, kNow, cancel());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, std::nullopt);
  }
  // Three events on the way to running and one for the first request; the repeats added none.
  EXPECT_EQ(event_count("t"), 4u);
  // Later changes keep the request.
  ASSERT_TRUE(task_store_apply_change(*store_, "t", 4, kNow, progress()).has_value());
  EXPECT_TRUE(task_store_get_task(*store_, "t").value()->cancel_requested);
}

TEST_F(TaskRows, CompletionWritesErrorAndResult) {
  task_in("t", S::running);
  AppErrorV1 error;
  error.code = "qor.task.failed";
  error.category = ErrorCategory::external_failure;
  error.message_key = "task.failed";
  error.correlation_id = "corr-t";
  error.params = ParamMap{{"attempt", ParamValue(2.0)}};
  const Json result = {{"ok", false}};
  auto event = task_store_apply_change(*store_, "t", 3, kNow, {TaskChange::Completed{error, result, S::failed}});
  ASSERT_TRUE(event.has_value() && event->has_value()) << (event ? "" : event.error().message());
  // With both present, the event carries the error and the result is kept only in the row. Without
  // an error, as for "u" below, the event carries the result.
  EXPECT_EQ((*event)->payload, codec::encode(error));
  auto row = task_store_get_task(*store_, "t").value();
  EXPECT_EQ(row->state, S::failed);
  EXPECT_EQ(row->error, error);
  EXPECT_EQ(row->result, result);
  {
    // The block gives the connection back before task_in calls the store again.
    auto conn = store_->lock();
    auto st = conn.db().prepare("SELECT error_json, result_json FROM tasks WHERE task_id = 't'");
    ASSERT_TRUE(st.has_value() && st->step().value());
    // Compared as text, so the order of members, the false flags written out and 2.0 keeping its
    // fraction are all part of the stored format.
    EXPECT_EQ(st->get_text(0).value(),
              R"({"schemaVersion":1,"code":"qor.task.failed","category":"external_failure",)"
              R"("messageKey":"task.failed","params":{"attempt":2.0},"recoverable":false,)"
              R"("retryable":false,"correlationId":"corr-t"})");
    EXPECT_EQ(st->get_text(1).value(), R"({"ok":false})");
  }

  task_in("u", S::running);
  auto only_result =
      task_store_apply_change(*store_, "u", 3, kNow, {TaskChange::Completed{std::nullopt, result, S::succeeded}});
  ASSERT_TRUE(only_result.has_value() && only_result->has_value());
  EXPECT_EQ((*only_result)->payload, result);
  EXPECT_EQ(task_store_get_task(*store_, "u").value()->error, std::nullopt);
}

// A batch is written in one go (the row read once, updated once): it must
// leave exactly what its changes written one at a time leave, the row and
// every event row byte for byte, and answer the same events; a failure
// anywhere in it writes nothing and leaves the changes whole for a retry.
TEST_F(TaskRows, ABatchWritesWhatItsChangesOneAtATimeWould) {
  AppErrorV1 error;
  error.code = "qor.task.failed";
  error.category = ErrorCategory::external_failure;
  error.message_key = "task.failed";
  error.correlation_id = "corr-t";
  const Json result = {{"files", Json::array({"a", "b"})}, {"ok", true}};
  // Many events go in by statements of several rows each: a long batch, its
  // last events one by one.
  std::vector<TaskChange> long_batch;
  // Two cancel requests go in before items 40 and 41, and the second has no effect. With the
  // completion that makes 75 changes but 74 events, so the last revision is 3 + 74 = 77, and the
  // change without an event falls in the middle of the batch.
  for (int i = 0; i < 72; ++i) {
    if (i == 40 || i == 41) long_batch.push_back(cancel());
    long_batch.push_back({TaskChange::Progress{Json{{"files", i}, {"name", fmt::format("f{}.meta", i)}}}});
  }
  long_batch.push_back({TaskChange::Completed{std::nullopt, result, S::succeeded}});
  // A repeated cancel, or one after the completion, gives no event, so a batch may answer fewer
  // events than it has changes: the first has 6 changes and 5 events, the third 3 and 2.
  const std::vector<std::vector<TaskChange>> batches = {
      {progress(), cancel(), cancel(), state_to(S::paused), state_to(S::running),
       {TaskChange::Completed{error, result, S::failed}}},
      {{TaskChange::Progress{Json("x")}}, {TaskChange::Completed{std::nullopt, result, S::succeeded}}},
      {cancel(), {TaskChange::Completed{std::nullopt, std::nullopt, S::cancelled}}, cancel()},
      long_batch,
  };
  for (std::size_t i = 0; i < batches.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string one = fmt::format("one-{}", i);
    const std::string batch = fmt::format("batch-{}", i);
    task_in(one, S::running);
    task_in(batch, S::running);
    std::vector<TaskEvent> one_events;
    std::uint64_t revision = 3;
    for (const TaskChange& change : batches[i]) {
      auto r = task_store_apply_change(*store_, one, revision, kNow, change);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      // A change without an event leaves the revision as it was, so the next one must expect the
      // same number again.
      if (!*r) continue;
      revision = (*r)->revision;
      one_events.push_back(std::move(**r));
    }
    std::vector<TaskChange> changes = batches[i];
    // The expected revision is given once, for the row as it stands before the batch; later
    // changes build on the ones before them.
    auto batch_events = task_store_apply_changes(*store_, batch, 3, kNow, changes);
    ASSERT_TRUE(batch_events.has_value()) << batch_events.error().message();
    ASSERT_EQ(batch_events->size(), one_events.size());
    for (std::size_t j = 0; j < one_events.size(); ++j) {
      // Only the two ids may differ between the tasks; revision, state, time and payload must
      // match.
      TaskEvent expected = one_events[j];
      expected.task_id = batch;
      expected.correlation_id = "corr-" + batch;
      EXPECT_EQ((*batch_events)[j], expected);
    }
    EXPECT_EQ(row_text(batch), row_text(one));
    EXPECT_EQ(event_rows_text(batch), event_rows_text(one));
  }

  // Refused inside a statement of several rows, and in the last one alone.
  for (const int refused_revision : {20, 42}) {
    SCOPED_TRACE(refused_revision);
    const std::string id = fmt::format("t-{}", refused_revision);
    task_in(id, S::running);
    // RAISE(ABORT) undoes only the statement that fired the trigger, not earlier ones in the same
    // transaction. The unchanged row and the count of 3 below therefore show that the store took
    // back the rest of the batch itself.
    ASSERT_TRUE(store_->lock().db().exec(
        fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON task_events WHEN NEW.revision = {} "
                    "BEGIN SELECT RAISE(ABORT, 'no'); END",
                    refused_revision)));
    std::vector<TaskChange> changes;
    for (int i = 0; i < 38; ++i) changes.push_back({TaskChange::Progress{Json(i)}});
    changes.push_back({TaskChange::Completed{std::nullopt, result, S::succeeded}});
    const std::string before = row_text(id);
    auto refused = task_store_apply_changes(*store_, id, 3, kNow, changes);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<TaskStoreError::Database>());
    EXPECT_EQ(row_text(id), before);
    EXPECT_EQ(event_count(id), 3u);
    // The retry writes the same revisions, and the next round creates a trigger of the same name,
    // so this one has to go first.
    ASSERT_TRUE(store_->lock().db().exec("DROP TRIGGER refuse"));
    // The same vector is passed again; had the refused call moved payloads out of it, the checks
    // below would fail.
    auto retried = task_store_apply_changes(*store_, id, 3, kNow, changes);
    ASSERT_TRUE(retried.has_value()) << retried.error().message();
    ASSERT_EQ(retried->size(), 39u);
    for (int i = 0; i < 38; ++i) EXPECT_EQ((*retried)[i].payload, Json(i));
    EXPECT_EQ(retried->back().payload, result);
    EXPECT_EQ(task_store_get_task(*store_, id).value()->result, result);
  }
}

// A progress payload or a result given as its compact text is stored as
// it is: the journal must hold the bytes the same changes given as values
// leave, alone or in a batch of several rows a statement, and the events
// carry the text in place of the value.
TEST_F(TaskRows, PayloadsGivenAsTextAreStoredAsTheirValuesWouldBe) {
  AppErrorV1 error;
  error.code = "qor.task.failed";
  error.category = ErrorCategory::external_failure;
  error.message_key = "task.failed";
  error.correlation_id = "corr-t";
  // The escapes are JSON's, since the literal is raw: the name holds a quote, a backslash, a
  // newline, a control character and non-ASCII text, and n is 2^64 - 1, too large for a signed
  // integer. On such values two writers of JSON could easily differ.
  const Json result = support::json::parse(R"({"name":"q\"\\\n\u0001é/😀","n":18446744073709551615,"f":-0.5,)"
                                           R"("list":[null,true,{"a":[]}]})")
                          .value();
  std::vector<TaskChange> long_batch;
  for (int i = 0; i < 70; ++i) {
    long_batch.push_back({TaskChange::Progress{Json{{"operation", "library.importFolders"}, {"files", i}, {"bytes", 1024}}}});
  }
  long_batch.push_back({TaskChange::Completed{std::nullopt, result, S::succeeded}});
  // Every change here yields an event, which the one-by-one branch relies on when it takes 3 + j
  // as the revision; a repeated cancel would break that. The third batch has a null result, which
  // still counts as a result.
  const std::vector<std::vector<TaskChange>> batches = {
      {progress(), cancel(), {TaskChange::Completed{error, result, S::failed}}},
      {{TaskChange::Progress{Json("x")}}, {TaskChange::Completed{std::nullopt, result, S::succeeded_with_warnings}}},
      {{TaskChange::Completed{std::nullopt, Json(), S::succeeded}}},
      long_batch,
  };
  // The same change with its payload or result as text.
  const auto as_text = [](TaskChange change) {
    if (auto* p = std::get_if<TaskChange::Progress>(&change.value)) {
      p->payload_text = support::json::write_compact(std::exchange(p->payload, Json()));
    } else if (auto* c = std::get_if<TaskChange::Completed>(&change.value); c && c->result) {
      c->result_text = support::json::write_compact(*c->result);
      // Cleared only after its text is written, so the change carries the result in one form.
      c->result.reset();
    }
    return change;
  };
  for (std::size_t i = 0; i < batches.size(); ++i) {
    for (const bool one_by_one : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", i, one_by_one ? "one by one" : "batch"));
      // fmt writes the bool as true or false, giving ids such as "values-0-true", so each round
      // has tasks of its own.
      const std::string values = fmt::format("values-{}-{}", i, one_by_one);
      const std::string texts = fmt::format("texts-{}-{}", i, one_by_one);
      task_in(values, S::running);
      task_in(texts, S::running);
      std::vector<TaskChange> value_changes = batches[i];
      std::vector<TaskChange> text_changes;
      for (const TaskChange& c : batches[i]) text_changes.push_back(as_text(c));
      std::vector<TaskEvent> value_events, text_events;
      if (one_by_one) {
        for (std::size_t j = 0; j < value_changes.size(); ++j) {
          auto v = task_store_apply_change(*store_, values, 3 + j, kNow, value_changes[j]);
          auto t = task_store_apply_change(*store_, texts, 3 + j, kNow, text_changes[j]);
          ASSERT_TRUE(v.has_value() && *v && t.has_value() && *t);
          value_events.push_back(std::move(**v));
          text_events.push_back(std::move(**t));
        }
      } else {
        auto v = task_store_apply_changes(*store_, values, 3, kNow, value_changes);
        auto t = task_store_apply_changes(*store_, texts, 3, kNow, text_changes);
        ASSERT_TRUE(v.has_value() && t.has_value()) << (v ? t.error().message() : v.error().message());
        value_events = std::move(*v);
        text_events = std::move(*t);
      }
      EXPECT_EQ(row_text(texts), row_text(values));
      EXPECT_EQ(event_rows_text(texts), event_rows_text(values));
      ASSERT_EQ(text_events.size(), value_events.size());
      for (std::size_t j = 0; j < value_events.size(); ++j) {
        TaskEvent expected = value_events[j];
        expected.task_id = texts;
        expected.correlation_id = "corr-" + texts;
        // Tells which events carry text: progress, and completions whose payload is the result.
        // The failed completion also has an error, and that becomes the payload as a value even
        // though its result was given as text.
        const bool given_as_text = expected.kind == TaskEventKind::progress ||
                                   (expected.kind == TaskEventKind::completed && expected.state != S::failed);
        if (given_as_text) expected.payload_text = support::json::write_compact(std::exchange(expected.payload, Json()));
        EXPECT_EQ(text_events[j], expected) << j;
      }
    }
  }
}

// A member of an event's payload, held as a value or as text alike.
TEST(TaskEventPayload, MemberOfAValueOrOfText) {
  struct Case {
    const char* payload;
    const char* key;
    // nullopt means there is no such member; Json() means the member is there and null.
    std::optional<Json> want;
  };
  // Only a member of the outermost object counts. The same key deeper down, in an array's elements
  // or as a bare string finds nothing, and in the first case the outer 2 wins over the nested "x".
  const Case cases[] = {
      {R"({"foldersImported":2,"reports":[{"foldersImported":"x"}]})", "foldersImported", Json(2)},
      {R"({"correlationId":"c","files":[{"phase":"stored"}]})", "files", Json::array({Json{{"phase", "stored"}}})},
      {R"({"reports":[{"foldersImported":1}]})", "foldersImported", std::nullopt},
      {R"({"foldersImported":null})", "foldersImported", Json()},
      {R"([{"foldersImported":1}])", "foldersImported", std::nullopt},
      {R"("foldersImported")", "foldersImported", std::nullopt},
      {R"(null)", "foldersImported", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    TaskEvent held;
    held.payload = support::json::parse(c.payload).value();
    TaskEvent text;
    text.payload_text = c.payload;
    EXPECT_EQ(task_event_payload_member(held, c.key), c.want);
    EXPECT_EQ(task_event_payload_member(text, c.key), c.want);
  }
}

TEST_F(TaskRows, ListingOrderAndCorruptRows) {
  // Inserted out of order on purpose: z is the oldest, and a and b share a time. The listing z, a,
  // b thus shows creation time first and the id as tie-breaker, not the order of insertion.
  ASSERT_TRUE(task_store_insert_task(*store_, {"b", "c", "2024-01-02T00:00:00.000Z"}).has_value());
  ASSERT_TRUE(task_store_insert_task(*store_, {"a", "c", "2024-01-02T00:00:00.000Z"}).has_value());
  ASSERT_TRUE(task_store_insert_task(*store_, {"z", "c", "2024-01-01T00:00:00.000Z"}).has_value());
  auto listed = task_store_list_tasks(*store_).value();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].task_id, "z");
  EXPECT_EQ(listed[1].task_id, "a");
  EXPECT_EQ(listed[2].task_id, "b");

  struct Case {
    const char* damage;
    // Matched as a prefix, so the malformed JSON case can leave off the parser's own detail.
    const char* message;
  };
  const Case cases[] = {
      {"UPDATE tasks SET state = 'Running' WHERE task_id = 'a'", "invalid persisted task state: Running"},
      {"UPDATE tasks SET revision = -4 WHERE task_id = 'a'", "invalid persisted task revision: -4"},
      {"UPDATE tasks SET result_json = '{oops' WHERE task_id = 'a'", "SQLite task JSON failed: "},
      {"UPDATE tasks SET error_json = '{\"schemaVersion\":1,\"code\":\"c\",\"category\":\"internal\","
       "\"messageKey\":\"m\",\"recoverable\":false,\"correlationId\":\"x\"}' WHERE task_id = 'a'",
       "SQLite task JSON failed: missing field `retryable`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    {
      auto conn = store_->lock();
      ASSERT_TRUE(conn.db().exec("SAVEPOINT damage").has_value());
      // While this is on, SQLite skips CHECK constraints, so values that one would refuse can be
      // stored. It is switched off again before the store reads the row.
      ASSERT_TRUE(conn.db().exec("PRAGMA ignore_check_constraints = ON").has_value());
      ASSERT_TRUE(conn.db().exec(c.damage).has_value());
      ASSERT_TRUE(conn.db().exec("RELEASE damage").has_value());
      ASSERT_TRUE(conn.db().exec("PRAGMA ignore_check_constraints = OFF").has_value());
    }
    auto got = task_store_get_task(*store_, "a");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with(c.message)) << got.error().message();
    auto all = task_store_list_tasks(*store_);
    // One unreadable row fails the whole listing; it is not skipped.
    ASSERT_FALSE(all.has_value());
    {
      auto conn = store_->lock();
      ASSERT_TRUE(conn.db().exec("PRAGMA ignore_check_constraints = ON").has_value());
      // Resets all the columns the cases damage, whichever one was hit, so the next case fails for
      // its own reason only.
      ASSERT_TRUE(conn.db().exec("UPDATE tasks SET state = 'queued', revision = 1, result_json = NULL, error_json = NULL "
                                 "WHERE task_id = 'a'").has_value());
      ASSERT_TRUE(conn.db().exec("PRAGMA ignore_check_constraints = OFF").has_value());
    }
  }
}

TEST_F(TaskRows, EventRowBuildingBlockRefusesHugeRevisionBeforeWriting) {
  ASSERT_TRUE(task_store_insert_task(*store_, {"t", "c", kCreated}).has_value());
  auto conn = store_->lock();
  // Called on the connection directly, without the checks of task_store_apply_change, so the range
  // check on the revision has to be its own.
  auto r = task_rows::insert_task_event_row(conn.db(), {"t", "c", kNow}, 9223372036854775808ull,
                                            TaskEventKind::progress, S::queued, Json());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid persisted revision: 9223372036854775808");
  // The one event is the accepted one from the insert.
  EXPECT_EQ(conn.db().query_int64("SELECT count(*) FROM task_events").value(), 1);
}

// The listing is kept between calls while nothing changed; every kind of
// change must still show at once: a write through the store, a write that
// changes no task row but adds an event, and a statement of its own on the
// store's connection.
TEST_F(TaskRows, RepeatedListingSeesEveryChange) {
  task_in("t-1", S::queued);
  auto first = task_store_list_tasks_with_revision(*store_).value();
  ASSERT_EQ(first.tasks.size(), 1u);
  EXPECT_EQ(task_store_list_tasks_with_revision(*store_).value().tasks, first.tasks);

  task_in("t-2", S::running);
  auto second = task_store_list_tasks_with_revision(*store_).value();
  ASSERT_EQ(second.tasks.size(), 2u);
  EXPECT_GT(second.max_event_id, first.max_event_id);

  ASSERT_TRUE(task_store_apply_change(*store_, "t-2", 3, kNow, progress()).has_value());
  auto third = task_store_list_tasks_with_revision(*store_).value();
  EXPECT_GT(third.max_event_id, second.max_event_id);
  // Both tasks were created at the same time, so the id puts t-2 second; its revision went from 3
  // to 4.
  EXPECT_EQ(third.tasks[1].revision, 4u);

  // Adds no event and leaves the revision alone, so neither number could reveal that a kept
  // listing is out of date.
  ASSERT_TRUE(store_->lock().db().exec("UPDATE tasks SET correlation_id = 'changed' WHERE task_id = 't-1'"));
  auto fourth = task_store_list_tasks_with_revision(*store_).value();
  EXPECT_EQ(fourth.tasks[0].correlation_id, "changed");
}

}  // namespace
}  // namespace qor::orchestrator
