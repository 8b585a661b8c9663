/*
 * Submits tasks to real worker threads over a SQLite journal and compares the receipt, the
 * published events and the stored rows. Tests that follow events subscribe before the submission
 * they watch, because the accepted event goes out before submit returns. Waiting for the completed
 * event also orders the later row reads, since the worker records the outcome before publishing
 * it. The manual clock stands still unless advanced, which makes generated ids predictable.
 */
#include "orchestrator/task_runtime/task_submission.h"

#include <gtest/gtest.h>

#include <atomic>

#include "orchestrator/task_runtime/task_runtime_test_util.h"
#include "orchestrator/task_runtime/task_submission_named.h"
#include "orchestrator/task_store/command_idempotency.h"

namespace qor::orchestrator::task_submission_test {
namespace {

using support::json::Value;
using testing::Gate;
using testing::RuntimeHarness;

TEST(TaskSubmission, OneTaskPublishesItsFiveEventsInRevisionOrder) {
  RuntimeHarness h;
  auto events = subscribe_task_events(*h.runtime);
  auto receipt = submit_plain_task(h.runtime, TaskSpec{std::nullopt, [](TaskContext& ctx) -> TaskBodyResult {
                                                         report_task_progress(ctx, Value{{"done", 1}});
                                                         return Value("out");
                                                       }});
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->accepted_revision, 1u);
  EXPECT_EQ(receipt->initial_state, TaskState::queued);

  auto seen = testing::events_until_completed(events, receipt->task_id);
  // Accepted is revision 1, preparing 2, running 3, the progress report 4 and the completion 5.
  ASSERT_EQ(seen.size(), 5u);
  const TaskEventKind kinds[] = {TaskEventKind::accepted, TaskEventKind::state_changed,
                                 TaskEventKind::state_changed, TaskEventKind::progress,
                                 TaskEventKind::completed};
  // A progress event takes a revision but leaves the state alone, so running appears twice.
  const TaskState states[] = {TaskState::queued, TaskState::preparing, TaskState::running, TaskState::running,
                              TaskState::succeeded};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].task_id, receipt->task_id);
    EXPECT_EQ(seen[i].revision, i + 1);
    EXPECT_EQ(seen[i].kind, kinds[i]);
    EXPECT_EQ(seen[i].state, states[i]);
    EXPECT_EQ(seen[i].correlation_id, "corr-" + receipt->task_id);
  }
  EXPECT_EQ(seen[3].payload, (Value{{"done", 1}}));
  EXPECT_EQ(seen[4].payload, Value("out"));

  // The journal holds exactly what was published.
  auto stored = task_store_events_after(*h.store, receipt->task_id, 0);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, seen);
  auto snap = get_task(*h.runtime, receipt->task_id);
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->revision, 5u);
  EXPECT_EQ(snap->state, TaskState::succeeded);
}

// One body outcome and the end it must lead to; final_state is checked in both the event and the
// stored row.
struct OutcomeCase {
  const char* name;
  bool warn;
  TaskBodyResult outcome;
  TaskState final_state;
  bool error_stored;
};

TEST(TaskSubmission, BodyOutcomesDecideTheFinalState) {
  // The category must differ from cancelled, because the worker turns an error of that category
  // into a cancelled task with no stored error.
  const TaskAppError broken = app_error_new("qor.test.broken", TaskErrorCategory::external_failure,
                                             "errors.test.broken", "corr-x");
  const TaskAppError stopped = task_cancelled_error("corr-x");
  // The last case marks a warning and then fails: the worker reads the warning only for a
  // successful outcome, so the task still ends as failed. The array is declared before the harness
  // because the bodies refer to its elements, and the harness waits for its workers while they
  // still exist.
  const OutcomeCase cases[] = {
      {"value", false, Value(7), TaskState::succeeded, false},
      {"value after warning", true, Value(7), TaskState::succeeded_with_warnings, false},
      {"nothing", false, std::optional<Value>{}, TaskState::cancelled, false},
      {"cancelled error", false, std::unexpected(stopped), TaskState::cancelled, false},
      {"other error", true, std::unexpected(broken), TaskState::failed, true},
  };
  RuntimeHarness h;
  // One subscription serves all the cases; each round reads up to its own completed event, so the
  // next round starts with its own accepted event.
  auto events = subscribe_task_events(*h.runtime);
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto receipt = submit_plain_task(h.runtime, TaskSpec{std::nullopt, [&c](TaskContext& ctx) -> TaskBodyResult {
                                                           if (c.warn) mark_task_warning(ctx);
                                                           return c.outcome;
                                                         }});
    ASSERT_TRUE(receipt.has_value());
    auto seen = testing::events_until_completed(events, receipt->task_id);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().state, c.final_state);
    StoredTask row = testing::stored_row(*h.store, receipt->task_id);
    EXPECT_EQ(row.state, c.final_state);
    if (c.error_stored) {
      ASSERT_TRUE(row.error.has_value());
      EXPECT_EQ(*row.error, broken);
      EXPECT_EQ(seen.back().payload, task_error_to_json(broken));
    } else {
      EXPECT_FALSE(row.error.has_value());
    }
  }
}

// A body that writes its result as text: the task ends as a value result
// would end it (a warning marked counts), the row and the completed event
// row hold the text, and the published event carries it unread.
TEST(TaskSubmission, AResultGivenAsTextIsStoredAndPublishedAsItIs) {
  // In a raw string the backslashes belong to the JSON text itself. Comparing the exact characters
  // later would show a parse and rewrite that spelled an escape differently.
  const std::string text = R"({"foldersImported":1,"name":"\"é\u0001"})";
  RuntimeHarness h;
  auto events = subscribe_task_events(*h.runtime);
  auto receipt = submit_plain_task(h.runtime, TaskSpec{std::nullopt, [&text](TaskContext& ctx) -> TaskBodyResult {
                                                         mark_task_warning(ctx);
                                                         return task_result_as_text(ctx, text);
                                                       }});
  ASSERT_TRUE(receipt.has_value());
  auto seen = testing::events_until_completed(events, receipt->task_id);
  // Marking the warning publishes nothing, so the completion is revision 4, the number the query
  // below selects.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.back().state, TaskState::succeeded_with_warnings);
  EXPECT_EQ(seen.back().payload_text, text);
  // The worker completes with the text kept in the context and ignores the null value the body
  // returned.
  EXPECT_EQ(seen.back().payload, Value());
  const StoredTask row = testing::stored_row(*h.store, receipt->task_id);
  EXPECT_EQ(row.state, TaskState::succeeded_with_warnings);
  EXPECT_EQ(row.result, support::json::parse(text).value());
  // Reads the columns directly, since comparing parsed values would hide a change in spelling. The
  // journal holds a single task, so tasks needs no filter.
  EXPECT_EQ(testing::query_text(h.store->lock().db(),
                                "SELECT result_json || '|' || (SELECT payload_json FROM task_events WHERE revision = 4) "
                                "FROM tasks"),
            text + "|" + text);
}

TEST(TaskSubmission, IdsAndCorrelationIds) {
  RuntimeHarness h;
  // Nothing in the test opens this gate; the harness destructor does, which keeps the first task
  // unfinished while the ids are checked.
  Gate& never = h.gate();
  auto lane = new_default_task_lane();
  auto blocker = submit_task_with_options(h.runtime, TaskSpec{std::nullopt, [&](TaskContext&) -> TaskBodyResult {
                                                                never.wait();
                                                                return Value(nullptr);
                                                              }},
                                          TaskBinding{lane, std::nullopt, false});
  // Submitted without a lane, so it does not wait for the blocked task.
  auto given = submit_plain_task(h.runtime, TaskSpec{"corr-mine", testing::returning(Value(1))});
  ASSERT_TRUE(blocker.has_value());
  ASSERT_TRUE(given.has_value());
  // The clock's 1700000000123 milliseconds written as nanoseconds, followed by the runtime's
  // counter.
  const std::string prefix = "task-1700000000123000000-";
  EXPECT_EQ(blocker->task_id, prefix + "0001");
  EXPECT_EQ(given->task_id, prefix + "0002");
  EXPECT_EQ(get_task(*h.runtime, blocker->task_id)->correlation_id, "corr-" + blocker->task_id);
  EXPECT_EQ(get_task(*h.runtime, given->task_id)->correlation_id, "corr-mine");

  // A second runtime over the same journal counts from 1 again.
  h.clock->advance(std::chrono::nanoseconds(1));
  // Declared after the harness, so this handle is dropped before the harness starts waiting for
  // its runtimes.
  auto other = h.restore();
  auto third = submit_plain_task(other, TaskSpec{std::nullopt, testing::returning(Value(1))});
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->task_id, "task-1700000000123000001-0001");
}

TEST(TaskSubmission, IdempotentRepeatReplaysTheFirstReceiptAndConflictKeepsTheJournalUsable) {
  RuntimeHarness h;
  auto events = subscribe_task_events(*h.runtime);
  const CommandIdempotency command{"production.open", "key-1", "fp-1"};
  auto first = submit_task_idempotent(h.runtime, TaskSpec{std::nullopt, testing::returning(Value(1))}, command);
  ASSERT_TRUE(first.has_value());
  // The first task has finished by the time of the repeat, yet the repeat must still answer the
  // receipt as accepted: revision 1, queued.
  testing::events_until_completed(events, first->task_id);

  std::atomic<bool> ran{false};
  auto repeat = submit_task_idempotent(h.runtime, TaskSpec{std::nullopt, [&](TaskContext&) -> TaskBodyResult {
                                                             ran = true;
                                                             return Value(2);
                                                           }},
                                       command);
  ASSERT_TRUE(repeat.has_value());
  EXPECT_EQ(*repeat, *first);
  // A replay returns before a slot is inserted, so the runtime knows only the first task.
  EXPECT_EQ(list_tasks(*h.runtime).size(), 1u);

  // Same kind and key with another fingerprint, which the journal reports as a conflict and not as
  // a replay.
  auto conflict = submit_task_idempotent(h.runtime, TaskSpec{"corr-c", testing::returning(Value(3))},
                                         CommandIdempotency{"production.open", "key-1", "fp-2"});
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().code, "qor.task.idempotency_conflict");
  // A conflict carries the submission's own correlation id, unlike a failed journal write, which
  // builds one from the new task id.
  EXPECT_EQ(conflict.error().correlation_id, "corr-c");
  EXPECT_TRUE(h.runtime->journal_healthy.load());

  // The repeat and the conflict each used up an id.
  auto next = submit_plain_task(h.runtime, TaskSpec{std::nullopt, testing::returning(Value(4))});
  ASSERT_TRUE(next.has_value());
  // The first submission took 0001, the repeat 0002 and the conflict 0003, because the id is drawn
  // before the journal is asked.
  EXPECT_TRUE(next->task_id.ends_with("-0004"));
  testing::events_until_completed(events, next->task_id);
  // Checked after a later task has completed, which gives a wrongly started body time to show
  // itself.
  EXPECT_FALSE(ran.load());
}

// A command that names its own task: the id is the one given, no id of the
// runtime is used, a repeat answers the same task, and the id taken by
// another command is a collision that leaves the journal usable.
TEST(TaskSubmission, ChosenTaskIdNamesTheTask) {
  RuntimeHarness h;
  auto events = subscribe_task_events(*h.runtime);
  // The task id and fingerprint stay fixed and only the key varies, so the key alone decides
  // between a replay and a collision.
  auto named = [&](std::string key) {
    return submit_named_task_idempotent(h.runtime, "mine-1", TaskSpec{std::nullopt, testing::returning(Value(1))},
                                        CommandIdempotency{"k", std::move(key), "fp"});
  };
  auto first = named("key-1");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->task_id, "mine-1");
  testing::events_until_completed(events, "mine-1");
  auto stored = task_store_get_task(*h.store, "mine-1");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->correlation_id, "corr-mine-1");
  // The keyed path asks the journal for a receipt without first looking for the id among the
  // runtime's tasks; otherwise this repeat would be a collision.
  auto repeat = named("key-1");
  ASSERT_TRUE(repeat.has_value());
  EXPECT_EQ(*repeat, *first);

  // No receipt exists under this key, so the journal tries to insert a second mine-1 and fails.
  // The failure handler then finds the existing task and returns the collision before it can mark
  // the journal unhealthy.
  auto taken = named("key-2");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().code, "qor.task.id_collision");
  EXPECT_TRUE(h.runtime->journal_healthy.load());
  // The counter still stands at its start after three submissions, as a chosen id bypasses the id
  // source.
  EXPECT_EQ(h.runtime->ids.next_task_id(), "task-1700000000123000000-0001");
}

TEST(TaskSubmission, UnreadableStoredReceiptIsInvalid) {
  RuntimeHarness h;
  auto first = submit_task_idempotent(h.runtime, TaskSpec{std::nullopt, testing::returning(Value(1))},
                                      CommandIdempotency{"k", "key", "fp"});
  ASSERT_TRUE(first.has_value());
  auto raw = testing::raw_connection(h.dir / "tasks.db");
  // The table holds one receipt, so no filter is needed. The replacement is valid JSON but lacks
  // the other receipt fields, so it fails on reading the receipt.
  testing::exec_sql(raw, "UPDATE command_idempotency SET response_json = '{\"taskId\":\"x\"}'");
  // Kind, key and fingerprint all match, so the call gets as far as the replay and fails there.
  auto repeat = submit_task_idempotent(h.runtime, TaskSpec{"corr-r", testing::returning(Value(1))},
                                       CommandIdempotency{"k", "key", "fp"});
  ASSERT_FALSE(repeat.has_value());
  EXPECT_EQ(repeat.error().code, "qor.task.invalid_receipt");
  EXPECT_EQ(repeat.error().correlation_id, "corr-r");
}

TEST(TaskSubmission, EmptyIdempotencyKeyIsAcceptedWithoutReceipt) {
  RuntimeHarness h;
  auto events = subscribe_task_events(*h.runtime);
  // The empty key makes the submission drop its idempotency data and take the plain insert path.
  auto receipt = submit_task_idempotent(h.runtime, TaskSpec{std::nullopt, testing::returning(Value(1))},
                                        CommandIdempotency{"k", "", "fp"});
  ASSERT_TRUE(receipt.has_value());
  testing::events_until_completed(events, receipt->task_id);
  EXPECT_TRUE(h.runtime->journal_healthy.load());
  // The task ran to completion, but no receipt was kept for its command kind.
  auto keys = task_store_list_idempotency_keys(*h.store, "k");
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE(keys->empty());
}

TEST(TaskSubmission, BusyJournalFailsOneSubmissionOnly) {
  RuntimeHarness h;
  // A short timeout makes the blocked write give up after about 20 milliseconds.
  testing::exec_sql(h.store->lock().db(), "PRAGMA busy_timeout = 20");
  auto other_writer = testing::raw_connection(h.dir / "tasks.db");
  // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write, so the
  // submission below meets a busy database.
  testing::exec_sql(other_writer, "BEGIN IMMEDIATE");

  auto busy = submit_plain_task(h.runtime, TaskSpec{"corr-b", testing::returning(Value(1))});
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().code, "qor.task.journal_write_failed");
  // The given corr-b is not used here: a failed write is reported under the id the submission had
  // already drawn.
  EXPECT_EQ(busy.error().correlation_id, "corr-task-1700000000123000000-0001");
  // The slot is added only after the journal write succeeds, so a failed submission leaves no
  // trace in the runtime.
  EXPECT_TRUE(list_tasks(*h.runtime).empty());

  testing::exec_sql(other_writer, "ROLLBACK");
  auto events = subscribe_task_events(*h.runtime);
  // Busy counts as transient and leaves the health flag set, so the same runtime accepts this task
  // once the lock is released.
  auto later = submit_plain_task(h.runtime, TaskSpec{std::nullopt, testing::returning(Value(1))});
  ASSERT_TRUE(later.has_value());
  testing::events_until_completed(events, later->task_id);
}

TEST(TaskSubmission, BrokenJournalRefusesEveryLaterSubmission) {
  RuntimeHarness h;
  auto raw = testing::raw_connection(h.dir / "tasks.db");
  // RAISE(ABORT) fails the insert with a constraint error, whose primary code 19 is neither busy
  // nor locked, so the submission clears the health flag.
  testing::exec_sql(raw, "CREATE TRIGGER refuse BEFORE INSERT ON tasks BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = submit_plain_task(h.runtime, TaskSpec{std::nullopt, testing::returning(Value(1))});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "qor.task.journal_write_failed");
  EXPECT_FALSE(h.runtime->journal_healthy.load());

  // The cause is removed, yet the next submission must still be refused, because submitting never
  // sets the flag back.
  testing::exec_sql(raw, "DROP TRIGGER refuse");
  auto refused = submit_task_with_options(h.runtime, TaskSpec{std::nullopt, testing::returning(Value(1))},
                                          TaskBinding{new_default_task_lane(), std::nullopt, false});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "qor.task.journal_recovery_required");
  EXPECT_EQ(refused.error().correlation_id, "corr-journal-recovery");
  EXPECT_TRUE(refused.error().recoverable);
  // No id was taken by the refused submission.
  EXPECT_EQ(h.runtime->ids.next_task_id(), "task-1700000000123000000-0002");
}

}  // namespace
}  // namespace qor::orchestrator
