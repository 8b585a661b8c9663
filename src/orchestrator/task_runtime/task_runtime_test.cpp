/*
 * Exercises the runtime against a real store and compares up to three views of a change: the
 * slot's snapshot, the published event and the stored row. Most cases insert rows first, then
 * restore a runtime from them, because a runtime knows only the rows present when it was restored,
 * and subscribe before acting, because earlier events are not replayed. Outside writers are
 * imitated by calling the store directly, which leaves the slot behind the row. Revisions are
 * worked out from the inserted path: the insertion is 1 and each further state adds one.
 */
#include "orchestrator/task_runtime/task_runtime.h"

#include <gtest/gtest.h>

#include "orchestrator/task_runtime/task_context.h"
#include "orchestrator/task_runtime/task_submission.h"
#include "orchestrator/task_runtime/task_runtime_test_util.h"
#include "orchestrator/task_store/command_idempotency.h"

namespace qor::orchestrator::task_runtime_test {
namespace {

using support::json::Value;
using testing::RuntimeHarness;
using S = TaskState;

// Time text for writes made straight into the store; no check depends on its value.
constexpr const char* kNow = "2024-05-06T07:08:09.123Z";

// Keeps the order of the snapshots, so comparing the result with a list checks the sorting too.
std::vector<std::string> ids_of(const std::vector<TaskSnapshot>& snaps) {
  std::vector<std::string> out;
  for (const auto& s : snaps) out.push_back(s.task_id);
  return out;
}

// Restored rows keep state, revision and correlation id, and only the non-terminal ones report
// that they must stop.
TEST(TaskRuntimeRestore, RestoredTasksKeepTheirStatesAndUnfinishedOnesMustStop) {
  RuntimeHarness h;
  EXPECT_TRUE(list_tasks(*h.runtime).empty());
  testing::insert_task_in_state(*h.store, "task-9-0001", {S::preparing, S::running});
  // Insertion is revision 1 and the three states follow as 2, 3 and 4, so this row is expected at
  // revision 4.
  testing::insert_task_in_state(*h.store, "task-10-0001", {S::preparing, S::running, S::succeeded});
  testing::insert_task_in_state(*h.store, "task-a", {});
  auto runtime = h.restore();

  auto all = list_tasks(*runtime);
  // Order is by bytes, not by number: "task-10-0001" comes before "task-9-0001" because '1' sorts
  // before '9', and digits sort before the letter in "task-a".
  EXPECT_EQ(ids_of(all), (std::vector<std::string>{"task-10-0001", "task-9-0001", "task-a"}));
  struct Expect { S state; std::uint64_t revision; bool stop; };
  // Listed in the sorted order checked above, not in the order of insertion.
  const Expect expect[] = {{S::succeeded, 4, false}, {S::running, 3, true}, {S::queued, 1, true}};
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].task_id);
    EXPECT_EQ(all[i].state, expect[i].state);
    EXPECT_EQ(all[i].revision, expect[i].revision);
    EXPECT_EQ(all[i].stop_requested, expect[i].stop);
    EXPECT_FALSE(all[i].journal_failed);
    EXPECT_EQ(all[i].correlation_id, "corr-" + all[i].task_id);
  }
  TaskContext running{"task-9-0001", runtime};
  // No cancellation was requested; the answer is true because no worker in this process runs the
  // restored task.
  EXPECT_TRUE(is_task_cancel_requested(running));
  EXPECT_EQ(get_task(*runtime, "task-9-0001")->state, S::running);  // still as stored
  EXPECT_FALSE(get_task(*runtime, "task-none").has_value());
  // The runtime built first never saw these tasks.
  EXPECT_FALSE(get_task(*h.runtime, "task-9-0001").has_value());
}

// Restores a second runtime while the first still works, with one task finished, one running and
// one queued, and checks that the two then go separate ways.
TEST(TaskRuntimeRestore, RestartAfterALiveRuntimeReportsItsUnfinishedTasks) {
  RuntimeHarness h;
  auto events = subscribe_task_events(*h.runtime);
  // Both later tasks share this lane, so the second stays queued for as long as the body of the
  // first blocks.
  auto lane = new_default_task_lane();
  testing::Gate& started = h.gate();
  testing::Gate& release = h.gate();
  auto done = submit_plain_task(h.runtime, TaskSpec{std::nullopt, testing::returning(Value(1))});
  ASSERT_TRUE(done.has_value());
  // Waits for the completion, so the row is final before the journal is read again.
  testing::events_until_completed(events, done->task_id);
  // The body signals that it has begun and then blocks, which holds the task in the running state
  // until the test opens `release`.
  auto running = submit_task_with_options(h.runtime, TaskSpec{std::nullopt, [&](TaskContext&) -> TaskBodyResult {
                                                                started.open();
                                                                release.wait();
                                                                return Value(2);
                                                              }},
                                          TaskBinding{lane, std::nullopt, false});
  auto waiting = submit_task_with_options(h.runtime, TaskSpec{std::nullopt, testing::returning(Value(3))},
                                          TaskBinding{lane, std::nullopt, false});
  ASSERT_TRUE(running.has_value());
  ASSERT_TRUE(waiting.has_value());
  // Without this wait the restore could read the row before the task reached running, and the
  // expected revision 3 would depend on timing.
  started.wait();

  // What a new process sees of the journal at this moment.
  auto restarted = h.restore();
  struct Expect { std::string id; S state; std::uint64_t revision; bool stop; };
  // A finished task has gone through accepted, preparing, running and succeeded, revisions 1 to 4;
  // the blocked one stands at 3 and the queued one at 1.
  const Expect expect[] = {{done->task_id, S::succeeded, 4, false},
                           {running->task_id, S::running, 3, true},
                           {waiting->task_id, S::queued, 1, true}};
  for (const Expect& e : expect) {
    SCOPED_TRACE(e.id);
    auto snap = get_task(*restarted, e.id);
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(snap->state, e.state);
    EXPECT_EQ(snap->revision, e.revision);
    EXPECT_EQ(snap->stop_requested, e.stop);
    EXPECT_FALSE(snap->journal_failed);
  }
  // Nothing runs for the restored runtime: its tasks stay as they were.
  TaskContext restored_running{running->task_id, restarted};
  EXPECT_TRUE(is_task_cancel_requested(restored_running));
  // Lets the first runtime finish both tasks. Waiting for the queued task's completion makes sure
  // its row has moved on before the last check.
  release.open();
  testing::events_until_completed(events, waiting->task_id);
  // The snapshot comes from the restored runtime's own slot, which does not follow the journal by
  // itself, so it still says queued.
  EXPECT_EQ(get_task(*restarted, waiting->task_id)->state, S::queued);
}

// Settling an interrupted task needs the exact stored revision and an unfinished state; otherwise
// it is refused and the task stays as it was.
TEST(TaskRuntimeRestore, ResolveInterruptedTaskSettlesOnlyAtTheStoredRevision) {
  RuntimeHarness h;
  testing::insert_task_in_state(*h.store, "t-run", {S::preparing, S::running});
  testing::insert_task_in_state(*h.store, "t-done", {S::preparing, S::running, S::failed});
  auto runtime = h.restore();
  auto events = subscribe_task_events(*runtime);

  // The stored revision of "t-run" is 3, so 2 is behind and 4 is ahead. "t-done" is given its
  // right revision, 4, but has already ended, and "t-none" does not exist. The four share one
  // error code.
  for (auto [id, revision] : {std::pair{"t-run", 2u}, {"t-run", 4u}, {"t-done", 4u}, {"t-none", 1u}}) {
    SCOPED_TRACE(id);
    auto refused = resolve_interrupted_task(*runtime, id, revision, Value("r"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "qor.task.inspection_conflict");
    EXPECT_EQ(refused.error().message_key, "errors.task.inspectionRequired");
    // These refusals carry the bare task id, without the "corr-" prefix that the task's own
    // correlation id has.
    EXPECT_EQ(refused.error().correlation_id, id);
  }
  ASSERT_TRUE(resolve_interrupted_task(*runtime, "t-run", 3, Value{{"removed", true}}).has_value());
  // The first event received is the completion, which also shows that the four refusals published
  // nothing.
  auto event = testing::next_event(events);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->kind, TaskEventKind::completed);
  EXPECT_EQ(event->revision, 4u);
  EXPECT_EQ(event->state, S::cancelled);
  EXPECT_EQ(event->correlation_id, "corr-t-run");
  EXPECT_EQ(event->payload, (Value{{"removed", true}}));
  auto snap = get_task(*runtime, "t-run");
  EXPECT_EQ(snap->state, S::cancelled);
  // Settling clears the restored mark; a slot still marked would go on asking for a stop after its
  // end.
  EXPECT_FALSE(snap->stop_requested);
  EXPECT_EQ(testing::stored_row(*h.store, "t-run").state, S::cancelled);
  // Revision 4 is now the right one, so this refusal comes from the terminal state alone.
  EXPECT_EQ(resolve_interrupted_task(*runtime, "t-run", 4, Value("again")).error().code,
            "qor.task.inspection_conflict");
}

// A transition that is not allowed, or that names an unknown task, gives an error and leaves the
// row alone.
TEST(TaskRuntimeChanges, RefusedTransitionsWriteNothing) {
  RuntimeHarness h;
  testing::insert_task_in_state(*h.store, "t-q", {});
  auto runtime = h.restore();
  TaskContext queued{"t-q", runtime};
  // Queued may not jump to running; preparing lies between them.
  auto invalid = transition_task(queued, S::running);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().code, "qor.task.invalid_transition");
  // Compared as text, so the order of the fields and the parameters "from" and "to" are fixed as
  // well.
  EXPECT_EQ(support::json::write_compact(task_error_to_json(invalid.error())),
            R"({"schemaVersion":1,"code":"qor.task.invalid_transition","category":"validation",)"
            R"("messageKey":"errors.task.invalidTransition","params":{"from":"queued","to":"running"},)"
            R"("recoverable":false,"retryable":false,"correlationId":"t-q"})");
  TaskContext unknown{"t-x", runtime};
  EXPECT_EQ(transition_task(unknown, S::preparing).error().code, "qor.task.unknown_task");
  // Still the revision of the insertion, so the refused transition was not written.
  EXPECT_EQ(testing::stored_row(*h.store, "t-q").revision, 1u);
}

// One row of the completion table. When `recorded` is false, neither an event nor a change of the
// row is expected and `payload` is not looked at.
struct CompletionCase {
  const char* name;
  std::vector<S> path;  // how the stored task got where it is
  S final_state;
  bool with_error;
  std::optional<Value> result;
  bool recorded;
  Value payload;
};

// Checks which final states are accepted from which state, and what the completed event carries:
// the error as JSON, the result, or null when neither is given.
TEST(TaskRuntimeChanges, CompletionFollowsItsTableAndPayloadRule) {
  const TaskAppError error = app_error_new("qor.test.x", TaskErrorCategory::internal, "errors.test.x", "c");
  // The table covers both sides of the rule. From preparing, failed is refused but cancelled is
  // accepted; from paused, succeeded is refused; a non-terminal target and a task that has ended
  // are refused as well.
  const CompletionCase cases[] = {
      {"failed from preparing", {S::preparing}, S::failed, true, std::nullopt, false, Value()},
      {"cancelled from preparing", {S::preparing}, S::cancelled, true, std::nullopt, true, task_error_to_json(error)},
      {"result from running", {S::preparing, S::running}, S::succeeded, false, Value(5), true, Value(5)},
      {"neither from running", {S::preparing, S::running}, S::succeeded, false, std::nullopt, true, Value()},
      {"succeeded from paused", {S::preparing, S::running, S::paused}, S::succeeded, false, Value(1), false, Value()},
      {"non-terminal", {S::preparing, S::running}, S::paused, false, std::nullopt, false, Value()},
      {"after the end", {S::preparing, S::running, S::failed}, S::cancelled, false, std::nullopt, false, Value()},
  };
  RuntimeHarness h;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    testing::insert_task_in_state(*h.store, "t" + std::to_string(i), cases[i].path);
  // Restored after the loop, since a row inserted later would be unknown to this runtime.
  auto runtime = h.restore();
  // One receiver serves all cases, so an unexpected event left by one case would show up in the
  // next.
  auto events = subscribe_task_events(*runtime);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const CompletionCase& c = cases[i];
    SCOPED_TRACE(c.name);
    TaskContext ctx{"t" + std::to_string(i), runtime};
    // Taken from the slot before the call; for the path preparing, running it is 3, and an
    // accepted completion must then be 4.
    const std::uint64_t before = get_task(*runtime, ctx.task_id)->revision;
    complete_task(ctx, c.final_state, c.with_error ? std::optional(error) : std::nullopt, c.result);
    if (c.recorded) {
      auto event = testing::next_event(events);
      ASSERT_TRUE(event.has_value());
      EXPECT_EQ(event->revision, before + 1);
      EXPECT_EQ(event->state, c.final_state);
      EXPECT_EQ(event->payload, c.payload);
      EXPECT_EQ(testing::stored_row(*h.store, ctx.task_id).state, c.final_state);
    } else {
      EXPECT_TRUE(testing::no_event_within(events, std::chrono::milliseconds(0)));
      // An unchanged revision shows that the refusal did not reach the journal.
      EXPECT_EQ(testing::stored_row(*h.store, ctx.task_id).revision, before);
    }
  }
}

// Held progress goes with the task's next write, before its own change and
// in the same commit: a report's, a completion's, or alone when the
// completion is refused.
TEST(TaskRuntimeChanges, HeldProgressIsWrittenFirstByTheNextWrite) {
  RuntimeHarness h;
  testing::insert_task_in_state(*h.store, "t", {S::preparing, S::running});
  testing::insert_task_in_state(*h.store, "p", {S::preparing, S::running, S::paused});
  auto runtime = h.restore();
  auto events = subscribe_task_events(*runtime);
  // The commit count tells one transaction holding several changes from several transactions.
  const auto commits = [&] { return h.store->lock().commits(); };
  struct Seen {
    std::uint64_t revision;
    TaskEventKind kind;
    Value payload;
  };
  // Progress held as text arrives in `payload_text` and other payloads in `payload`; both are
  // brought to a value here. A missing event becomes revision 0, which fails the comparison
  // instead of reading an empty optional.
  const auto next = [&] {
    auto e = testing::next_event(events);
    if (!e) return Seen{0, TaskEventKind::accepted, Value()};
    return Seen{e->revision, e->kind, e->payload_text ? support::json::parse(*e->payload_text).value() : e->payload};
  };
  const auto expect = [&](std::uint64_t revision, TaskEventKind kind, const Value& payload) {
    const Seen seen = next();
    EXPECT_EQ(seen.revision, revision);
    EXPECT_EQ(seen.kind, kind);
    EXPECT_EQ(seen.payload, payload);
  };

  TaskContext ctx{"t", runtime};
  // The raw strings are JSON texts with their quotes, so the first one parses to the string a.
  // Holding them publishes nothing yet.
  hold_task_progress_texts(ctx, {R"("a")", R"("b")"});
  EXPECT_TRUE(testing::no_event_within(events, std::chrono::milliseconds(0)));
  std::uint64_t before = commits();
  report_task_progress(ctx, Value(3));
  // Two held texts and the reported value are three changes in a single commit. The slot stood at
  // 3, so they become revisions 4, 5 and 6.
  EXPECT_EQ(commits(), before + 1);
  expect(4, TaskEventKind::progress, Value("a"));
  expect(5, TaskEventKind::progress, Value("b"));
  expect(6, TaskEventKind::progress, Value(3));

  hold_task_progress_texts(ctx, {R"("c")"});
  before = commits();
  complete_task(ctx, S::succeeded, std::nullopt, Value(7));
  // The held text and the completion also share one commit, with the progress first: a finished
  // task would no longer accept it.
  EXPECT_EQ(commits(), before + 1);
  expect(7, TaskEventKind::progress, Value("c"));
  expect(8, TaskEventKind::completed, Value(7));
  EXPECT_EQ(testing::stored_row(*h.store, "t").revision, 8u);

  TaskContext paused{"p", runtime};
  // This task is paused at revision 4 and cannot go to succeeded. The held text is still written
  // as revision 5, while the completion leaves neither an event nor a new state.
  hold_task_progress_texts(paused, {R"("d")"});
  complete_task(paused, S::succeeded, std::nullopt, Value(1));
  expect(5, TaskEventKind::progress, Value("d"));
  EXPECT_TRUE(testing::no_event_within(events, std::chrono::milliseconds(0)));
  EXPECT_EQ(testing::stored_row(*h.store, "p").state, S::paused);
}

// Repeated requests and requests on a finished task succeed, but only the first one on an
// unfinished task produces an event.
TEST(TaskRuntimeChanges, CancellationRequestIsRecordedOnce) {
  RuntimeHarness h;
  testing::insert_task_in_state(*h.store, "t-run", {S::preparing, S::running});
  testing::insert_task_in_state(*h.store, "t-done", {S::preparing, S::running, S::succeeded});
  auto runtime = h.restore();
  auto events = subscribe_task_events(*runtime);
  ASSERT_TRUE(request_task_cancellation(*runtime, "t-done").has_value());
  ASSERT_TRUE(request_task_cancellation(*runtime, "t-run").has_value());
  ASSERT_TRUE(request_task_cancellation(*runtime, "t-run").has_value());
  auto event = testing::next_event(events);
  ASSERT_TRUE(event.has_value());
  // The finished task was asked first, so an event of its own would have arrived ahead of this
  // one.
  EXPECT_EQ(event->task_id, "t-run");
  EXPECT_EQ(event->kind, TaskEventKind::cancel_requested);
  EXPECT_EQ(event->revision, 4u);
  // A request raises the revision from 3 to 4 but does not change the state; the task is still
  // running.
  EXPECT_EQ(event->state, S::running);
  EXPECT_TRUE(testing::no_event_within(events, std::chrono::milliseconds(0)));
  EXPECT_EQ(request_task_cancellation(*runtime, "t-x").error().code, "qor.task.unknown_task");
}

// A slot that has fallen behind takes over the newer row and then writes its own change, as long
// as that row still allows it.
TEST(TaskRuntimeChanges, OutsideWritesAreCaughtUpWithInsteadOfFreezingTheTask) {
  RuntimeHarness h;
  testing::insert_task_in_state(*h.store, "t", {S::preparing, S::running});
  auto runtime = h.restore();
  auto events = subscribe_task_events(*runtime);
  TaskContext ctx{"t", runtime};
  // A batch checkpoint written straight into the row, then the shell's
  // cancellation command: the row is two revisions ahead of the slot.
  ASSERT_TRUE(task_store_apply_change(*h.store, "t", 3, kNow, TaskChange{TaskChange::Progress{Value("checkpoint")}})
                  .has_value());
  // The checkpoint made the row 4 and this request makes it 5, while the slot still says 3.
  ASSERT_TRUE(task_store_request_cancellation(*h.store, "", "", "t", std::nullopt, kNow).has_value());

  report_task_progress(ctx, Value("mine"));
  auto event = testing::next_event(events);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->kind, TaskEventKind::progress);
  // The write at 3 conflicts, the slot takes over revision 5 and the progress becomes 6. The first
  // event is the runtime's own: the outside changes 4 and 5 are not published to its subscribers.
  EXPECT_EQ(event->revision, 6u);
  EXPECT_EQ(event->payload, Value("mine"));
  auto snap = get_task(*runtime, "t");
  EXPECT_EQ(snap->revision, 6u);
  // The request reached the slot together with the row that was caught up with.
  EXPECT_TRUE(snap->cancel_requested);
  EXPECT_FALSE(snap->journal_failed);
  EXPECT_EQ(testing::stored_row(*h.store, "t").revision, 6u);
}

// The worker's poll answers from its slot while nothing was committed, so
// every write it cannot see through the slot must still reach it: the
// shell's cancellation command goes straight into the row.
TEST(TaskRuntimeChanges, ACancellationWrittenIntoTheRowReachesTheNextPoll) {
  RuntimeHarness h;
  // A second row whose only use is to let the store commit something that does not concern the
  // polled task.
  testing::insert_task_in_state(*h.store, "other", {S::preparing, S::running});
  auto events = subscribe_task_events(*h.runtime);
  // Filled by the task's body and read only after its completion event has arrived, so the two
  // threads do not use it at the same time.
  std::vector<std::pair<std::string, bool>> polls;
  auto done = submit_plain_task(h.runtime, TaskSpec{std::nullopt, [&](TaskContext& ctx) -> TaskBodyResult {
    const auto poll = [&](std::string after) { polls.emplace_back(std::move(after), is_task_cancel_requested(ctx)); };
    poll("start");
    poll("nothing new");
    report_task_progress(ctx, Value("own write"));
    poll("own progress");
    // Moves the store's commit count without touching this task's row. The poll must not take a
    // commit elsewhere for a cancellation.
    EXPECT_TRUE(task_store_apply_change(*h.store, "other", 3, kNow, TaskChange{TaskChange::Progress{Value(1)}}));
    poll("another task's row");
    EXPECT_TRUE(task_store_request_cancellation(*h.store, "", "", ctx.task_id, std::nullopt, kNow));
    poll("cancellation in the row");
    // The answer must stay true once it has been given, even when nothing new was committed.
    poll("again");
    return Value(nullptr);
  }});
  ASSERT_TRUE(done.has_value());
  testing::events_until_completed(events, done->task_id);
  const std::vector<std::pair<std::string, bool>> expect{{"start", false},
                                                         {"nothing new", false},
                                                         {"own progress", false},
                                                         {"another task's row", false},
                                                         {"cancellation in the row", true},
                                                         {"again", true}};
  EXPECT_EQ(polls, expect);
  // The polling also left the request in the slot, so snapshots show it.
  EXPECT_TRUE(get_task(*h.runtime, done->task_id)->cancel_requested);
}

// Several payloads in one journal write: each its own event at the next
// revision, stored and published in the order given, caught up with an
// outside write as one payload is.
TEST(TaskRuntimeChanges, ProgressInABatchIsOneEventPerPayloadInOrder) {
  RuntimeHarness h;
  testing::insert_task_in_state(*h.store, "t", {S::preparing, S::running});
  auto runtime = h.restore();
  auto events = subscribe_task_events(*runtime);
  TaskContext ctx{"t", runtime};
  // Puts the row at 4 while the slot is at 3, so the batch has to catch up before it is written.
  ASSERT_TRUE(task_store_apply_change(*h.store, "t", 3, kNow, TaskChange{TaskChange::Progress{Value("outside")}})
                  .has_value());
  report_task_progress_batch(ctx, {Value(1), Value(2), Value(3)});
  for (int i = 1; i <= 3; ++i) {
    auto event = testing::next_event(events);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->kind, TaskEventKind::progress);
    // After catching up to 4, the three payloads take revisions 5, 6 and 7, which is 4 + i for i
    // from 1 to 3.
    EXPECT_EQ(event->revision, static_cast<std::uint64_t>(4 + i));
    EXPECT_EQ(event->payload, Value(i));
  }
  // An empty batch publishes nothing and, as the revision checks below show, does not use up a
  // revision.
  report_task_progress_batch(ctx, {});
  EXPECT_TRUE(testing::no_event_within(events, std::chrono::milliseconds(0)));
  // Reading after revision 4 leaves out the outside write, so exactly the batch's three events
  // remain.
  auto stored = task_store_events_after(*h.store, "t", 4);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*stored)[i].payload, Value(i + 1));
  EXPECT_EQ(get_task(*runtime, "t")->revision, 7u);
  EXPECT_EQ(testing::stored_row(*h.store, "t").revision, 7u);

  // Payloads given as text: published as they are, stored as their values.
  ASSERT_TRUE(task_store_apply_change(*h.store, "t", 7, kNow, TaskChange{TaskChange::Progress{Value("outside")}})
                  .has_value());
  // The outside write just made is revision 8, so these two texts become 9 and 10.
  report_task_progress_texts(ctx, {R"({"files":1})", R"("two")"});
  for (const char* text : {R"({"files":1})", R"("two")"}) {
    auto event = testing::next_event(events);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->payload_text, text);
    // The published event carries the text alone and its value stays null, so a subscriber has to
    // look at both fields. Events read back from the store carry the parsed value instead.
    EXPECT_EQ(event->payload, Value());
  }
  stored = task_store_events_after(*h.store, "t", 8);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].payload, (Value{{"files", 1}}));
  EXPECT_EQ((*stored)[1].payload, Value("two"));
  EXPECT_EQ(get_task(*runtime, "t")->revision, 10u);
}

// When the newer row no longer allows the change, the slot is frozen: one failure event is
// published and later changes are refused.
TEST(TaskRuntimeChanges, ConflictThatCannotBeAbsorbedFreezesTheTask) {
  RuntimeHarness h;
  testing::insert_task_in_state(*h.store, "t", {S::preparing, S::running});
  auto runtime = h.restore();
  auto events = subscribe_task_events(*runtime);
  TaskContext ctx{"t", runtime};
  // Another writer finished the task: progress is no longer legal there.
  ASSERT_TRUE(task_store_apply_change(*h.store, "t", 3, kNow,
                                      TaskChange{TaskChange::Completed{std::nullopt, std::nullopt, S::failed}})
                  .has_value());
  // The slot is at 3 and running, the row at 4 and failed. A terminal state takes no progress, so
  // the conflict is returned and the slot is not brought up to the row.
  report_task_progress(ctx, Value("late"));
  auto event = testing::next_event(events);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->kind, TaskEventKind::persistence_failed);
  // This is the slot's own 3 raised by one, and the state below is the slot's too: running, not
  // the failed state that is stored.
  EXPECT_EQ(event->revision, 4u);
  EXPECT_EQ(event->state, S::running);
  EXPECT_EQ(event->correlation_id, "corr-t");
  EXPECT_EQ(event->payload["code"], "qor.task.journal_write_failed");
  EXPECT_EQ(event->payload["correlationId"], "corr-t");

  auto snap = get_task(*runtime, "t");
  EXPECT_TRUE(snap->journal_failed);
  EXPECT_TRUE(snap->stop_requested);
  auto later = transition_task(ctx, S::paused);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().code, "qor.task.journal_write_failed");
  // A refusal on a task that is already frozen names the bare task id, while the event for the
  // original failure names "corr-t".
  EXPECT_EQ(later.error().correlation_id, "t");
  EXPECT_EQ(request_task_cancellation(*runtime, "t").error().correlation_id, "t");
  // Progress and completion on a frozen task are dropped without an event.
  report_task_progress(ctx, Value("ignored"));
  complete_task(ctx, S::succeeded, std::nullopt, Value(1));
  EXPECT_TRUE(testing::no_event_within(events, std::chrono::milliseconds(0)));
  // The state written by the other writer stands; the late completion did not replace it.
  EXPECT_EQ(testing::stored_row(*h.store, "t").state, S::failed);
}

// A store failure that is not a revision conflict is not tried again: the transition fails and the
// task is frozen.
TEST(TaskRuntimeChanges, FailedWriteDuringATransitionNamesTheCorrelationId) {
  RuntimeHarness h;
  testing::insert_task_in_state(*h.store, "t", {});
  auto runtime = h.restore();
  auto events = subscribe_task_events(*runtime);
  auto raw = testing::raw_connection(h.dir / "tasks.db");
  // Triggers belong to the database, not to a connection, so this one also aborts the event
  // inserts made through the store's own connection.
  testing::exec_sql(raw, "CREATE TRIGGER refuse BEFORE INSERT ON task_events BEGIN SELECT RAISE(ABORT, 'no'); END");
  TaskContext ctx{"t", runtime};
  auto failed = transition_task(ctx, S::preparing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "qor.task.journal_write_failed");
  // The call that meets the failure reports "corr-t"; compare the bare id given for calls on a
  // task frozen earlier.
  EXPECT_EQ(failed.error().correlation_id, "corr-t");
  EXPECT_TRUE(failed.error().recoverable);
  auto event = testing::next_event(events);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->kind, TaskEventKind::persistence_failed);
  // The event says 2, the slot's 1 raised by one, while the row stays at 1 because nothing of the
  // change was kept.
  EXPECT_EQ(event->revision, 2u);
  EXPECT_EQ(event->state, S::queued);
  EXPECT_EQ(testing::stored_row(*h.store, "t").revision, 1u);
  // A frozen task reads as asked to stop, so a body that polls learns of the failure this way.
  EXPECT_TRUE(is_task_cancel_requested(ctx));
}

// Dropping a receiver does not touch the list at once; its sender is removed when the next send to
// it fails.
TEST(TaskRuntimeSubscribers, DroppedReceiverLeavesAtTheNextBroadcast) {
  RuntimeHarness h;
  auto kept = subscribe_task_events(*h.runtime);
  {
    // Its receiver ends with this block, while its sender stays in the list between the other two.
    auto dropped = subscribe_task_events(*h.runtime);
  }
  // The last subscriber takes the event itself, every other one a copy.
  auto last = subscribe_task_events(*h.runtime);
  TaskEvent event;
  event.task_id = "t";
  event.revision = 1;
  event.payload = Value{{"files", Value::array({"a", "b"})}};
  // Passed as a copy, so `event` is still whole for the comparisons below.
  broadcast_task_event(*h.runtime, event);
  // Three senders were in the list; the one without a receiver was erased during the broadcast,
  // and the one after it was still served.
  EXPECT_EQ(h.runtime->subscribers.lock()->size(), 2u);
  for (auto* receiver : {&kept, &last}) {
    auto got = testing::next_event(*receiver);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, event);
  }
  // Subscribed after the broadcast, so it must find nothing waiting.
  auto late = subscribe_task_events(*h.runtime);
  EXPECT_TRUE(testing::no_event_within(late, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace qor::orchestrator
