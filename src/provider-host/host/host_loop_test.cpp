#include "provider-host/host/host_loop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include <cstdio>
#include <filesystem>
#include <future>
#include <utility>
#include <thread>

#include "orchestrator/task_runtime/task_submission.h"
#include "orchestrator/task_store/sqlite_task_store.h"
#include "provider-host/host/host_test_util.h"
#include "provider-host/faces/runtime_fakes_test_util.h"
#include "tests/support/source_texts.h"

namespace qor::host::host_loop_test {
namespace {

namespace oc = orchestrator;

// The events of a service's own runtime reach the shell between lines,
// without any input arriving: on the loop's own turns, and, when a turn would
// wait for input however long, because queuing them woke the loop. The
// input stays open until they are all read; its end then ends the loop.
TEST(HostLoop, WritesTheEventsOfAServiceRuntimeBetweenLines) {
  for (const auto turn_wait : {std::chrono::milliseconds(100), std::chrono::milliseconds(-1)}) {
    SCOPED_TRACE("turn wait " + std::to_string(turn_wait.count()) + " ms");
    testing::TempFolder dir;
    std::promise<std::shared_ptr<EnvironmentService>> built_service;
    auto environment_future = built_service.get_future();

    int input[2], output[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::pipe(output), 0);
    std::FILE* out_write = ::fdopen(output[1], "w");
    ASSERT_TRUE(out_write);

    ProviderHostConfig config;
    config.stdin_fd = input[0];
    config.stdout_file = out_write;
    config.database_path = support::testing::SourceTexts::configured((dir / "journal" / "tasks.db").string());
    const auto config_path = config.database_path->text();
    config.environment = EnvironmentSettings{};
    config.environment_built = [&](const std::shared_ptr<EnvironmentService>& built) { built_service.set_value(built); };
    config.turn_wait = turn_wait;
    std::expected<void, HostError> result;
    std::thread host([&] { result = run_provider_host(std::move(config)); });

    ASSERT_EQ(::write(input[1], "{\"frameVersion\":\"0.1\",\"frameId\":\"h\",\"kind\":\"handshake\"}\n", 56), 56);
    EXPECT_NE(testing::next_line(output[0]).find("\"frameId\":\"h\""), std::string::npos);

    // The host built the service over its own journal.
    ASSERT_EQ(environment_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto environment = environment_future.get();
    ASSERT_NE(environment, nullptr);
    auto runtime = environment->task_runtime();
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(runtime->store->path(), config_path);
    auto task = oc::submit_plain_task(runtime, {std::nullopt, [](oc::TaskContext&) -> oc::TaskBodyResult {
                                                               return Value::object();
                                                             }});
    ASSERT_TRUE(task);
    for (int rev = 1; rev <= 4; ++rev) {
      const std::string id = "sqlite-" + task->task_id + "-" + std::to_string(rev);
      EXPECT_NE(testing::next_line(output[0]).find("\"frameId\":\"" + id + "\""), std::string::npos) << id;
    }

    ::close(input[1]);
    host.join();
    EXPECT_TRUE(result) << (result ? "" : result.error().text());
    std::fclose(out_write);
    EXPECT_EQ(testing::next_line(output[0]), "<end>");
    ::close(output[0]);
    environment.reset();
    testing::settle_runtime(runtime);
  }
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

}  // namespace
}  // namespace qor::host
