/*
 * Tests the idempotent commands against a real store in a temporary directory, through the public
 * functions and with row counts taken directly from the tables. The fixture's helpers fill in
 * fixed times and a standard receipt, so each test names just the kind, key, fingerprint and task
 * it is about. The last test needs no store and checks the text form of a cancellation result
 * alone.
 */
#include "orchestrator/task_store/command_idempotency.h"

#include <gtest/gtest.h>

#include "orchestrator/task_store/task_store_test_util.h"

namespace qor::orchestrator::command_idempotency_test {
namespace {

using Json = support::json::Value;

constexpr const char* kCreated = "2024-05-06T07:08:09.000Z";
// One second after kCreated, so a test can tell an updated time from the creation time.
constexpr const char* kNow = "2024-05-06T07:08:10.000Z";

// Built from the task id, so a replayed response shows which task it was first given for.
Json receipt_for(const std::string& task_id) {
  return Json{{"schemaVersion", 1}, {"taskId", task_id}, {"acceptedRevision", 1}, {"initialState", "queued"}};
}

class CommandReceipts : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::open_store(dir_ / "journal.db");
    // A fatal failure in SetUp keeps the test body from running, so the helpers can dereference
    // store_ without a check.
    ASSERT_NE(store_, nullptr);
  }
  TaskStoreResult<CommandAcceptance> accept(const std::string& kind, const std::string& key,
                                            const std::string& fingerprint, const std::string& task_id) {
    return task_store_accept_idempotent_command(*store_, kind, key, fingerprint, {task_id, "corr", kCreated},
                                                receipt_for(task_id));
  }
  // Takes the store's lock for itself and gives it up on return, so it is called while the test
  // holds no connection. `table` is pasted into the SQL and must be a literal table name.
  std::int64_t count(const char* table) {
    auto conn = store_->lock();
    return conn.db().query_int64(std::string("SELECT count(*) FROM ") + table).value();
  }
  // The default fingerprint makes two calls with the same key count as the same request; a test
  // passes another one to provoke a conflict.
  TaskStoreResult<CancellationCommandResult> cancel(const std::string& key, const std::string& task_id,
                                                    std::optional<std::uint64_t> observed = std::nullopt,
                                                    const std::string& fingerprint = "fp") {
    return task_store_request_cancellation(*store_, key, fingerprint, task_id, observed, kNow);
  }

  // Declared before store_, so the store is destroyed first and the directory that holds its file
  // goes last.
  testing::TempDir dir_;
  std::unique_ptr<SqliteTaskStore> store_;
};

TEST_F(CommandReceipts, SameRequestReplaysOtherRequestConflicts) {
  auto first = accept("library.removeFiles", "k-1", "fp-a", "t-1");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const auto& inserted = std::get<CommandAcceptance::Inserted>(first->value);
  EXPECT_EQ(inserted.task.task_id, "t-1");
  EXPECT_EQ(inserted.event.kind, TaskEventKind::accepted);

  // The repeat asks for t-2 on purpose: getting t-1 back proves the answer comes from the receipt
  // and not from the new arguments.
  auto replay = accept("library.removeFiles", "k-1", "fp-a", "t-2");
  ASSERT_TRUE(replay.has_value());
  const auto& replayed = std::get<CommandAcceptance::Replayed>(replay->value);
  EXPECT_EQ(replayed.task_id, "t-1");
  EXPECT_EQ(replayed.response, receipt_for("t-1"));

  // A different last letter, a trailing space and a bare prefix: near misses that would slip
  // through if the comparison trimmed or shortened the fingerprint.
  for (const char* other : {"fp-b", "fp-a ", "fp-"}) {
    auto conflict = accept("library.removeFiles", "k-1", other, "t-3");
    ASSERT_FALSE(conflict.has_value());
    EXPECT_EQ(conflict.error().message(),
              "idempotency key k-1 was reused for a different library.removeFiles request");
  }
  // One row in each table shows that neither the replay nor the three conflicts wrote anything.
  EXPECT_EQ(count("tasks"), 1);
  EXPECT_EQ(count("task_events"), 1);
  EXPECT_EQ(count("command_idempotency"), 1);

  // Keys are scoped by kind.
  auto other_kind = accept("library.reconcileSources", "k-1", "fp-z", "t-4");
  ASSERT_TRUE(other_kind.has_value());
  EXPECT_TRUE(std::holds_alternative<CommandAcceptance::Inserted>(other_kind->value));
  EXPECT_EQ(count("command_idempotency"), 2);
}

TEST_F(CommandReceipts, FailedAcceptanceStoresNoReceipt) {
  ASSERT_TRUE(accept("k", "k-1", "fp", "t-1").has_value());
  // The key k-2 is free, but t-1 already exists, so the failure comes from the database while the
  // task is inserted, before any receipt is written.
  auto taken = accept("k", "k-2", "fp", "t-1");
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().is<TaskStoreError::Database>());

  auto empty = accept("k", "", "fp", "t-9");
  ASSERT_FALSE(empty.has_value());
  // The message ends after the colon because the refused value it would show is the empty key.
  EXPECT_EQ(empty.error().message(), "invalid persisted idempotency key: ");
  EXPECT_EQ(count("tasks"), 1);
  EXPECT_EQ(count("command_idempotency"), 1);
}

TEST_F(CommandReceipts, ListingIsPerKindInKeyOrder) {
  // A kind with no receipts gives an empty list, not an error.
  EXPECT_TRUE(task_store_list_idempotency_keys(*store_, "library.removeFiles").value().empty());
  ASSERT_TRUE(accept("library.removeFiles", "k-b", "fp-1", "t-1").has_value());
  // Stored after k-b but expected before it, so insertion order would fail the test. The key k-0
  // would sort ahead of both and must stay out because its kind differs.
  ASSERT_TRUE(accept("library.removeFiles", "k-a", "fp-2", "t-2").has_value());
  ASSERT_TRUE(accept("other", "k-0", "fp-3", "t-3").has_value());
  EXPECT_EQ(task_store_list_idempotency_keys(*store_, "library.removeFiles").value(),
            (std::vector<IdempotencyReceipt>{{"k-a", "fp-2", "t-2"}, {"k-b", "fp-1", "t-1"}}));
}

// Walks one task through its life: accepted at revision 1, cancellation requested at 2, ended at
// 3. Each step relies on the revision left by the one before.
TEST_F(CommandReceipts, ThreeCancellationOutcomes) {
  ASSERT_TRUE(accept("k", "k-1", "fp", "t-1").has_value());

  // The observed revision 7 does not match the task's 1, which shows that it is passed on to the
  // event and does not block the command.
  auto requested = cancel("c-1", "t-1", 7);
  ASSERT_TRUE(requested.has_value()) << requested.error().message();
  const auto& recorded = std::get<CancellationCommandResult::Recorded>(requested->value);
  EXPECT_EQ(recorded.result,
            (StoredCancellationResult{"t-1", 2, TaskState::queued, CancellationOutcome::requested}));
  ASSERT_TRUE(recorded.event.has_value());
  EXPECT_EQ(*recorded.event, (TaskEvent{"t-1", 2, TaskEventKind::cancel_requested, TaskState::queued, kNow,
                                        "corr", Json{{"commandId", "c-1"}, {"observedRevision", 7}}}));
  auto row = task_store_get_task(*store_, "t-1").value();
  EXPECT_TRUE(row->cancel_requested);
  EXPECT_EQ(row->revision, 2u);
  EXPECT_EQ(row->updated_at, kNow);
  // A request only sets the flag; the state stays queued until a separate change ends the task.
  EXPECT_EQ(row->state, TaskState::queued);

  // A new key finds the flag already set, so the revision stays at 2 and no event is written.
  auto again = cancel("c-2", "t-1");
  ASSERT_TRUE(again.has_value());
  const auto& second = std::get<CancellationCommandResult::Recorded>(again->value);
  EXPECT_EQ(second.result.outcome, CancellationOutcome::already_requested);
  EXPECT_EQ(second.result.revision, 2u);
  EXPECT_FALSE(second.event.has_value());

  // The task ends; a new command finds it terminal, a repeated one replays.
  ASSERT_TRUE(task_store_apply_change(*store_, "t-1", 2, kNow,
                                      {TaskChange::Completed{std::nullopt, std::nullopt, TaskState::cancelled}})
                  .has_value());
  // The flag is still a fact of this task's past, yet the terminal state decides the outcome.
  auto ended = cancel("c-3", "t-1");
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(std::get<CancellationCommandResult::Recorded>(ended->value).result,
            (StoredCancellationResult{"t-1", 3, TaskState::cancelled, CancellationOutcome::already_terminal}));
  // The task is now cancelled at revision 3, but the old key still answers with revision 2 and
  // queued, as first recorded.
  auto replay = cancel("c-1", "t-1", 7);
  ASSERT_TRUE(replay.has_value());
  EXPECT_EQ(std::get<CancellationCommandResult::Replayed>(replay->value).result,
            (StoredCancellationResult{"t-1", 2, TaskState::queued, CancellationOutcome::requested}));
  auto conflict = cancel("c-1", "t-1", 7, "fp-other");
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().message(),
            "idempotency key c-1 was reused for a different task.requestCancellation request");

  // Three events: the acceptance, the one effective cancellation request and the completion. Three
  // cancellation receipts: c-1, c-2 and c-3, the last two stored although they changed nothing.
  EXPECT_EQ(count("task_events"), 3);
  EXPECT_EQ(task_store_list_idempotency_keys(*store_, kCancellationCommandKind).value().size(), 3u);
}

TEST_F(CommandReceipts, CancellationOfUnknownTaskKeepsTheKeyFree) {
  auto unknown = cancel("c-1", "t-9");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unknown task t-9");
  // Creates the very task that was missing, so the same key can be tried again. Had the failed
  // attempt left a receipt, the second call would replay instead of record.
  ASSERT_TRUE(accept("k", "k-1", "fp", "t-9").has_value());
  auto later = cancel("c-1", "t-9");
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(std::holds_alternative<CancellationCommandResult::Recorded>(later->value));
}

TEST_F(CommandReceipts, CancellationWithoutCommandIdKeepsNoReceipt) {
  ASSERT_TRUE(accept("k", "k-1", "fp", "t-1").has_value());
  ASSERT_TRUE(accept("k", "k-2", "fp", "t-2").has_value());
  // Two tasks share the empty key. If it were stored as a receipt, the second call would replay
  // the result for t-1 instead of recording a request on t-2.
  for (const char* task : {"t-1", "t-2"}) {
    auto r = cancel("", task);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const auto& recorded = std::get<CancellationCommandResult::Recorded>(r->value);
    EXPECT_EQ(recorded.result.outcome, CancellationOutcome::requested);
    ASSERT_TRUE(recorded.event.has_value());
    // The commandId member is present and holds the empty string.
    EXPECT_EQ(recorded.event->payload, Json({{"commandId", ""}}));
  }
  EXPECT_TRUE(task_store_list_idempotency_keys(*store_, kCancellationCommandKind).value().empty());
}

TEST_F(CommandReceipts, UnreadableStoredResponseIsJsonFailure) {
  ASSERT_TRUE(accept("k", "k-1", "fp", "t-1").has_value());
  ASSERT_TRUE(cancel("c-1", "t-1").has_value());
  {
    // The connection lives in its own block so that the lock is released before the commands below
    // take it. The UPDATE has no WHERE clause and cuts the JSON short in both receipts, one of
    // each kind.
    auto conn = store_->lock();
    ASSERT_TRUE(conn.db().exec("UPDATE command_idempotency SET response_json = '{\"taskId\":\"t-1\"'").has_value());
  }
  // The fingerprints match here and in the cancellation below, so both calls get past the conflict
  // check and fail on reading the response.
  auto accepted = accept("k", "k-1", "fp", "t-1");
  ASSERT_FALSE(accepted.has_value());
  EXPECT_TRUE(accepted.error().is<TaskStoreError::Json>());
  auto cancelled = cancel("c-1", "t-1");
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().is<TaskStoreError::Json>());
}

TEST(StoredCancellationResultText, WritesCompactAndReadsBothForms) {
  // The quote in the task id checks escaping on the way out and back in.
  const StoredCancellationResult result{"t-\"1", 5, TaskState::waiting_for_input,
                                        CancellationOutcome::already_requested};
  const std::string text = write_stored_cancellation_result(result);
  EXPECT_EQ(text, R"({"taskId":"t-\"1","revision":5,"state":"waiting_for_input","outcome":"already_requested"})");
  EXPECT_EQ(read_stored_cancellation_result(text).value(), result);
  // Members in another order plus an unknown one: both are accepted in the object form.
  EXPECT_EQ(read_stored_cancellation_result(
                R"({"outcome":"already_terminal","extra":[1],"state":"failed","revision":2,"taskId":"t"})")
                .value(),
            (StoredCancellationResult{"t", 2, TaskState::failed, CancellationOutcome::already_terminal}));
  // Elements are matched by position, in the order in which the members are written.
  EXPECT_EQ(read_stored_cancellation_result(R"(["t",3,"queued","requested"])").value(),
            (StoredCancellationResult{"t", 3, TaskState::queued, CancellationOutcome::requested}));

  // Each text breaks one rule, in order: missing outcome, wrong case in the state, unknown
  // outcome, negative revision, outcome of the wrong type, short array, bare string, unclosed
  // object, repeated member, and text after the end.
  const char* refused[] = {
      R"({"taskId":"t","revision":2,"state":"failed"})",
      R"({"taskId":"t","revision":2,"state":"Failed","outcome":"requested"})",
      R"({"taskId":"t","revision":2,"state":"failed","outcome":"done"})",
      R"({"taskId":"t","revision":-2,"state":"failed","outcome":"requested"})",
      R"({"taskId":"t","revision":2,"state":"failed","outcome":1})",
      R"(["t",3,"queued"])",
      R"("t")",
      R"({"taskId":"t")",
      R"({"taskId":"t","revision":2,"revision":3,"state":"failed","outcome":"requested"})",
      R"({"taskId":"t","revision":2,"state":"failed","outcome":"requested"} x)",
  };
  for (const char* text : refused) {
    auto r = read_stored_cancellation_result(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(r.error().is<TaskStoreError::Json>()) << text;
  }
  auto bad_outcome = read_stored_cancellation_result(R"(["t",3,"queued","done"])");
  ASSERT_FALSE(bad_outcome.has_value());
  // The message must list the accepted words, so that whoever reads the error can see what was
  // expected.
  EXPECT_NE(bad_outcome.error().message().find("`requested`, `already_requested`"), std::string::npos)
      << bad_outcome.error().message();
}

}  // namespace
}  // namespace qor::orchestrator
