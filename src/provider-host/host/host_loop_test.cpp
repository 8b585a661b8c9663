#include "provider-host/host/host_loop.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orchestrator/task_runtime/task_context.h"
#include "orchestrator/task_runtime/task_submission.h"
#include "orchestrator/task_store/sqlite_task_store.h"
#include "provider-host/host/host_test_util.h"
#include "provider-host/faces/runtime_fakes_test_util.h"
#include "support/json/frame.h"
#include "tests/support/source_texts.h"

namespace qor::host::host_loop_test {
namespace {

namespace oc = orchestrator;

// A provider over pipes with the environment face, whose service runtime a
// test submits tasks to; its standard input is open until finish().
struct PipedHost {
  testing::TempFolder dir;
  int input[2] = {-1, -1}, output[2] = {-1, -1};
  std::FILE* out_write = nullptr;
  std::string journal;
  std::shared_ptr<EnvironmentService> environment;
  oc::TaskRuntimeHandle runtime;
  std::expected<void, HostError> result;
  std::thread host;

  explicit PipedHost(std::chrono::milliseconds turn_wait) {
    std::promise<std::shared_ptr<EnvironmentService>> built_service;
    auto environment_future = built_service.get_future();
    EXPECT_EQ(::pipe(input), 0);
    EXPECT_EQ(::pipe(output), 0);
    out_write = ::fdopen(output[1], "w");
    EXPECT_TRUE(out_write);
    ProviderHostConfig config;
    config.stdin_fd = input[0];
    config.stdout_file = out_write;
    config.database_path = support::testing::SourceTexts::configured((dir / "journal" / "tasks.db").string());
    journal = config.database_path->text();
    config.environment = EnvironmentSettings{};
    config.environment_built = [&](const std::shared_ptr<EnvironmentService>& built) { built_service.set_value(built); };
    config.turn_wait = turn_wait;
    host = std::thread([this, config = std::move(config)]() mutable { result = run_provider_host(std::move(config)); });

    EXPECT_EQ(::write(input[1], "{\"frameVersion\":\"0.1\",\"frameId\":\"h\",\"kind\":\"handshake\"}\n", 56), 56);
    EXPECT_NE(testing::next_line(output[0]).find("\"frameId\":\"h\""), std::string::npos);
    // The host built the service over its own journal.
    EXPECT_EQ(environment_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    environment = environment_future.get();
    if (environment) runtime = environment->task_runtime();
  }

  // Ends the input; the host then ends, and its output with it.
  void finish() {
    ::close(input[1]);
    host.join();
    EXPECT_TRUE(result) << (result ? "" : result.error().text());
    std::fclose(out_write);
    EXPECT_EQ(testing::next_line(output[0]), "<end>");
    ::close(output[0]);
    environment.reset();
    if (runtime) testing::settle_runtime(runtime);
  }
};

// The events of a service's own runtime reach the shell between lines,
// without any input arriving: on the loop's own turns, and, when a turn would
// wait for input however long, because queuing them woke the loop. The
// input stays open until they are all read; its end then ends the loop.
TEST(HostLoop, WritesTheEventsOfAServiceRuntimeBetweenLines) {
  for (const auto turn_wait : {std::chrono::milliseconds(100), std::chrono::milliseconds(-1)}) {
    SCOPED_TRACE("turn wait " + std::to_string(turn_wait.count()) + " ms");
    PipedHost h(turn_wait);
    ASSERT_NE(h.runtime, nullptr);
    EXPECT_EQ(h.runtime->store->path(), h.journal);
    auto task = oc::submit_plain_task(h.runtime, {std::nullopt, [](oc::TaskContext&) -> oc::TaskBodyResult {
                                                                 return Value::object();
                                                               }});
    ASSERT_TRUE(task);
    for (int rev = 1; rev <= 4; ++rev) {
      const std::string id = "sqlite-" + task->task_id + "-" + std::to_string(rev);
      EXPECT_NE(testing::next_line(h.output[0]).find("\"frameId\":\"" + id + "\""), std::string::npos) << id;
    }
    h.finish();
  }
}

// A burst of events, written several frames to a write, reaches a client
// that reads nothing until the burst is out (the loop's writes wait on the
// full pipe) and then reads a byte at a time: every event arrives, each as
// one whole frame on its own line, in revision order, payloads intact.
TEST(HostLoop, ABurstOfEventsReachesASlowReaderLineByLineInOrder) {
  constexpr int kSteps = 1500;
  PipedHost h(std::chrono::milliseconds(-1));
  ASSERT_NE(h.runtime, nullptr);
  std::promise<void> reported;
  auto task = oc::submit_plain_task(h.runtime, {std::nullopt, [&](oc::TaskContext& context) -> oc::TaskBodyResult {
    std::vector<Value> steps;
    for (int i = 0; i < kSteps; ++i) steps.push_back(Value{{"step", i}, {"text", "d\\f" + std::to_string(i) + ".meta"}});
    oc::report_task_progress_batch(context, std::move(steps));
    reported.set_value();
    return Value{{"steps", kSteps}};
  }});
  ASSERT_TRUE(task);
  reported.get_future().wait();
  const int last = kSteps + 4;  // accepted, preparing, running, the steps, completed
  for (int rev = 1; rev <= last; ++rev) {
    const std::string line = testing::next_line(h.output[0]);
    auto frame = support::json::parse_inbound_frame(line);
    ASSERT_TRUE(frame) << rev << ": " << line.substr(0, 300);
    ASSERT_EQ(frame->frame_id, "sqlite-" + task->task_id + "-" + std::to_string(rev)) << line.substr(0, 300);
    const Value& event = frame->payload;
    EXPECT_EQ(frame->kind, "event");
    EXPECT_EQ(event["revision"], rev);
    if (rev > 3 && rev < last) {
      const int i = rev - 4;
      EXPECT_EQ(event["kind"], "task.progressed");
      EXPECT_EQ(event["payload"], (Value{{"step", i}, {"text", "d\\f" + std::to_string(i) + ".meta"}}));
    }
    if (rev == last) {
      EXPECT_EQ(event["kind"], "task.completed");
      EXPECT_EQ(event["payload"], (Value{{"steps", kSteps}}));
    }
  }
  h.finish();
}

// The write transactions a provider's start commits on the journal at
// `database` (until its services are built), and its user_version.
std::pair<std::uint64_t, std::int64_t> commits_of_a_start(const std::filesystem::path& database) {
  std::promise<std::shared_ptr<EnvironmentService>> built_service;
  auto environment_future = built_service.get_future();
  int input[2], output[2];
  EXPECT_EQ(::pipe(input), 0);
  EXPECT_EQ(::pipe(output), 0);
  std::FILE* out_write = ::fdopen(output[1], "w");
  ProviderHostConfig config;
  config.stdin_fd = input[0];
  config.stdout_file = out_write;
  config.database_path = support::testing::SourceTexts::configured(database.string());
  config.environment = EnvironmentSettings{};
  config.environment_built = [&](const std::shared_ptr<EnvironmentService>& built) { built_service.set_value(built); };
  std::expected<void, HostError> result;
  std::thread host([&] { result = run_provider_host(std::move(config)); });
  EXPECT_EQ(environment_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto environment = environment_future.get();
  auto runtime = environment->task_runtime();
  const std::uint64_t commits = runtime->store->lock().commits();
  const std::int64_t version = *runtime->store->lock().db().query_int64("PRAGMA user_version");
  ::close(input[1]);
  host.join();
  EXPECT_TRUE(result) << (result ? "" : result.error().text());
  std::fclose(out_write);
  ::close(output[0]);
  ::close(input[0]);
  environment.reset();
  testing::settle_runtime(runtime);
  return {commits, version};
}

// A first start in a new data folder takes its journal whole from the
// prebuilt image: the provider lock makes no empty database before the
// store opens it, so no migration runs, and the start commits no more than
// a start on the journal it leaves.
TEST(HostLoop, AFirstStartUsesThePrebuiltJournalImage) {
  testing::TempFolder dir;
  const auto first = commits_of_a_start(dir / "new" / "tasks.db");
  const auto again = commits_of_a_start(dir / "new" / "tasks.db");
  EXPECT_EQ(first.second, 2);
  EXPECT_EQ(first.first, again.first);
}

// A journal whose log and wal-index a run as root left, which this user may
// not write: the start is refused naming the file and the system's own
// "Permission denied", and says what to do.
TEST(HostLoop, AJournalFileThisUserMayNotWriteIsNamedAtStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave files of another user";
  constexpr uid_t kUser = 65534;
  testing::TempFolder dir;
  const std::filesystem::path folder = dir / "journal";
  const std::filesystem::path journal = folder / "tasks.db";
  (void)commits_of_a_start(journal);
  // A writer of root's killed: its log and wal-index stay, root's, 0644.
  const pid_t writer = ::fork();
  if (writer == 0) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(journal.c_str(), &db, SQLITE_OPEN_READWRITE, "unix") != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA journal_mode = WAL; UPDATE qor_metadata SET value = value", nullptr, nullptr,
                     nullptr) != SQLITE_OK) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(writer, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::filesystem::path wal = journal.string() + "-wal";
  ASSERT_TRUE(std::filesystem::exists(wal));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(folder.c_str(), kUser, kUser), 0);
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const bool roots = entry.path() == wal || entry.path() == journal.string() + "-shm";
    ASSERT_EQ(::chown(entry.path().c_str(), roots ? 0 : kUser, roots ? 0 : kUser), 0);
    ASSERT_EQ(::chmod(entry.path().c_str(), 0644), 0);
  }
  int said[2];
  ASSERT_EQ(::pipe(said), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(said[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
        ::setresuid(kUser, kUser, kUser) != 0) {
      ::_exit(3);
    }
    if (::access(journal.c_str(), R_OK | W_OK) != 0) ::_exit(4);
    int input[2], output[2];
    if (::pipe(input) != 0 || ::pipe(output) != 0) ::_exit(5);
    ::close(input[1]);
    ProviderHostConfig config;
    config.stdin_fd = input[0];
    config.stdout_file = ::fdopen(output[1], "w");
    config.database_path = support::testing::SourceTexts::configured(journal.string());
    config.environment = EnvironmentSettings{};
    const auto result = run_provider_host(std::move(config));
    const std::string text = result ? "started" : result.error().text();
    (void)!::write(said[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(said[1]);
  std::string text;
  char buffer[1024];
  for (ssize_t n; (n = ::read(said[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(said[0]);
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 4) GTEST_SKIP() << "the test's folder cannot be reached as another user";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(text, "Provider I/O failed: the task journal's files cannot be held: " + wal.string() +
                      ": Permission denied (the file is not this user's to write, as one a run as another user "
                      "leaves: give it to this user, then start the provider again)");
}

}  // namespace
}  // namespace qor::host
