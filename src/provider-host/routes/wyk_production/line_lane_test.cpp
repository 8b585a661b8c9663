// The production lane behind the wyk.production. family, over a real task
// runtime: capacity, first-in-first-out admission, exclusive tasks, the
// capacity change, cancellation of a waiting task; and the line task body's
// outcomes over a scripted port.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>

#include "orchestrator/task_runtime/task_context.h"
#include "orchestrator/task_store/sqlite_task_store.h"
#include "orchestrator/task_store/task_rows.h"
#include "orchestrator/task_store/task_transitions.h"
#include "orchestrator/wyk_production/fake_port_test_util.h"
#include "provider-host/faces/runtime_fakes_test_util.h"
#include "provider-host/routes/wyk_production/line_commands.h"
#include "provider-host/routes/wyk_production/line_family.h"
#include "provider-host/routes/wyk_production/line_routes.h"
#include "tests/support/temp_dir.h"

namespace qor::host::line_lane_test {
namespace {

namespace fs = std::filesystem;
namespace oc = orchestrator;
using support::json::Value;
using testing::wait_until;
using test_support::TempDir;

// Task bodies that hold until the test lets them go.
struct Holds {
  // Guards both members below: the task bodies use them from the runtime's threads while the test
  // thread releases and reads.
  std::mutex mutex;
  // A body's first look inserts its name as false, so the map also holds names nobody has released
  // yet.
  std::map<std::string, bool> released;
  // Start order over the fixture's whole life; names stay after their body ends.
  std::vector<std::string> started;
  // The body notes its start, then polls every 5 ms until released or cancelled. It captures
  // `this`, so the Holds object must outlive the tasks; the fixture's destructor ends them before
  // its members go.
  oc::TaskBody body(const std::string& name) {
    return [this, name](oc::TaskContext& task) -> oc::TaskBodyResult {
      {
        std::lock_guard l(mutex);
        started.push_back(name);
      }
      for (;;) {
        {
          std::lock_guard l(mutex);
          // Looked at before the cancellation, so a body that is both released and cancelled ends
          // with a result object.
          if (released[name]) break;
        }
        // An empty optional is the body's way to say it stopped for a cancellation.
        if (oc::is_task_cancel_requested(task)) return std::optional<Value>();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return std::optional<Value>(Value::object());
    };
  }
  // May come before the body starts: the entry stays true and the body then passes at its first
  // look.
  void release(const std::string& name) {
    std::lock_guard l(mutex);
    released[name] = true;
  }
  // Returns a copy made under the lock, so a test can compare it while other bodies still start.
  std::vector<std::string> order() {
    std::lock_guard l(mutex);
    return started;
  }
};

// Real parts from task store to lane, with the production port faked. Each fixture has its own
// temporary folder, so stored settings and lines do not reach another test.
struct LaneFixture {
  TempDir dir;
  std::shared_ptr<oc::SqliteTaskStore> store;
  oc::TaskRuntimeHandle runtime;
  std::shared_ptr<oc::testing::FakeProductionPort> port = std::make_shared<oc::testing::FakeProductionPort>();
  std::shared_ptr<ProductionLineRoutes> routes;
  Holds holds;

  explicit LaneFixture(std::optional<std::string> settings = std::nullopt) {
    auto s = oc::SqliteTaskStore::create(support::RootName::named(dir / "tasks.db"));
    EXPECT_TRUE(s && oc::task_store_open(**s));
    store = std::shared_ptr<oc::SqliteTaskStore>(std::move(*s));
    runtime = testing::new_test_runtime(store);
    if (settings) {
      // The settings must be on disk before the routes are made, because the capacity is read at
      // that point. Without `settings` no file exists and the lane starts with capacity one.
      fs::create_directories(data());
      std::ofstream(data() / "settings.json") << *settings;
    }
    routes = new_wyk_production_routes(std::make_shared<oc::WykProductionService>(support::RootName::named(data()), port), runtime);
  }
  // Ends held bodies first, then cancels what is left, drops the routes and settles the runtime.
  // Members are destroyed after this body, and a task still running then would use a destroyed
  // Holds.
  ~LaneFixture() {
    {
      std::lock_guard l(holds.mutex);
      for (auto& [name, released] : holds.released) released = true;
      // Covers a body that has noted its start but not yet looked at `released`, and so has no
      // entry for the loop above to set.
      for (const auto& name : holds.started) holds.released[name] = true;
    }
    // Results are ignored because the list may also hold tasks that have already ended.
    for (const auto& t : oc::list_tasks(*runtime)) (void)oc::request_task_cancellation(*runtime, t.task_id);
    routes.reset();
    testing::settle_runtime(runtime);
  }
  fs::path data() const { return dir / "wyk-production"; }

  // The body's name and the line's id are separate so that one line can own several tasks, such as
  // a1 and a2 of line a. A refused submission fails the test and returns an empty id.
  std::string submit(const std::string& name, const std::string& run_id,
                     const std::string& method = "wyk.production.assemble") {
    auto receipt = routes->submit_line_task(oc::TaskSpec{std::nullopt, holds.body(name)}, run_id, method);
    EXPECT_TRUE(receipt);
    return receipt ? receipt->task_id : "";
  }
  // Goes in as a lane task that belongs to no line, hence no run id. The idempotency key contains
  // the name, so checks with different names are different requests.
  std::string submit_check(const std::string& name) {
    auto id = routes->submit_lane_task(oc::TaskSpec{std::nullopt, holds.body(name)},
                                       oc::CommandIdempotency{"environment.checkUnityLicense", "k-" + name, "fp"});
    EXPECT_TRUE(id);
    return id ? *id : "";
  }
  // Any terminal state counts, cancelled and failed too; a test that cares which one reads the
  // state afterwards.
  bool ended(const std::string& task_id) {
    return wait_until([&] {
      auto t = oc::get_task(*runtime, task_id);
      return t && oc::task_state_is_terminal(t->state);
    });
  }
  // Line ids in the lane's order, which is what the first-in-first-out tests compare. Work without
  // a line does not show up here.
  std::vector<std::string> running_runs() {
    std::vector<std::string> out;
    for (const auto& e : routes->lane_snapshot().running) out.push_back(e.run_id);
    return out;
  }
  std::vector<std::string> waiting_runs() {
    std::vector<std::string> out;
    for (const auto& e : routes->lane_snapshot().waiting) out.push_back(e.run_id);
    return out;
  }
  // Counts bodies started so far, not those running now: after one has ended and the next has
  // begun, started(2) is true with a single task running. At least n is enough.
  bool started(std::size_t n) {
    return wait_until([&] { return holds.order().size() >= n; });
  }
  // Nothing more starts for a while.
  bool stays_at(std::size_t n) {
    // That nothing happens cannot be waited for, so the test allows a fixed time, sixty polls of a
    // held body, and then wants the exact count.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return holds.order().size() == n;
  }
};

TEST(ProductionLane, StoredCapacityIsReadAtStartAndFallsBackToOne) {
  // One row per way the stored value can fail: 0 is below the range, 2.0 is not an integer, "2" is
  // a text and the last bad one does not parse. These give 1, while 2 and 3 are kept.
  for (const auto& [text, capacity] : std::vector<std::pair<std::string, unsigned>>{
           {R"({"capacity":2})", 2}, {R"({"capacity":0})", 1}, {R"({"capacity":2.0})", 1},
           {R"({"capacity":"2"})", 1}, {"not json", 1}, {R"({"capacity":3})", 3}}) {
    // A new fixture for each row, since the file is read when the routes are made.
    LaneFixture f(text);
    EXPECT_EQ(f.routes->lane_snapshot().capacity, capacity) << text;
  }
}

TEST(ProductionLane, CapacityOneQueuesAnotherLineUntilTheOpenEnds) {
  LaneFixture f;
  // An open takes a place in the lane just as an assemble does, so line b has to wait for it.
  const auto open = f.submit("open-a", "a", "wyk.production.open");
  ASSERT_TRUE(f.started(1));
  const auto b = f.submit("b", "b");
  // With one place taken, b must not start. The two lists and is_line_in_lane are then compared
  // while this state is held still.
  EXPECT_TRUE(f.stays_at(1));
  EXPECT_EQ(f.running_runs(), std::vector<std::string>{"a"});
  EXPECT_EQ(f.waiting_runs(), std::vector<std::string>{"b"});
  EXPECT_TRUE(f.routes->is_line_in_lane("b"));
  f.holds.release("open-a");
  ASSERT_TRUE(f.started(2));
  EXPECT_TRUE(f.ended(open));
  EXPECT_FALSE(f.routes->is_line_in_lane("a"));  // its entry is kept until the next submission
  f.holds.release("b");
  EXPECT_TRUE(f.ended(b));
}

TEST(ProductionLane, CapacityThreeRunsThreeLinesAndQueuesTheFourth) {
  LaneFixture f(R"({"capacity":3})");
  // Four different lines, so the capacity is the limit that applies and not the rule of one task
  // per line.
  for (const auto* line : {"a", "b", "c", "d"}) f.submit(line, line);
  ASSERT_TRUE(f.started(3));
  EXPECT_TRUE(f.stays_at(3));
  EXPECT_EQ(f.waiting_runs(), std::vector<std::string>{"d"});
  // Ends the middle one of a, b and c: any freed place serves the queue, not just that of the
  // oldest task.
  f.holds.release("b");
  ASSERT_TRUE(f.started(4));
  EXPECT_EQ(f.holds.order().back(), "d");
}

TEST(ProductionLane, CapacityTwoKeepsFirstInFirstOut) {
  LaneFixture f(R"({"capacity":2})");
  f.submit("a1", "a");
  // a1 must be running before the next submissions, so that a2 is held back by its own line and
  // not by the order of starting.
  ASSERT_TRUE(f.started(1));
  f.submit("a2", "a");
  f.submit("b", "b");
  // One place is free, yet b waits behind the second task of line a.
  EXPECT_TRUE(f.stays_at(1));
  EXPECT_EQ(f.waiting_runs(), (std::vector<std::string>{"a", "b"}));
  f.holds.release("a1");
  // Ending a1 unblocks line a: a2 takes one place and b, next in the queue, the other. The count
  // is a1, a2 and b.
  ASSERT_TRUE(f.started(3));
  // The lane started a2 before b (the bodies may note their starts in either order).
  EXPECT_EQ(f.running_runs(), (std::vector<std::string>{"a", "b"}));
}

TEST(ProductionLane, CapacityChangesOnlyWhenNothingRunsOrWaits) {
  LaneFixture f;
  const std::string busy = "Change capacity when no Unity work runs or waits.";
  f.submit("a", "a");
  ASSERT_TRUE(f.started(1));
  f.submit("b", "b");
  // One task runs and one waits at this point, and the change must be refused without touching
  // either.
  auto refused = f.routes->set_production_capacity(2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "qor.wyk_production.busy");
  EXPECT_EQ(std::get<std::string>(refused.error().params->at("detail")), busy);
  f.holds.release("a");
  ASSERT_TRUE(f.started(2));
  f.holds.release("b");
  // Waits for the lane rather than for the task, because the capacity change depends on what the
  // lane still holds.
  ASSERT_TRUE(wait_until([&] { return oc::is_lane_idle(*f.routes->lane()); }));
  // Asked on an idle lane, so the refusal is about the value: 4 is above the range. The capacity
  // must still be 1 afterwards.
  auto bad = f.routes->set_production_capacity(4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "qor.wyk_production.params_invalid");
  EXPECT_EQ(f.routes->lane_snapshot().capacity, 1u);
  ASSERT_TRUE(f.routes->set_production_capacity(2));
  EXPECT_EQ(f.routes->lane_snapshot().capacity, 2u);
  std::ifstream in(f.data() / "settings.json");
  // Compares the file byte for byte, two-space indent and no newline at the end included. The next
  // start reads its capacity from this file.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\n  \"capacity\": 2\n}");
}

TEST(ProductionLane, CancellingAWaitingTaskStartsTheNext) {
  LaneFixture f;
  f.submit("a", "a");
  ASSERT_TRUE(f.started(1));
  const auto b = f.submit("b", "b");
  f.submit("c", "c");
  // b has not started, so no body can notice the request; the task has to end while a still holds
  // the single place.
  ASSERT_TRUE(oc::request_task_cancellation(*f.runtime, b));
  ASSERT_TRUE(f.ended(b));
  EXPECT_EQ(oc::get_task(*f.runtime, b)->state, oc::TaskState::cancelled);
  EXPECT_EQ(f.waiting_runs(), std::vector<std::string>{"c"});
  f.holds.release("a");
  ASSERT_TRUE(f.started(2));
  // b is missing from the order, which shows its body never ran, and c took the place it had
  // waited for.
  EXPECT_EQ(f.holds.order(), (std::vector<std::string>{"a", "c"}));
}

TEST(ProductionLane, TheLicenceCheckRunsAloneAndIsInNoList) {
  LaneFixture f(R"({"capacity":3})");
  f.submit("a", "a");
  ASSERT_TRUE(f.started(1));
  // The check is submitted before b, so b must queue behind it although two of the three places
  // are free.
  f.submit_check("check");
  f.submit("b", "b");
  EXPECT_TRUE(f.stays_at(1));  // the check waits for a; b waits behind the check
  // Only a waiting check: the capacity stays.
  f.holds.release("a");
  ASSERT_TRUE(f.started(2));
  EXPECT_EQ(f.holds.order().back(), "check");
  // While the check runs, the two free places stay empty: b does not join it.
  EXPECT_TRUE(f.stays_at(2));
  // The line lists are empty although the lane is working, so lane_has_running_work is what tells
  // the two apart, and a capacity change is refused.
  EXPECT_TRUE(f.running_runs().empty());
  EXPECT_TRUE(f.routes->lane_has_running_work());
  EXPECT_FALSE(f.routes->set_production_capacity(2));
  f.holds.release("check");
  ASSERT_TRUE(f.started(3));
}

TEST(ProductionLane, OnlyAWaitingLicenceCheckStillRefusesACapacityChange) {
  LaneFixture f;
  f.submit("a", "a");
  ASSERT_TRUE(f.started(1));
  f.submit_check("check");
  f.holds.release("a");
  // The second start is the check's, so the refusal is seen with no line task left in the lane,
  // just the check.
  ASSERT_TRUE(f.started(2));
  EXPECT_FALSE(f.routes->set_production_capacity(2));
}

// A stored line of the fixtures, succeeded, bound to this fixture's folder.
void seed_line(const LaneFixture& f, const std::string& run_id, const std::string& phase = "succeeded") {
  std::ifstream in(fs::path(QOR_SOURCE_DIR) / "tests/fixtures/production-docs/run-full.json");
  auto doc = support::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  // Leaves this helper and not the calling test, and needs a void function; that is why the helper
  // returns nothing.
  ASSERT_TRUE(doc);
  (*doc)["runId"] = run_id;
  (*doc)["phase"] = phase;
  (*doc)["projectRoot"] = (f.data() / "projects" / run_id).string();
  // Both the line's document and its project folder are made, under the temporary root that
  // projectRoot was just pointed at, so operations do not reach the folder named in the fixture.
  fs::create_directories(f.data() / "runs");
  fs::create_directories(f.data() / "projects" / run_id);
  std::ofstream(f.data() / "runs" / (run_id + ".json")) << doc->dump(2);
}

// Builds the command by hand, as admission would pass it on, so a test can call the task body
// without the lane. Fields not set keep their empty defaults.
ProductionLineCommand command(const LaneFixture& f, const std::string& method, const std::string& run_id) {
  ProductionLineCommand c;
  c.method = method;
  c.run_id = run_id;
  c.routes = f.routes;
  return c;
}

TEST(ProductionLineTask, OutcomesOfTheBody) {
  LaneFixture f;
  seed_line(f, "line-1");
  seed_line(f, "line-2");
  // Completed although cancellation was requested (the context's task is
  // unknown, which reads as a request): nothing, so the task ends cancelled.
  oc::TaskContext unknown{"no-such-task", f.runtime};
  // The deletion really happens, as the missing file shows, yet the result is empty: the request
  // is honoured in the outcome and does not undo the work.
  auto cancelled = run_production_line_command(command(f, "wyk.production.delete", "line-1"), unknown);
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(cancelled->has_value());
  EXPECT_FALSE(fs::exists(f.data() / "runs" / "line-1.json"));
  // An operation's error passes unchanged.
  auto missing = run_production_line_command(command(f, "wyk.production.reinspect", "none"), unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "qor.wyk_production.run_not_found");
  // A method outside the table runs nothing.
  auto unknown_method = run_production_line_command(command(f, "wyk.production.list", "line-2"), unknown);
  ASSERT_FALSE(unknown_method);
  EXPECT_EQ(unknown_method.error().code, "qor.wyk_production.method_invalid");
  EXPECT_EQ(std::get<std::string>(unknown_method.error().params->at("detail")), "Unknown production action.");
  // Through the lane: delete yields the result object for the deleted line.
  const Value params = Value::parse(R"({"schemaVersion":"0.1","runId":"line-2"})");
  const Value envelope = Value::parse(R"({"kind":"command","correlationId":"corr-d"})");
  auto accepted = admit_line_command(*f.routes, "wyk.production.delete", params, envelope);
  ASSERT_TRUE(accepted) << accepted.error().code;
  // The id differs on every run, so it is read from the reply and put into the expected text.
  // Comparing compact text also fixes the order of the members.
  const std::string task_id = (*accepted)["taskId"];
  EXPECT_EQ(support::json::write_compact(*accepted),
            R"({"schemaVersion":"0.1","operation":"wyk.production.delete","runId":"line-2","taskId":")" + task_id +
                "\"}");
  ASSERT_TRUE(f.ended(task_id));
  EXPECT_EQ(oc::get_task(*f.runtime, task_id)->state, oc::TaskState::succeeded);
  // Read from the store and not from the runtime, to show that the correlation id and the result
  // were kept with the task.
  auto stored = oc::task_store_get_task(*f.store, task_id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->correlation_id, "corr-d");
  ASSERT_TRUE((*stored)->result);
  // Here `operation` is the family name, while the admission reply above carried the full method
  // name.
  EXPECT_EQ(support::json::write_compact(*(*stored)->result),
            R"({"schemaVersion":"0.1","operation":"wyk.production","runId":"line-2"})");
}

// An open whose cancellation was requested still yields the open result.
TEST(ProductionLineTask, OpenYieldsItsResultEvenWhenCancelled) {
  LaneFixture f;
  seed_line(f, "line-1");
  oc::TaskContext cancel_requested{"no-such-task", f.runtime};
  // The port's scripted answer must be queued before the call. The body returns it unchanged,
  // where delete under the same request returned nothing.
  f.port->script.open_in_unity.push(Value::parse(R"({"schemaVersion":"0.1","runId":"line-1","avatarSelected":true})"));
  auto opened = run_production_line_command(command(f, "wyk.production.open", "line-1"), cancel_requested);
  ASSERT_TRUE(opened) << opened.error().code;
  ASSERT_TRUE(opened->has_value());
  EXPECT_EQ(support::json::write_compact(**opened), R"({"schemaVersion":"0.1","runId":"line-1","avatarSelected":true})");
}

// The admission's own checks, one request each, on an idle stored line whose
// accepted commands queue behind a held task of another line.
TEST(ProductionLineAdmission, CommandChecksByTable) {
  LaneFixture f;
  seed_line(f, "line-1");
  // With capacity one, this held task keeps the only place. Accepted commands then wait and change
  // nothing, so line-1 is the same for each case.
  f.submit("hold", "other");
  ASSERT_TRUE(f.started(1));
  const std::string digest(64, 'a');
  // The index in front keeps the names distinct: names(2) gives "0xx" and "1xx".
  const auto names = [](std::size_t n, std::size_t length = 3) {
    Value v = Value::array();
    for (std::size_t i = 0; i < n; ++i) v.push_back(std::to_string(i) + std::string(length - 1, 'x'));
    return v;
  };
  // The index keeps the paths distinct, so paths(513) is refused for its count and not for a
  // repetition.
  const auto paths = [](std::size_t n, const std::string& ending = ".mat") {
    Value v = Value::array();
    for (std::size_t i = 0; i < n; ++i) v.push_back("Assets/M" + std::to_string(i) + ending);
    return v;
  };
  // Members are set after the common two, so a case could also replace runId.
  const auto base = [&](std::initializer_list<std::pair<const char*, Value>> members) {
    Value p = Value::object();
    p["schemaVersion"] = "0.1";
    p["runId"] = "line-1";
    for (const auto& [k, v] : members) p[k] = v;
    return p;
  };
  // std::string(n, c) repeats one byte; the two-byte and four-byte characters need whole texts
  // repeated.
  const auto repeat = [](const std::string& text, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += text;
    return out;
  };
  Value repeated = paths(2);
  repeated[1] = repeated[0];
  Value long_name = Value::array({std::string(601, 'x')});
  // The length of 3 is given because the constructor without it would stop at the NUL and yield
  // "a".
  Value nul_name = Value::array({std::string("a\0b", 3)});
  const std::string sdk_count = "Name between one and sixteen SDK items to fix.";
  const std::string lighting = "Name distinct reviewed materials to change.";
  const std::string confirm = "Confirm the reviewed imported menu and its code/replay limits.";
  struct Case {
    std::string label, method;
    Value params;
    std::string code, detail;  // code "" : accepted
  };
  // Limits are tried from both sides: 16 and 17 fixes, 600 and 601 characters, 512 and 513 paths.
  // The two-byte row has 1200 bytes and is accepted, which shows that the limit counts characters.
  // An empty detail means that just the code is compared, as for the selection and the sources.
  const std::vector<Case> cases{
      {"16 fixes", "wyk.production.sdkFix", base({{"fixes", names(16)}}), "", ""},
      {"600 characters", "wyk.production.sdkFix", base({{"fixes", Value::array({std::string(600, 'x')})}}), "", ""},
      {"600 two-byte scalars", "wyk.production.sdkFix", base({{"fixes", Value::array({repeat("\u00e4", 600)})}}), "",
       ""},
      {"601 four-byte scalars", "wyk.production.sdkFix", base({{"fixes", Value::array({repeat("\U0001F600", 601)})}}),
       "params_invalid", sdk_count},
      {"17 fixes", "wyk.production.sdkFix", base({{"fixes", names(17)}}), "params_invalid", sdk_count},
      {"no fixes", "wyk.production.sdkFix", base({{"fixes", Value::array()}}), "params_invalid", sdk_count},
      {"empty fix", "wyk.production.sdkFix", base({{"fixes", Value::array({""})}}), "params_invalid", sdk_count},
      {"601 characters", "wyk.production.sdkFix", base({{"fixes", long_name}}), "params_invalid", sdk_count},
      {"NUL in a fix", "wyk.production.sdkFix", base({{"fixes", nul_name}}), "params_invalid", sdk_count},
      {"fix scalars", "wyk.production.sdkFix", base({{"fixes", Value::array({1})}}), "params_invalid",
       "Name the SDK items to fix."},
      {"512 paths", "wyk.production.applyLighting", base({{"planDigest", digest}, {"materials", paths(512)}}), "", ""},
      {"513 paths", "wyk.production.applyLighting", base({{"planDigest", digest}, {"materials", paths(513)}}),
       "params_invalid", lighting},
      {"repeated path", "wyk.production.applyLighting", base({{"planDigest", digest}, {"materials", repeated}}),
       "params_invalid", lighting},
      {"txt path", "wyk.production.applyLighting", base({{"planDigest", digest}, {"materials", paths(1, ".txt")}}),
       "params_invalid", lighting},
      {"material object", "wyk.production.applyLighting", base({{"planDigest", digest}, {"materials", Value::object()}}),
       "params_invalid", "Name the reviewed materials to change."},
      {"confirmed", "wyk.production.faceTrackingPatch",
       base({{"menuId", digest}, {"planDigest", digest}, {"confirmTrustedCode", true}}), "", ""},
      {"confirm text", "wyk.production.faceTrackingPatch",
       base({{"menuId", digest}, {"planDigest", digest}, {"confirmTrustedCode", "true"}}), "confirmation_required",
       confirm},
      {"not confirmed", "wyk.production.faceTrackingPatch",
       base({{"menuId", digest}, {"planDigest", digest}, {"confirmTrustedCode", false}}), "confirmation_required",
       confirm},
      {"upper menu", "wyk.production.faceTrackingPatch",
       base({{"menuId", std::string(64, 'A')}, {"planDigest", digest}, {"confirmTrustedCode", true}}),
       "confirmation_required", confirm},
      {"tagged choice", "wyk.production.applyRecipe",
       base({{"recipeId", "r"}, {"planDigest", digest}, {"choice", Value::parse(R"({"new_avatar":null})")}}), "", ""},
      {"bad choice", "wyk.production.applyRecipe",
       base({{"recipeId", "r"}, {"planDigest", digest}, {"choice", "both"}}), "params_invalid",
       "Choose how to apply the reviewed Recipe."},
      {"tagged choice with a number", "wyk.production.applyRecipe",
       base({{"recipeId", "r"}, {"planDigest", digest}, {"choice", Value::parse(R"({"avatar_wins":1})")}}),
       "params_invalid", "Choose how to apply the reviewed Recipe."},
      {"tagged choice with an object", "wyk.production.applyRecipe",
       base({{"recipeId", "r"}, {"planDigest", digest}, {"choice", Value::parse(R"({"avatar_wins":{}})")}}),
       "params_invalid", "Choose how to apply the reviewed Recipe."},
      {"tagged choice with a text", "wyk.production.applyRecipe",
       base({{"recipeId", "r"}, {"planDigest", digest}, {"choice", Value::parse(R"({"avatar_wins":"x"})")}}),
       "params_invalid", "Choose how to apply the reviewed Recipe."},
      {"no choice", "wyk.production.applyRecipe", base({{"recipeId", "r"}, {"planDigest", digest}}),
       "params_invalid", "Choose how to apply the reviewed Recipe."},
      {"bad selection", "wyk.production.assemble", base({{"planDigest", digest}, {"selection", Value::array()}}),
       "selection_invalid", ""},
      {"bad sources", "wyk.production.changeSources", base({{"sources", Value::object()}}), "sources_invalid", ""},
  };
  // Carries no correlationId, so the accepted rows also show that admission does without one.
  const Value envelope = Value::parse(R"({"kind":"command"})");
  for (const auto& c : cases) {
    auto r = admit_line_command(*f.routes, c.method, c.params, envelope);
    if (c.code.empty()) {
      EXPECT_TRUE(r) << c.label << ": " << (r ? "" : r.error().code);
      // Accepted commands pile up behind the held task, all for line-1: waiting work does not stop
      // further commands of these kinds, unlike delete below.
      continue;
    }
    // Must stop the test on failure, because the lines after it read error(), which an accepted
    // result does not have.
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().code, "qor.wyk_production." + c.code) << c.label;
    if (!c.detail.empty()) {
      EXPECT_EQ(std::get<std::string>(r.error().params->at("detail")), c.detail) << c.label;
    }
  }
  // delete on a line with waiting work is refused; an open project is
  // reported before that.
  auto busy = admit_line_command(*f.routes, "wyk.production.delete", base({}), envelope);
  ASSERT_FALSE(busy);
  EXPECT_EQ(std::get<std::string>(busy.error().params->at("detail")), "This line has work running or waiting.");
  // The line is still busy at this point, so getting project_open instead of busy proves which
  // check comes first.
  f.port->script.is_project_open.push(true);
  auto open = admit_line_command(*f.routes, "wyk.production.delete", base({}), envelope);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().code, "qor.wyk_production.project_open");
}

}  // namespace
}  // namespace qor::host::line_lane_test
