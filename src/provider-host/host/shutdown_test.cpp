#include "provider-host/host/shutdown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <tuple>

#include "orchestrator/task_runtime/task_submission.h"
#include "orchestrator/task_store/project_leases.h"
#include "provider-host/host/host_test_util.h"
#include "provider-host/faces/runtime_fakes_test_util.h"
#include "support/json/json.h"

namespace qor::host::shutdown_test {
namespace {

namespace oc = orchestrator;
using testing::HostFixture;
using testing::RuntimeLibrary;
using testing::RuntimeProjectCommands;

std::string compact(const Value& v) { return support::json::write_compact(v); }

// Submits a task whose body waits for `release`; returns its id once it runs.
std::string start_blocked_task(const oc::TaskRuntimeHandle& runtime, std::shared_future<void> release) {
  auto receipt = oc::submit_plain_task(runtime, {std::nullopt, [release](oc::TaskContext&) -> oc::TaskBodyResult {
                                                   release.wait();
                                                   return Value::object();
                                                 }});
  EXPECT_TRUE(receipt);
  if (!receipt) return {};
  EXPECT_TRUE(testing::wait_until([&] { return oc::get_task(*runtime, receipt->task_id)->state == oc::TaskState::running; }));
  return receipt->task_id;
}

// "safe_to_stop", "needs_user_choice" with its list, or "?".
std::string wait_outcome(const DispatchOutcome& outcome) {
  if (const auto* s = std::get_if<DispatchOutcome::Shutdown>(&outcome.value)) return compact(s->payload);
  if (const auto* r = std::get_if<DispatchOutcome::Response>(&outcome.value)) return compact(r->payload);
  return "?";
}

TEST(Shutdown, LibraryWorkBlocksUntilItEnds) {
  HostFixture f;
  auto library = std::make_shared<RuntimeLibrary>(f.state.task_store);
  f.state.library = library;
  std::promise<void> release;
  const std::string id = start_blocked_task(library->runtime, release.get_future().share());
  const std::string listed =
      R"({"contractVersion":"0.1","outcome":"needs_user_choice","blockingTasks":[{"taskId":")" + id +
      R"(","revision":3,"state":"running"}]})";

  EXPECT_EQ(wait_outcome(handle_prepare_shutdown(f.state, 30)), listed);
  Value wait = Value::object();
  wait["decision"] = "wait";
  wait["timeoutMs"] = 30;
  auto waited = handle_continue_shutdown(f.state, wait);
  ASSERT_TRUE(waited);
  EXPECT_EQ(wait_outcome(*waited), listed);

  release.set_value();
  // The task ends while the wait polls, so this answer comes before the time-out.
  EXPECT_EQ(wait_outcome(handle_prepare_shutdown(f.state, 10'000)),
            R"({"contractVersion":"0.1","outcome":"safe_to_stop","blockingTasks":[]})");
  library->settle();
}

TEST(Shutdown, CollectsRuntimesThenRunningProductionThenOwnLeases) {
  HostFixture f;
  auto commands = std::make_shared<RuntimeProjectCommands>(f.state.task_store);
  f.state.project_commands = commands;
  f.state.production = std::make_shared<ProductionService>();
  std::promise<void> release;
  const std::string command_task = start_blocked_task(commands->runtime, release.get_future().share());

  using S = oc::TaskState;
  testing::add_task(*f.state.task_store, "prod-1", "c1", {S::preparing, S::running});
  testing::add_task(*f.state.task_store, "prod-2", "c2", {S::preparing, S::running, S::succeeded});
  testing::add_task(*f.state.task_store, "lease-task", "c3", {S::preparing});
  {
    auto running = f.state.production->running.lock();
    running->emplace("prod-1", new_cancel_flag());
    running->emplace("prod-2", new_cancel_flag());   // finished: not blocking
    running->emplace("prod-gone", new_cancel_flag());  // not stored: skipped
  }
  for (const auto& [project, owner, task] : {std::tuple{"sha256:" + std::string(64, 'a'), f.state.provider_instance_id.c_str(), "lease-task"},
                                             std::tuple{"sha256:" + std::string(64, 'b'), "provider-9-9", "prod-1"}}) {
    auto lease = oc::acquire_project_lease(*f.state.task_store, project, owner, task, "2026-01-01T00:00:00.000Z");
    ASSERT_TRUE(lease) << lease.error().message();
  }

  auto blocking = collect_blocking_tasks(f.state);
  ASSERT_TRUE(blocking);
  EXPECT_EQ(compact(*blocking), R"([{"taskId":")" + command_task +
                                    R"(","revision":3,"state":"running"},)"
                                    R"({"taskId":"prod-1","revision":3,"state":"running"},)"
                                    R"({"taskId":"lease-task","revision":2,"state":"preparing"}])");
  release.set_value();
  commands->settle();
}

// What the provider's end waits for: a material run until it has left the
// "running" map, whatever its stored row says (a run's row is complete a
// moment before its marker is gone and it leaves the map), and the project
// command service's tasks (package changes, project copies) while they
// have a worker. Library work holds no project.
TEST(Shutdown, TheEndWaitsForEveryTaskThatMayHoldAProject) {
  HostFixture f;
  auto library = std::make_shared<RuntimeLibrary>(f.state.task_store);
  auto commands = std::make_shared<RuntimeProjectCommands>(f.state.task_store);
  f.state.library = library;
  f.state.project_commands = commands;
  f.state.production = std::make_shared<ProductionService>();
  EXPECT_TRUE(tasks_have_let_go(f.state));

  std::promise<void> release_library;
  const std::string library_task = start_blocked_task(library->runtime, release_library.get_future().share());
  ASSERT_FALSE(library_task.empty());
  EXPECT_TRUE(tasks_have_let_go(f.state)) << "library work holds no project";

  using S = oc::TaskState;
  testing::add_task(*f.state.task_store, "prod-2", "c2", {S::preparing, S::running, S::succeeded});
  f.state.production->running.lock()->emplace("prod-2", new_cancel_flag());
  EXPECT_FALSE(tasks_have_let_go(f.state)) << "a run still in the map has not let go";
  // The wait gives up when told to, and at its bound.
  wait_for_tasks_to_let_go(f.state, std::chrono::hours(1), [] { return true; });
  wait_for_tasks_to_let_go(f.state, std::chrono::milliseconds(0));
  f.state.production->running.lock()->erase("prod-2");
  EXPECT_TRUE(tasks_have_let_go(f.state));

  std::promise<void> release_command;
  const std::string command_task = start_blocked_task(commands->runtime, release_command.get_future().share());
  ASSERT_FALSE(command_task.empty());
  EXPECT_FALSE(tasks_have_let_go(f.state)) << "a package change may hold its project";
  release_command.set_value();
  // Ends within its bound once the task has; the bound is only there for a
  // broken task.
  wait_for_tasks_to_let_go(f.state, std::chrono::minutes(2));
  EXPECT_TRUE(tasks_have_let_go(f.state));
  release_library.set_value();
  commands->settle();
  library->settle();
}

}  // namespace
}  // namespace qor::host
