// Shutdown of a provider whose work is still running: the task holding a
// project lease of this instance blocks the stop until it ends or the user
// forces it.
#include <gtest/gtest.h>

#include "harness.h"
#include "orchestrator/task_store/project_leases.h"
#include "orchestrator/task_store/sqlite_task_store.h"
#include "orchestrator/task_store/task_rows.h"
#include "support/json/json.h"

namespace qor::e2e::provider_shutdown_test {
namespace {

namespace oc = orchestrator;
using support::json::Value;

// A well-formed digest key, the prefix plus 64 hex digits, that is the hash of no real project;
// the lease needs only a key, so no project folder is made.
const std::string kProject = "sha256:" + std::string(64, 'c');

// `payload` goes in as raw JSON and nothing is escaped, so callers pass a complete JSON value and
// an id and kind free of quotes and backslashes.
std::string frame(const std::string& id, const std::string& kind, const std::string& payload) {
  return R"({"frameVersion":"0.1","frameId":")" + id + R"(","kind":")" + kind + R"(","payload":)" + payload + "}";
}

// Replies are compared as whole strings, so key order and spacing count as well as the values;
// `id` must be the one of the request being answered.
std::string response(const std::string& id, const std::string& payload) {
  return R"({"frameVersion":"0.1","frameId":")" + id + R"(","kind":"response","payload":)" + payload + "}";
}

TEST(ProviderShutdown, LeasedTaskBlocksUntilItEndsOrIsForced) {
  // Revision 3 is where the two state changes below leave the task; adding or dropping one changes
  // this number and the revision the completion passes.
  const std::string blocking = R"([{"taskId":"mut-1","revision":3,"state":"running"}])";
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "waited");
    TempDir dir;
    const std::string db = (dir.path() / "journal" / "tasks.db").string();
    ProgramRun provider("qor_wyk_provider", {.args = {"--database", db},
                                             .env = {{"QOR_PROVIDER_DATA", (dir.path() / "data").string()}}});
    ASSERT_TRUE(provider.write_line(R"({"frameVersion":"0.1","frameId":"h","kind":"handshake"})"));
    auto hello = provider.read_line();
    ASSERT_TRUE(hello) << provider.stderr_text();
    auto hello_json = support::json::parse(*hello);
    ASSERT_TRUE(hello_json);
    // The lease below is taken under this id, which is known only from the handshake reply, so the
    // handshake has to come before the lease.
    const std::string instance = (*hello_json)["payload"]["providerInstanceId"].get<std::string>();

    // A mutation of this instance, running and holding its project's lease.
    auto store = oc::SqliteTaskStore::create(support::RootName::named(db));
    ASSERT_TRUE(store);
    ASSERT_TRUE(oc::task_store_open(**store));
    ASSERT_TRUE(oc::task_store_insert_task(**store, {"mut-1", "corr-mut-1", "2026-01-01T00:00:00.000Z"}));
    // Each change names the revision it expects to find and raises it by one: the inserted task is
    // at 1, `preparing` takes it to 2, `running` to 3.
    for (auto [rev, state] : {std::pair{1u, oc::TaskState::preparing}, std::pair{2u, oc::TaskState::running}}) {
      ASSERT_TRUE(oc::task_store_apply_change(**store, "mut-1", rev, "2026-01-01T00:00:01.000Z",
                                              oc::TaskChange{oc::TaskChange::StateChanged{Value::object(), state}}));
    }
    ASSERT_TRUE(oc::acquire_project_lease(**store, kProject, instance, "mut-1", "2026-01-01T00:00:01.000Z"));

    // Nothing ends the task during these 20 ms, so the short wait runs out and the reply asks for
    // a choice.
    ASSERT_TRUE(provider.write_line(frame("p", "prepare_shutdown", R"({"timeoutMs":20})")));
    EXPECT_EQ(provider.read_line(),
              response("p", R"({"contractVersion":"0.1","outcome":"needs_user_choice","blockingTasks":)" + blocking + "}"));

    if (force) {
      ASSERT_TRUE(provider.write_line(frame("f", "continue_shutdown", R"({"decision":"force","userDecisionId":"u-1"})")));
      EXPECT_EQ(provider.read_line(),
                response("f", R"({"contractVersion":"0.1","outcome":"forced","userDecisionId":"u-1","interruptedTasks":)" +
                                  blocking + "}"));
      // Read through the test's own connection once the reply is in: the forced stop keeps the
      // lease and marks it for recovery.
      auto leases = oc::list_leased_projects(**store);
      ASSERT_TRUE(leases);
      ASSERT_EQ(leases->size(), 1u);
      EXPECT_TRUE(leases->front().recovery_required);
    } else {
      // The task ends before the `wait` frame is sent, so the 5000 ms are only an upper bound.
      ASSERT_TRUE(oc::task_store_apply_change(
          **store, "mut-1", 3, "2026-01-01T00:00:02.000Z",
          oc::TaskChange{oc::TaskChange::Completed{std::nullopt, Value(1), oc::TaskState::succeeded}}));
      ASSERT_TRUE(provider.write_line(frame("w", "continue_shutdown", R"({"decision":"wait","timeoutMs":5000})")));
      EXPECT_EQ(provider.read_line(),
                response("w", R"({"contractVersion":"0.1","outcome":"safe_to_stop","blockingTasks":[]})"));
    }
    EXPECT_EQ(provider.wait(), 0) << provider.stderr_text();
    // Each frame got exactly one line; anything extra printed while stopping fails here.
    EXPECT_EQ(provider.remaining_stdout(), "");
  }
}

}  // namespace
}  // namespace qor::e2e
