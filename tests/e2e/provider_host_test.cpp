// The provider's line protocol end to end: handshake, protocol errors,
// routing refusals, demonstration tasks, recovery at start, the lock, the
// frame size limit and shutdown.
#include <gtest/gtest.h>
#include <signal.h>


#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "harness.h"
#include "own_vfs_reads.h"
#include "orchestrator/task_store/sqlite_task_store.h"
#include "orchestrator/task_store/task_rows.h"
#include "support/codec/codec.h"
#include "support/json/json.h"
#include "wire_lines.h"

namespace qor::e2e::provider_host_test {
namespace {

namespace oc = orchestrator;
using support::json::Value;

struct Provider {
  TempDir dir;
  std::string db() const { return (dir.path() / "journal" / "tasks.db").string(); }
  RunOptions options() const {
    return {.args = {"--database", db()}, .env = {{"QOR_PROVIDER_DATA", (dir.path() / "data").string()}}};
  }
};

// What every start-up in the fixture's environment announces before the loop
// runs: no editor under the default editors root and no project root.
const std::string kFaceNotices =
    "QOR provider: no usable editor selection (NotDetected); job execution stays unavailable\n"
    "QOR provider: QOR_PROJECT_ROOT unset; job execution stays unavailable\n";

// Every correlation id is "c-1".
const wire_lines::Frames wire{.correlation = "c-1"};

std::string error_reply(const std::string& frame_id, const std::string& request_id, const std::string& code,
                        const std::string& category, const std::string& key) {
  return R"({"frameVersion":"0.1","frameId":")" + frame_id +
         R"(","kind":"response","payload":{"contractVersion":"0.1","requestId":")" + request_id +
         R"(","ok":false,"error":{"contractVersion":"0.1","code":")" + code + R"(","category":")" + category +
         R"(","messageKey":")" + key + R"(","recoverable":true,"retryable":false,"correlationId":"c-1"}}})";
}

using wire_lines::lines_of;

TEST(ProviderHost, HandshakeAndFrameRefusals) {
  Provider p;
  const std::string input =
      "{\"frameVersion\":\"0.1\",\"frameId\":\"h\",\"kind\":\"handshake\"}\n"
      "{\"frameVersion\":\"0.1\",\"frameId\":\"h2\",\"kind\":\"handshake\",\"payload\":{}}\n"
      "{\"frameVersion\":\"0.1\",\"frameId\":\"k\",\"kind\":\"Request\"}\n"
      "not json\n"
      "\r\n"
      "{\"frameVersion\":\"0.2\",\"frameId\":\"v\",\"kind\":\"request\"}\n"
      "{\"frameVersion\":\"0.1\",\"frameId\":\"\",\"kind\":\"request\"}\n"
      "[\"0.1\",\"arr\",\"handshake\"] \r\r\n"
      "{\"frameVersion\":\"0.1\",\"frameId\":\"c\",\"kind\":\"request\",\"payload\":{\"contractVersion\":\"0.2\","
      "\"requestId\":\"r\",\"correlationId\":\"c-1\"}}\n"
      "{\"frameVersion\":\"0.1\",\"frameId\":\"a\",\"kind\":\"request\",\"payload\":[1]}\n" +
      wire.request("u", "task.getx") + "\n" + wire.request("t", "terms.") + "\n" + wire.request("j", "job.execute") +
      "\n";
  auto o = run_program("qor_wyk_provider", p.options(), input);
  ASSERT_EQ(o.status, 0) << o.err;
  const auto lines = lines_of(o.out);
  ASSERT_EQ(lines.size(), 13u) << o.out;
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\{"frameVersion":"0.1","frameId":"h","kind":"response","payload":\{"contractVersion":"0.1",)"
                           R"("supportedContractVersions":\["0.1"\],"providerBuildId":"0.1.0",)"
                           R"("providerInstanceId":"provider-[0-9]+-[0-9]+","downloadIngest":true\}\})")))
      << lines[0];
  EXPECT_EQ(lines[1], R"({"frameVersion":"0.1","frameId":"h2","kind":"protocol_error","payload":{"code":"qor.provider.invalid_handshake"}})");
  EXPECT_EQ(lines[2], R"({"frameVersion":"0.1","frameId":"k","kind":"response","payload":{"code":"qor.provider.unknown_frame_kind"}})");
  const std::string invalid = R"({"frameVersion":"0.1","frameId":"invalid","kind":"protocol_error","payload":{"code":"qor.provider.invalid_frame"}})";
  EXPECT_EQ(lines[3], invalid);
  EXPECT_EQ(lines[4], invalid);
  EXPECT_EQ(lines[5], R"({"frameVersion":"0.1","frameId":"v","kind":"protocol_error","payload":{"code":"qor.provider.unsupported_frame_version"}})");
  EXPECT_EQ(lines[6], R"({"frameVersion":"0.1","frameId":"","kind":"protocol_error","payload":{"code":"qor.provider.unsupported_frame_version"}})");
  EXPECT_TRUE(lines[7].starts_with(R"({"frameVersion":"0.1","frameId":"arr","kind":"response","payload":{"contractVersion")"));
  EXPECT_EQ(lines[8], error_reply("c", "r", "qor.provider.unsupported_contract", "validation",
                                  "errors.provider.unsupportedContract"));
  EXPECT_EQ(lines[9], R"({"frameVersion":"0.1","frameId":"a","kind":"response","payload":{"contractVersion":"0.1","requestId":"invalid","ok":false,"error":{"contractVersion":"0.1","code":"qor.provider.unsupported_contract","category":"validation","messageKey":"errors.provider.unsupportedContract","recoverable":true,"retryable":false,"correlationId":"invalid"}}})");
  EXPECT_EQ(lines[10], error_reply("u", "q-u", "qor.provider.unknown_method", "validation", "errors.provider.unknownMethod"));
  EXPECT_EQ(lines[11], error_reply("t", "q-t", "qor.terms.invalid_params", "validation", "errors.terms.failed"));
  EXPECT_EQ(lines[12], error_reply("j", "q-j", "qor.job.unavailable", "unavailable", "errors.job.unavailable"));
}

TEST(ProviderHost, DemonstrationTaskAdvancesOneStepPerLine) {
  Provider p;
  ProgramRun run("qor_wyk_provider", p.options());
  auto next = [&] { return run.read_line().value_or("<none>"); };
  auto kind_of = [](const std::string& line) { return support::json::parse(line)->at("kind").get<std::string>(); };
  auto event_of = [](const std::string& line) {
    auto v = *support::json::parse(line);
    return v["frameId"].get<std::string>() + " " + v["payload"]["kind"].get<std::string>() + " " +
           v["payload"]["state"].get<std::string>();
  };
  run.write_line(wire.request("d", "task.startDemo", R"(,"commandId":"abc")"));
  EXPECT_EQ(kind_of(next()), "response");
  // sha256("abc") begins ba7816bf8f01.
  EXPECT_EQ(event_of(next()), "sqlite-demo-ba7816bf8f01-1 task.accepted queued");
  run.write_line("x");
  EXPECT_EQ(event_of(next()), "sqlite-demo-ba7816bf8f01-2 task.stateChanged preparing");
  EXPECT_EQ(kind_of(next()), "protocol_error");
  run.write_line(wire.request("d2", "task.startDemo", R"(,"commandId":"abc")"));
  EXPECT_EQ(event_of(next()), "sqlite-demo-ba7816bf8f01-3 task.stateChanged running");
  const auto replay = next();
  // The step runs before the line is handled, so the repeated start shows the
  // task already running, and writes nothing (no event follows).
  EXPECT_NE(replay.find(R"("state":"running")"), std::string::npos) << replay;
  run.write_line(wire.request("cx", "task.requestCancellation",
                              R"(,"commandId":"cancel-1","params":{"taskId":"demo-ba7816bf8f01"})"));
  EXPECT_NE(next().find(R"("outcome":"requested")"), std::string::npos);
  EXPECT_EQ(event_of(next()), "sqlite-demo-ba7816bf8f01-4 task.cancellationRequested running");
  run.write_line(wire.request("g", "task.get", R"(,"params":{"taskId":"demo-ba7816bf8f01"})"));
  EXPECT_EQ(event_of(next()), "sqlite-demo-ba7816bf8f01-5 task.completed cancelled");
  const auto got = next();
  EXPECT_NE(got.find(R"("state":"cancelled","cancellationRequested":true,"recoveryDisposition":"none")"), std::string::npos)
      << got;
  EXPECT_EQ(run.wait(), 0);
}

// A journal left by an earlier run: unfinished production and demonstration
// tasks are finished at start, others keep their state, and every task that
// was unfinished reports "inspect_required".
TEST(ProviderHost, RecoveryAtStart) {
  Provider p;
  {
    auto store = oc::SqliteTaskStore::create(support::RootName::named(p.db()));
    ASSERT_TRUE(store);
    ASSERT_TRUE(oc::task_store_open(**store));
    using S = oc::TaskState;
    auto make = [&](const std::string& id, std::vector<S> path) {
      ASSERT_TRUE(oc::task_store_insert_task(**store, {id, "corr-" + id, "2026-01-01T00:00:00.000Z"}));
      std::uint64_t rev = 1;
      for (S s : path) {
        const bool terminal = oc::task_state_is_terminal(s);
        const oc::TaskChange change =
            terminal ? oc::TaskChange{oc::TaskChange::Completed{std::nullopt, Value(1), s}}
                     : oc::TaskChange{oc::TaskChange::StateChanged{Value::object(), s}};
        ASSERT_TRUE(oc::task_store_apply_change(**store, id, rev++, "2026-01-01T00:00:01.000Z", change));
      }
    };
    make("prod-a1", {S::preparing, S::running});
    make("prod-b2", {});
    make("demo-c3", {S::preparing, S::running, S::paused});
    make("dl-d4", {S::preparing, S::running});
    make("prod-e5", {S::preparing, S::running, S::succeeded});
    make("prod-", {S::preparing, S::running});
    make("Prod-x", {S::preparing, S::running});
  }
  auto o = run_program("qor_wyk_provider", p.options(), wire.request("l", "task.list") + "\n");
  ASSERT_EQ(o.status, 0) << o.err;
  auto reply = support::json::parse(lines_of(o.out).at(0));
  ASSERT_TRUE(reply);
  std::map<std::string, Value> by_id;
  for (const auto& t : (*reply)["payload"]["value"]["tasks"]) by_id[t["taskId"].get<std::string>()] = t;
  auto state_of = [&](const std::string& id) { return by_id[id]["state"].get<std::string>(); };
  auto disposition = [&](const std::string& id) { return by_id[id]["recoveryDisposition"].get<std::string>(); };
  EXPECT_EQ(state_of("prod-a1"), "failed");
  EXPECT_EQ(by_id["prod-a1"]["error"]["code"], "qor.task.interrupted");
  EXPECT_EQ(by_id["prod-a1"]["error"]["category"], "external_failure");
  EXPECT_EQ(by_id["prod-a1"]["error"]["correlationId"], "corr-prod-a1");
  EXPECT_EQ(state_of("prod-b2"), "cancelled");
  EXPECT_FALSE(by_id["prod-b2"].contains("error"));
  EXPECT_EQ(state_of("demo-c3"), "failed");
  EXPECT_EQ(state_of("dl-d4"), "running");
  EXPECT_EQ(state_of("prod-e5"), "succeeded");
  EXPECT_EQ(by_id["prod-e5"]["result"], 1);
  EXPECT_EQ(state_of("prod-"), "failed");
  EXPECT_EQ(state_of("Prod-x"), "running");
  for (const char* id : {"prod-a1", "prod-b2", "demo-c3", "dl-d4", "prod-", "Prod-x"}) {
    EXPECT_EQ(disposition(id), "inspect_required") << id;
  }
  EXPECT_EQ(disposition("prod-e5"), "none");
}

// Cancelling a download task queues the "abandon" intent for its download
// (the task's correlation id); the intent frame is written when the next line
// arrives, before that line is answered, and again at the end of input.
TEST(ProviderHost, DownloadIntentsAreWrittenWithTheNextLine) {
  Provider p;
  {
    auto store = oc::SqliteTaskStore::create(support::RootName::named(p.db()));
    ASSERT_TRUE(store);
    ASSERT_TRUE(oc::task_store_open(**store));
    ASSERT_TRUE(oc::task_store_insert_task(**store, {"dl-a", "download-9", "2026-01-01T00:00:00.000Z"}));
    ASSERT_TRUE(oc::task_store_insert_task(**store, {"dl-b", "download-9", "2026-01-01T00:00:00.000Z"}));
  }
  const std::string cancel_a =
      wire.request("x", "task.requestCancellation", R"(,"commandId":"k1","params":{"taskId":"dl-a"})");
  const std::string cancel_b =
      wire.request("y", "task.requestCancellation", R"(,"commandId":"k2","params":{"taskId":"dl-b"})");
  auto o = run_program("qor_wyk_provider", p.options(),
                       cancel_a + "\n" + R"({"frameVersion":"0.1","frameId":"h","kind":"handshake"})" "\n" + cancel_b + "\n");
  ASSERT_EQ(o.status, 0) << o.err;
  std::vector<std::string> frames;
  for (const auto& line : lines_of(o.out)) {
    auto v = support::json::parse(line);
    ASSERT_TRUE(v) << line;
    frames.push_back((*v)["kind"].get<std::string>() + " " + (*v)["frameId"].get<std::string>());
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"response x", "event sqlite-dl-a-2", "event download-intent-download-9-1",
                                              "response h", "response y", "event sqlite-dl-b-2",
                                              "event download-intent-download-9-2"}));
  EXPECT_NE(o.out.find(R"({"frameVersion":"0.1","frameId":"download-intent-download-9-1","kind":"event","payload":{"kind":"download.intent","downloadId":"download-9","intent":"abandon","intentSeq":1}})"),
            std::string::npos);
}

TEST(ProviderHost, SecondProviderOnTheSameJournalIsRefused) {
  Provider p;
  ProgramRun first("qor_wyk_provider", p.options());
  first.write_line(R"({"frameVersion":"0.1","frameId":"h","kind":"handshake"})");
  ASSERT_TRUE(first.read_line());
  auto second = run_program("qor_wyk_provider", p.options());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, kFaceNotices + "QOR WYK module failed: another Provider already owns this store\n");
  EXPECT_EQ(first.wait(), 0);
  auto third = run_program("qor_wyk_provider", p.options(), R"({"frameVersion":"0.1","frameId":"h","kind":"handshake"})");
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_TRUE(std::filesystem::exists(p.db() + ".provider.lock"));
}

// Whatever becomes of the lock file's name while a provider runs (a regular
// file moved over it, the name taken away), a second provider on the same
// journal meets the lock held on the journal itself and is refused as
// before; the first provider's unfinished task is left as it was, not
// finished as interrupted by the second one's start-up recovery.
TEST(ProviderHost, SecondProviderIsRefusedWhateverBecomesOfTheLockFilesName) {
  namespace fs = std::filesystem;
  const struct {
    const char* name;
    void (*act)(const fs::path& lock);
  } cases[] = {
      {"a regular file moved over the name",
       [](const fs::path& lock) {
         const fs::path other = lock.string() + ".other";
         std::ofstream{other};
         fs::rename(other, lock);
       }},
      {"the name taken away", [](const fs::path& lock) { fs::remove(lock); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Provider p;
    ProgramRun first("qor_wyk_provider", p.options());
    // A demonstration task steps once per line read: left queued, it stays
    // unfinished until the next line.
    first.write_line(wire.request("d", "task.startDemo", R"(,"commandId":"abc")"));
    ASSERT_TRUE(first.read_line());  // the receipt
    ASSERT_TRUE(first.read_line());  // task.accepted
    c.act(p.db() + ".provider.lock");
    auto second = run_program("qor_wyk_provider", p.options());
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, kFaceNotices + "QOR WYK module failed: another Provider already owns this store\n");
    first.write_line(wire.request("g", "task.get", R"(,"params":{"taskId":"demo-ba7816bf8f01"})"));
    std::string got;
    while (auto line = first.read_line()) {
      if (line->find(R"("frameId":"g")") != std::string::npos) {
        got = *line;
        break;
      }
    }
    EXPECT_NE(got.find(R"("state":"preparing")"), std::string::npos) << got;
    EXPECT_EQ(first.wait(), 0);
  }
}

// A first start killed at any moment, however far it got with the new data
// folder and journal, leaves them such that the next start opens them and
// answers.
TEST(ProviderHost, FirstStartKilledAtAnyMomentLeavesAFolderTheNextStartOpens) {
  for (int delay_ms : {0, 2, 5, 10, 20, 40, 80, 160, 320}) {
    Provider p;
    {
      ProgramRun first("qor_wyk_provider", p.options());
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      ::kill(first.pid(), SIGKILL);
      first.wait();
    }
    auto next = run_program("qor_wyk_provider", p.options(), R"({"frameVersion":"0.1","frameId":"h","kind":"handshake"})");
    EXPECT_EQ(next.status, 0) << "killed after " << delay_ms << " ms: " << next.err;
    EXPECT_NE(next.out.find(R"({"frameVersion":"0.1","frameId":"h","kind":"response")"), std::string::npos)
        << "killed after " << delay_ms << " ms";
  }
}

// The task ids of a journal, in order, and its integrity check, as SQLite's
// own VFS reads them ("?" when it cannot).
std::string journal_tasks(const std::filesystem::path& db, std::string* integrity) {
  return read_with_own_vfs(
      db, "SELECT coalesce(group_concat(task_id), '') FROM (SELECT task_id FROM tasks ORDER BY 1)", integrity);
}

// The journal moved away, replaced by an older copy renamed over it, or
// moved to another file system (copied, then removed) under a running
// provider with tasks in flight: writes are refused saying so, naming it
// and where what the provider wrote is kept (in the answer and on standard
// error), reads are answered, input's end is a clean end, every answered
// task is in the kept copy beside its name (and in the moved file where a
// name still leads to it), and no log is left at the name for the next
// start to read over what is there.
TEST(ProviderHost, AJournalMovedUnderARunningProviderKeepsEveryAnsweredTask) {
  namespace fs = std::filesystem;
  enum class Move { renamed_away, older_copy_renamed_over, to_another_file_system };
  for (const Move move : {Move::renamed_away, Move::older_copy_renamed_over, Move::to_another_file_system}) {
    SCOPED_TRACE(static_cast<int>(move));
    Provider p;
    const fs::path db = p.db();
    const fs::path moved = db.parent_path() / "moved.db";
    ProgramRun run("qor_wyk_provider", p.options());
    ResponseLines lines(run);
    std::vector<std::string> answered;
    const auto start_task = [&](const std::string& id) {
      const auto reply = lines.answer(id, wire.request(id, "task.startDemo", R"(,"commandId":")" + id + "\""));
      auto task = support::json::parse(reply);
      ASSERT_TRUE(task) << reply;
      answered.push_back((*task)["payload"]["value"]["task"]["taskId"].get<std::string>());
    };
    start_task("a");
    if (move == Move::older_copy_renamed_over) {
      fs::copy_file(db, db.parent_path() / "older.db");
      // Changed by a program of SQLite's own, so that it no longer holds
      // what the file the provider has open holds (a copy that does is
      // taken as the provider's own: see the VFS's tests).
      std::string mode;
      EXPECT_EQ(read_with_own_vfs(db.parent_path() / "older.db", "PRAGMA journal_mode = DELETE", &mode), "delete");
    }
    start_task("b");
    std::sort(answered.begin(), answered.end());
    std::string as_moved;
    switch (move) {
      case Move::renamed_away:
        fs::rename(db, moved);
        as_moved = test_support::read_file(moved);
        break;
      case Move::older_copy_renamed_over: fs::rename(db.parent_path() / "older.db", db); break;
      case Move::to_another_file_system:
        fs::copy_file(db, moved);
        fs::remove(db);
        break;
    }
    const auto refused = lines.answer("w", wire.request("w", "task.startDemo", R"(,"commandId":"w")"));
    EXPECT_NE(refused.find(R"("ok":false,"error":{"contractVersion":"0.1","code":"qor.provider.persistence_failed")"),
              std::string::npos)
        << refused;
    const std::string said = R"("params":{"reason":"database_moved","database":")" + db.string() + R"(","kept":")";
    const auto at = refused.find(said);
    ASSERT_NE(at, std::string::npos) << refused;
    const std::string kept = refused.substr(at + said.size(), refused.find('"', at + said.size()) - at - said.size());
    EXPECT_TRUE(kept.starts_with(db.string() + ".kept-")) << kept;
    const auto listed = lines.answer("g", wire.request("g", "task.list"));
    EXPECT_NE(listed.find(R"("ok":true)"), std::string::npos) << listed;
    if (move == Move::older_copy_renamed_over) {
      // A forced shutdown with the tasks in flight: answered, then a clean end.
      const auto forced = lines.answer(
          "s", R"({"frameVersion":"0.1","frameId":"s","kind":"continue_shutdown","payload":{"decision":"force","userDecisionId":"u-1"}})");
      EXPECT_NE(forced.find(R"("outcome":"forced")"), std::string::npos) << forced;
    }
    EXPECT_EQ(run.wait(), 0);
    EXPECT_NE(run.stderr_text().find("QOR provider: " + db.string() +
                                     " was moved, replaced or removed while the provider had it open, so it is "
                                     "written no more; put it back at its name to go on, or end the provider: what "
                                     "it wrote is then kept in " + kept +
                                     " (put that file at the database's name to go on from it)\n"),
              std::string::npos)
        << run.stderr_text();
    EXPECT_NE(run.stderr_text().find("QOR provider: what the provider wrote to " + db.string() + " is kept in " +
                                     kept + " (put that file at the database's name to go on from it)\n"),
              std::string::npos)
        << run.stderr_text();
    std::string integrity;
    EXPECT_EQ(journal_tasks(kept, &integrity), answered[0] + "," + answered[1]);
    EXPECT_EQ(integrity, "ok");
    if (move == Move::renamed_away) {
      // Left as it went: another program may have opened it there.
      EXPECT_TRUE(test_support::read_file(moved) == as_moved) << "the moved journal was written";
      journal_tasks(moved, &integrity);
      EXPECT_EQ(integrity, "ok");
    }
    EXPECT_FALSE(fs::exists(db.string() + "-wal"));
    // Put at the name, the kept copy is the journal the next start opens.
    fs::remove(db);
    fs::rename(kept, db);
    auto next = run_program("qor_wyk_provider", p.options(),
                            wire.request("l", "task.list") + "\n");
    EXPECT_EQ(next.status, 0) << next.err;
    for (const auto& id : answered) EXPECT_NE(next.out.find(id), std::string::npos) << next.out;
    journal_tasks(db, &integrity);
    EXPECT_EQ(integrity, "ok");
  }
}

// A provider killed, then its journal moved away: the next start refuses,
// naming the log left at the journal's name and what to do, makes no
// journal there and removes nothing; with the journal put back every
// answered task is there.
TEST(ProviderHost, AStartRefusesALogLeftWhereItsJournalIsMissing) {
  namespace fs = std::filesystem;
  Provider p;
  const fs::path db = p.db();
  std::vector<std::string> answered;
  {
    ProgramRun run("qor_wyk_provider", p.options());
    ResponseLines lines(run);
    for (const std::string id : {"a", "b"}) {
      const auto reply = lines.answer(id, wire.request(id, "task.startDemo", R"(,"commandId":")" + id + "\""));
      auto task = support::json::parse(reply);
      ASSERT_TRUE(task) << reply;
      answered.push_back((*task)["payload"]["value"]["task"]["taskId"].get<std::string>());
    }
    ::kill(run.pid(), SIGKILL);
    run.wait();
  }
  std::sort(answered.begin(), answered.end());
  const fs::path log = db.string() + "-wal";
  const std::string left = test_support::read_file(log);
  fs::rename(db, db.parent_path() / "aside.db");
  auto refused = run_program("qor_wyk_provider", p.options(), R"({"frameVersion":"0.1","frameId":"h","kind":"handshake"})");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("QOR WYK module failed: Provider store failed: SQLite task store failed: unable to open "
                             "database file: " + db.string() + ": the database file is missing, but " + log.string() +
                             " is left where its log goes"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("put the database file back beside it, or move it away"), std::string::npos);
  EXPECT_FALSE(fs::exists(db));
  EXPECT_EQ(test_support::read_file(log), left);
  fs::rename(db.parent_path() / "aside.db", db);
  auto next = run_program("qor_wyk_provider", p.options(), wire.request("g", "task.list") + "\n");
  EXPECT_EQ(next.status, 0) << next.err;
  for (const auto& task : answered) EXPECT_NE(next.out.find(task), std::string::npos) << next.out;
  std::string integrity;
  EXPECT_EQ(journal_tasks(db, &integrity), answered[0] + "," + answered[1]);
  EXPECT_EQ(integrity, "ok");
}

TEST(ProviderHost, FrameSizeLimit) {
  Provider p;
  // Exactly 1,048,576 bytes with the line feed: read (and refused as a frame).
  {
    std::string line(1'048'575, ' ');
    line.replace(0, 2, "[]");
    auto o = run_program("qor_wyk_provider", p.options(), line + "\n");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(lines_of(o.out).size(), 1u);
  }
  // One byte more ends the process without an answer.
  for (const std::string ending : {"\n", " "}) {
    std::string line(1'048'577 - ending.size(), 'x');
    auto o = run_program("qor_wyk_provider", p.options(), line + ending);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, kFaceNotices + "QOR WYK module failed: Provider frame exceeded one MiB\n");
  }
}

TEST(ProviderHost, ShutdownFrames) {
  Provider p;
  const std::string refusals =
      R"({"frameVersion":"0.1","frameId":"a","kind":"continue_shutdown","payload":{"decision":"Force"}})" "\n"
      R"({"frameVersion":"0.1","frameId":"b","kind":"continue_shutdown","payload":{"decision":"force","userDecisionId":"   "}})" "\n"
      R"({"frameVersion":"0.1","frameId":"c","kind":"continue_shutdown","payload":{"decision":"force","userDecisionId":" u-1 "}})" "\n"
      R"({"frameVersion":"0.1","frameId":"never","kind":"handshake"})" "\n";
  auto o = run_program("qor_wyk_provider", p.options(), refusals);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            R"({"frameVersion":"0.1","frameId":"a","kind":"response","payload":{"code":"qor.provider.invalid_shutdown_decision"}})" "\n"
            R"({"frameVersion":"0.1","frameId":"b","kind":"response","payload":{"code":"qor.provider.force_requires_user_decision"}})" "\n"
            R"({"frameVersion":"0.1","frameId":"c","kind":"response","payload":{"contractVersion":"0.1","outcome":"forced","userDecisionId":" u-1 ","interruptedTasks":[]}})" "\n");

  auto safe = run_program("qor_wyk_provider", p.options(),
                          R"({"frameVersion":"0.1","frameId":"s","kind":"prepare_shutdown","payload":{"timeoutMs":5}})" "\n");
  EXPECT_EQ(safe.status, 0);
  EXPECT_EQ(safe.out, R"({"frameVersion":"0.1","frameId":"s","kind":"response","payload":{"contractVersion":"0.1","outcome":"safe_to_stop","blockingTasks":[]}})" "\n");
  const auto wal = p.db() + "-wal";
  EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);
}

}  // namespace
}  // namespace qor::e2e
