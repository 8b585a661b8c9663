// The release methods of the wyk.production. family over a real task
// runtime and production lane and the scripted port: their own checks in
// order, the two queries, the bake and upload tasks with their receipts and
// results, and the precondition check that only an idle lane runs.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "orchestrator/task_store/sqlite_task_store.h"
#include "orchestrator/task_store/task_rows.h"
#include "orchestrator/task_store/task_transitions.h"
#include "orchestrator/task_runtime/task_errors.h"
#include "orchestrator/wyk_production/line_fixture_test_util.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_production/release.h"
#include "provider-host/faces/runtime_fakes_test_util.h"
#include "provider-host/routes/wyk_production/line_family.h"
#include "provider-host/routes/wyk_production/wyk_release_routes.h"
#include "support/ids.h"

namespace qor::host::release_routes_test {
namespace {

namespace fs = std::filesystem;
namespace oc = orchestrator;
using support::json::Value;

// The explicit length makes this exactly the eight signature bytes of a PNG file. A test frame is
// this signature plus a short text, enough to compare bytes but not a picture that could be
// decoded.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8);

// The index is padded to two digits, so 0 gives "frame 00" and 59 gives "frame 59". Each frame has
// its own content, so a reply that carries the wrong frame fails the comparison.
std::string frame_bytes(int index) { return kPng + fmt::format("frame {:02}", index); }

// Joins a stored line, a task runtime over its own database and the routes under test. The routes
// work on the same service and runtime that the tests look into, so a test can send a call and
// then check the tasks, the stored rows or the port's calls directly.
struct ReleaseFixture {
  oc::testing::LineFixture f;
  std::shared_ptr<oc::SqliteTaskStore> store;
  oc::TaskRuntimeHandle runtime;
  std::shared_ptr<ProductionLineRoutes> routes;

  ReleaseFixture() {
    // EXPECT rather than ASSERT, because gtest's fatal macros return from the function and cannot
    // be used in a constructor.
    auto s = oc::SqliteTaskStore::create(support::RootName::named(f.dir / "tasks.db"));
    EXPECT_TRUE(s && oc::task_store_open(**s));
    store = std::shared_ptr<oc::SqliteTaskStore>(std::move(*s));
    runtime = testing::new_test_runtime(store);
    routes = new_wyk_production_routes(f.service, runtime);
  }
  ~ReleaseFixture() {
    // Teardown asks each listed task to cancel and ignores the answers, then gives up its
    // reference to the routes, and settles the runtime last. Keep that order when adding members
    // that a task body uses.
    for (const auto& t : oc::list_tasks(*runtime)) (void)oc::request_task_cancellation(*runtime, t.task_id);
    routes.reset();
    testing::settle_runtime(runtime);
  }

  // An assembled line ready for release.
  void seed_succeeded(const std::string& run_id) {
    // The fixture's line starts in phase "ready", which the release methods refuse as not
    // assembled. The phase, fingerprints, result facts and project folder are filled in before the
    // save, so the stored line is releasable from its first write.
    oc::ProductionRun line = f.line(run_id);
    line.phase = "succeeded";
    line.unity_fingerprint = "unity-fp";
    line.project_fingerprint = "project-fp";
    line.result = Value::object();
    line.result["facts"]["avatarGlobalObjectId"] = "GlobalObjectId_V1-1";
    fs::create_directories(line.project_root);
    // A failed ASSERT leaves only this helper, so the calling test carries on and fails later at
    // its first release call.
    ASSERT_TRUE(oc::save_line(*f.service, line));
  }
  // Sixty frames in `command_id`, and the port's bake reporting them.
  void script_bake(const std::string& run_id, const std::string& command_id) {
    // The folder lies under the line's project root, while the scripted outcome names it relative
    // to that root: ".qor/turntables/cmd-1" for the command "cmd-1". The two must agree for the
    // frames to be found.
    const fs::path folder = fs::path(f.project_root(run_id)) / ".qor/turntables" / command_id;
    fs::create_directories(folder);
    // Writes frame-00.png to frame-59.png. Binary mode matters because the signature holds
    // line-feed bytes that a text stream may translate. Each temporary stream closes at the end of
    // its statement, so the files are complete before the bake is scripted.
    for (int i = 0; i < 60; ++i) std::ofstream(folder / fmt::format("frame-{:02}.png", i), std::ios::binary) << frame_bytes(i);
    oc::UnityExchangeOutcome outcome = oc::testing::fake_unity_outcome();
    outcome.facts["facts"]["turntable"] =
        Value{{"folder", ".qor/turntables/" + command_id}, {"frames", 60u}, {"size", 512u}};
    // The script is changed under the port's lock, since a task on another thread may use the port
    // as well. The lock is held until the function returns.
    auto lock = f.port->lock();
    f.port->script.bake_turntable.push(outcome);
  }

  // Params arrive as JSON text so that a case can pass null or an array where an object belongs.
  // The fixed correlation id is what the bake test later expects to find on the stored task.
  ReleaseReply call(const std::string& method, const char* kind, const std::string& params) {
    Value envelope = Value::object();
    envelope["kind"] = kind;
    envelope["correlationId"] = "corr-1";
    envelope["params"] = Value::parse(params);
    return dispatch_wyk_production_method(*routes, method, envelope);
  }

  // Polls the runtime for up to 30 seconds until the task reaches a terminal state, then returns
  // the row from the store, so the tests judge what was persisted. A task that cannot be found
  // counts as not finished yet.
  oc::StoredTask finished(const std::string& task_id) {
    EXPECT_TRUE(testing::wait_until(
        [&] {
          auto t = oc::get_task(*runtime, task_id);
          return t && oc::task_state_is_terminal(t->state);
        },
        std::chrono::seconds(30)));
    // Two layers: the outer value is missing when the read failed, the inner one when there is no
    // such row. Either records a failure and yields an empty task, so the caller's state check
    // fails instead of a bad dereference.
    auto row = oc::task_store_get_task(*store, task_id);
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : oc::StoredTask{};
  }
};

// On an error this gives the error's JSON, so a comparison with an expected reply fails with the
// actual code in its message.
std::string text_of(const ReleaseReply& reply) {
  if (reply) return support::json::write_compact(*reply);
  return support::json::write_compact(oc::task_error_to_json(reply.error()));
}

// The refusal as the reply carries it: code and detail.
std::string refusal(const ReleaseReply& reply) {
  // The expected refusals start with "qor.", so the prefix keeps an accepted call from matching
  // one by chance.
  if (reply) return "accepted " + support::json::write_compact(*reply);
  const auto& e = reply.error();
  std::string detail;
  // Without a detail the result is the code followed by one space.
  if (e.params && e.params->contains("detail")) detail = std::get<std::string>(e.params->at("detail"));
  return e.code + " " + detail;
}

// Counts units, not bytes: 65 copies of a two-byte character give 65 characters in 130 bytes,
// which is how the name limit is probed.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Several cases are wrong in more than one way, and the single expected answer shows which check
// comes first. Reordering the checks in the handler therefore breaks this test even when each
// check still works.
TEST(ReleaseRoutes, ChecksInOrderBeforeAnyWork) {
  ReleaseFixture r;
  r.seed_succeeded("r1");
  // The four cases with this answer have valid params, so the kind alone is refused: the state and
  // the frame are queries, the bake and the upload are commands.
  const std::string kind = "qor.wyk_production.params_invalid Production method kind does not match its operation.";
  // Covers a key too many, a key too few and a wrong version. The version has to be the text
  // "0.1"; the number 0.1 is refused like "0.2".
  const std::string keys = "qor.wyk_production.params_invalid Unknown keys or unsupported production version.";
  const std::string rights =
      "qor.wyk_production.rights_unconfirmed Confirm that you have the rights to upload this content.";
  // Expected for 65 characters, for an empty name and for a leading space. The upload test below
  // covers the accepted side of the limit with exactly 64.
  const std::string name = "qor.wyk_production.avatar_name_invalid Give the Avatar a name of 1 to 64 characters.";
  // Both ends are probed from outside with -1 and 60. The value must also be a JSON integer: 3.0,
  // "3" and true are refused although each could be converted to a number in range.
  const std::string index = "qor.wyk_production.params_invalid A turntable frame index is 0 to 59.";
  struct Case {
    std::string method, kind, params, answer;
  };
  // The order these cases fix is kind, params being an object, keys and version, runId, rights,
  // then the name. For example, runId 5 with rights false answers "Missing runId.", and name 7
  // with rights false answers the rights text; only once rights are true does the 7 give "Missing
  // avatarName."
  const std::vector<Case> cases{
      {"wyk.production.releaseState", "command", R"({"schemaVersion":"0.1","runId":"r1"})", kind},
      {"wyk.production.turntableFrame", "command", R"({"schemaVersion":"0.1","runId":"r1","index":0})", kind},
      {"wyk.production.bakeTurntable", "query", R"({"schemaVersion":"0.1","runId":"r1"})", kind},
      {"wyk.production.upload", "query", R"({"schemaVersion":"0.1","runId":"r1","avatarName":"A","rightsConfirmed":true})",
       kind},
      {"wyk.production.bakeTurntable", "command", "[]", "qor.wyk_production.params_invalid Missing params."},
      {"wyk.production.releaseState", "query", "null", "qor.wyk_production.params_invalid Missing params."},
      // A fifth key comes first, before rights and name.
      {"wyk.production.upload", "command",
       R"({"schemaVersion":"0.1","runId":"r1","avatarName":7,"rightsConfirmed":false,"extra":1})", keys},
      {"wyk.production.upload", "command", R"({"schemaVersion":"0.1","runId":"r1","avatarName":"A"})", keys},
      {"wyk.production.bakeTurntable", "command", R"({"schemaVersion":"0.2","runId":"r1"})", keys},
      {"wyk.production.releaseState", "query", R"({"schemaVersion":0.1,"runId":"r1"})", keys},
      {"wyk.production.turntableFrame", "query", R"({"schemaVersion":"0.1","runId":"r1"})", keys},
      {"wyk.production.releaseState", "query", R"({"schemaVersion":"0.1","runId":""})",
       "qor.wyk_production.params_invalid Missing runId."},
      {"wyk.production.upload", "command",
       R"({"schemaVersion":"0.1","runId":5,"avatarName":"A","rightsConfirmed":false})",
       "qor.wyk_production.params_invalid Missing runId."},
      // Rights: only the JSON true, and before the name is read.
      {"wyk.production.upload", "command", R"({"schemaVersion":"0.1","runId":"r1","avatarName":7,"rightsConfirmed":false})",
       rights},
      {"wyk.production.upload", "command",
       R"({"schemaVersion":"0.1","runId":"r1","avatarName":7,"rightsConfirmed":"true"})", rights},
      {"wyk.production.upload", "command", R"({"schemaVersion":"0.1","runId":"r1","avatarName":7,"rightsConfirmed":1})",
       rights},
      {"wyk.production.upload", "command", R"({"schemaVersion":"0.1","runId":"r1","avatarName":7,"rightsConfirmed":true})",
       "qor.wyk_production.params_invalid Missing avatarName."},
      {"wyk.production.upload", "command",
       R"({"schemaVersion":"0.1","runId":"r1","avatarName":")" + repeat("\u00e9", 65) + R"(","rightsConfirmed":true})",
       name},
      {"wyk.production.upload", "command", R"({"schemaVersion":"0.1","runId":"r1","avatarName":" A","rightsConfirmed":true})",
       name},
      {"wyk.production.upload", "command", R"({"schemaVersion":"0.1","runId":"r1","avatarName":"","rightsConfirmed":true})",
       name},
      {"wyk.production.turntableFrame", "query", R"({"schemaVersion":"0.1","runId":"r1","index":60})", index},
      {"wyk.production.turntableFrame", "query", R"({"schemaVersion":"0.1","runId":"r1","index":-1})", index},
      {"wyk.production.turntableFrame", "query", R"({"schemaVersion":"0.1","runId":"r1","index":3.0})", index},
      {"wyk.production.turntableFrame", "query", R"({"schemaVersion":"0.1","runId":"r1","index":"3"})", index},
      {"wyk.production.turntableFrame", "query", R"({"schemaVersion":"0.1","runId":"r1","index":true})", index},
      // Past the checks: the line's own state answers.
      {"wyk.production.turntableFrame", "query", R"({"schemaVersion":"0.1","runId":"r1","index":0})",
       "qor.wyk_production.turntable_missing This Avatar has no turntable yet."},
      {"wyk.production.bakeTurntable", "command", R"({"schemaVersion":"0.1","runId":"none"})",
       "qor.wyk_production.run_not_found There is no production line with this ID. List the current lines and use one "
       "of their IDs."},
  };
  // All cases share one EXPECT line, so the failure message adds the method and params to tell
  // them apart.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(r.call(c.method, c.kind.c_str(), c.params)), c.answer) << c.method << " " << c.params;
  }
  // Nothing was submitted.
  EXPECT_TRUE(oc::list_tasks(*r.runtime).empty());
}

// Follows one method through three ways in: the family's dispatcher, the release handler called
// directly, and the outer entry that wraps the reply for a request.
TEST(ReleaseRoutes, FamilyHandsTheReleaseMethodsOverBeforeItsOwnChecks) {
  ReleaseFixture r;
  r.seed_succeeded("r1");
  // The family's table does not hold the release methods; they reach their
  // own handler, so no "Unknown production method." answers.
  auto state = r.call("wyk.production.releaseState", "query", R"({"schemaVersion":"0.1","runId":"r1"})");
  // A line that was not baked or uploaded still answers: null for the turntable and an empty list
  // of uploads, not an error.
  EXPECT_EQ(text_of(state),
            R"({"schemaVersion":"0.1","runId":"r1","turntable":null,"uploads":[],"editorOpen":false})");
  // The other methods are left to the family.
  EXPECT_FALSE(release_routes_handle(*r.routes, "wyk.production.get", Value::object()).has_value());
  // One letter more than "wyk.production.upload", so this shows that names are matched whole and
  // not by prefix. An empty optional means "not mine", which differs from an error reply.
  EXPECT_FALSE(release_routes_handle(*r.routes, "wyk.production.uploads", Value::object()).has_value());
  // Through the entry: the reply frame, and unavailable without the routes.
  const RequestIds ids{"q-1", "c-1"};
  const Value envelope = Value::parse(R"({"kind":"query","params":{"schemaVersion":"0.1","runId":"r1"}})");
  const std::string ok = support::json::write_compact(
      handle_wyk_production(r.routes, "wyk.production.releaseState", envelope, ids));
  EXPECT_NE(ok.find(R"("editorOpen":false)"), std::string::npos) << ok;
  // With no routes the entry must still build a reply, so the missing pointer becomes an
  // "unavailable" error for the caller.
  const std::string absent =
      support::json::write_compact(handle_wyk_production(nullptr, "wyk.production.releaseState", envelope, ids));
  EXPECT_NE(absent.find(R"("qor.wyk_production.unavailable")"), std::string::npos) << absent;
}

TEST(ReleaseRoutes, BakeAnswersAReceiptAndTheFramesAfterwards) {
  ReleaseFixture r;
  r.seed_succeeded("r1");
  // The outcome has to be queued before the call, because the task may reach the port as soon as
  // it is submitted.
  r.script_bake("r1", "cmd-1");
  auto receipt = r.call("wyk.production.bakeTurntable", "command", R"({"schemaVersion":"0.1","runId":"r1"})");
  ASSERT_TRUE(receipt) << text_of(receipt);
  // The task id is new on each run, so it is taken from the receipt and put back into the expected
  // text; everything else is compared exactly.
  const std::string task_id = (*receipt)["task"];
  EXPECT_EQ(text_of(receipt),
            R"({"schemaVersion":"0.1","operation":"wyk.production.bakeTurntable","runId":"r1","task":")" + task_id + "\"}");
  const oc::StoredTask baked = r.finished(task_id);
  ASSERT_EQ(baked.state, oc::TaskState::succeeded) << (baked.error ? baked.error->code : "");
  // The receipt names the exact method, while the stored result names only the family,
  // "wyk.production". Both forms are part of what callers read.
  EXPECT_EQ(support::json::write_compact(*baked.result),
            R"({"schemaVersion":"0.1","operation":"wyk.production","runId":"r1"})");
  // The id from the request envelope must reach the stored task, so that the task can be traced to
  // the call that started it.
  EXPECT_EQ(baked.correlation_id, "corr-1");

  auto state = r.call("wyk.production.releaseState", "query", R"({"schemaVersion":"0.1","runId":"r1"})");
  ASSERT_TRUE(state) << text_of(state);
  // Only the bake time is copied from the reply itself. The frame count and size must be those of
  // the scripted outcome, 60 and 512.
  EXPECT_EQ(text_of(state), R"({"schemaVersion":"0.1","runId":"r1","turntable":{"frames":60,"size":512,"bakedAt":")" +
                                (*state)["turntable"]["bakedAt"].get<std::string>() +
                                R"(","current":true},"uploads":[],"editorOpen":false})");
  // The first and last valid index, which would expose an off-by-one between the index and the
  // file name: 59 must return the bytes of frame-59.png.
  for (int index : {0, 59}) {
    auto frame = r.call("wyk.production.turntableFrame", "query",
                        R"({"schemaVersion":"0.1","runId":"r1","index":)" + std::to_string(index) + "}");
    EXPECT_EQ(text_of(frame), R"({"schemaVersion":"0.1","runId":"r1","index":)" + std::to_string(index) +
                                  R"(,"mediaType":"image/png","data":")" +
                                  support::encode_standard_base64(frame_bytes(index)) + "\"}");
  }
}

TEST(ReleaseRoutes, UploadRunsAsAnExclusiveTaskWithTheCheckedName) {
  ReleaseFixture r;
  r.seed_succeeded("r1");
  {
    // The inner scope ends the lock before the upload is submitted, which leaves the port free for
    // the thread that runs the task.
    auto lock = r.f.port->lock();
    r.f.port->script.upload_lines = {{std::optional<double>(0.5), "building", "Building"}};
    r.f.port->script.upload_avatar.push(oc::UploadReceipt{"succeeded", "Done", {},
                                                          "avtr_0123abcd-0123-4567-89ab-0123456789ab", std::nullopt,
                                                          std::nullopt, std::nullopt, false});
  }
  // Exactly at the limit in characters but twice over it in bytes, so a check that counted bytes
  // would refuse this name.
  const std::string name = repeat("\u00e9", 64);  // 64 characters, 128 bytes
  auto receipt = r.call("wyk.production.upload", "command",
                        R"({"schemaVersion":"0.1","runId":"r1","avatarName":")" + name + R"(","rightsConfirmed":true})");
  ASSERT_TRUE(receipt) << text_of(receipt);
  const std::string task_id = (*receipt)["task"];
  EXPECT_EQ(text_of(receipt),
            R"({"schemaVersion":"0.1","operation":"wyk.production.upload","runId":"r1","task":")" + task_id + "\"}");
  const oc::StoredTask uploaded = r.finished(task_id);
  ASSERT_EQ(uploaded.state, oc::TaskState::succeeded) << (uploaded.error ? uploaded.error->code : "");
  EXPECT_EQ(support::json::write_compact(*uploaded.result),
            R"({"schemaVersion":"0.1","operation":"wyk.production","runId":"r1"})");
  // Stays empty when the port saw no upload, so the ASSERT below the loop guards the dereference.
  // With several uploads the last one would be kept.
  std::optional<oc::AvatarUploadRequest> asked;
  for (const auto& call : r.f.port->calls()) {
    if (call.operation == "upload_avatar") asked = call.upload;
  }
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->avatar_name, name);
  auto state = r.call("wyk.production.releaseState", "query", R"({"schemaVersion":"0.1","runId":"r1"})");
  ASSERT_TRUE(state) << text_of(state);
  // The count is asserted first because the next lines index the first entry.
  ASSERT_EQ((*state)["uploads"].size(), 1u);
  EXPECT_EQ((*state)["uploads"][0]["avatarName"], name);
  EXPECT_EQ((*state)["uploads"][0]["state"], "succeeded");
}

// Sends the same two calls for an unassembled line twice, first to an idle lane and then to a busy
// one. The refusal is the same, but it arrives as the direct reply in the first case and as the
// error of a failed task in the second.
TEST(ReleaseRoutes, OnlyAnIdleLaneChecksThePreconditionsAtOnce) {
  ReleaseFixture r;
  r.seed_succeeded("r1");
  oc::ProductionRun unfinished = r.f.line("r2");  // phase "ready": not releasable
  ASSERT_TRUE(oc::save_line(*r.f.service, unfinished));
  const std::string not_ready = "qor.wyk_production.result_not_ready Assemble the Avatar before releasing it.";
  // Idle lane: refused at once, nothing submitted.
  EXPECT_EQ(refusal(r.call("wyk.production.bakeTurntable", "command", R"({"schemaVersion":"0.1","runId":"r2"})")),
            not_ready);
  // Rights and name are valid here, so the refusal can only come from the state of the line.
  EXPECT_EQ(refusal(r.call("wyk.production.upload", "command",
                           R"({"schemaVersion":"0.1","runId":"r2","avatarName":"A","rightsConfirmed":true})")),
            not_ready);
  EXPECT_TRUE(oc::list_tasks(*r.runtime).empty());

  // Another line's task runs: accepted unchecked, and the task finds it.
  std::mutex gate;
  // The test thread takes the gate before submitting. The task body then blocks on it, which keeps
  // the lane busy until the test unlocks.
  std::unique_lock held(gate);
  // The blocking task belongs to r1 while the later calls are for r2: what counts is whether the
  // whole lane is idle, not whether the line is.
  auto other = r.routes->submit_line_task(oc::TaskSpec{std::nullopt,
                                                       [&gate](oc::TaskContext&) -> oc::TaskBodyResult {
                                                         std::lock_guard wait(gate);
                                                         return std::optional<Value>(Value::object());
                                                       }},
                                          "r1", "wyk.production.assemble");
  ASSERT_TRUE(other);
  // A submitted task need not have started yet. The test waits until the lane lists it as running,
  // so that the next two calls find the state they are meant for.
  ASSERT_TRUE(testing::wait_until([&] { return !r.routes->lane_snapshot().running.empty(); }));
  auto bake = r.call("wyk.production.bakeTurntable", "command", R"({"schemaVersion":"0.1","runId":"r2"})");
  auto upload = r.call("wyk.production.upload", "command",
                       R"({"schemaVersion":"0.1","runId":"r2","avatarName":"A","rightsConfirmed":true})");
  ASSERT_TRUE(bake) << text_of(bake);
  ASSERT_TRUE(upload) << text_of(upload);
  // Both wait behind the running task, the upload exclusive.
  const LaneSnapshot lane = r.routes->lane_snapshot();
  // The entries must stand in the order of submission, bake before upload, each with its own task
  // id.
  ASSERT_EQ(lane.waiting.size(), 2u);
  EXPECT_EQ(lane.waiting[0], (LaneEntry{(*bake)["task"], "r2", "wyk.production.bakeTurntable"}));
  EXPECT_EQ(lane.waiting[1], (LaneEntry{(*upload)["task"], "r2", "wyk.production.upload"}));
  // Lets the blocking body return, after which the two waiting tasks get their turn.
  held.unlock();
  // Loops over pointers to the two ids in the receipts. Each task must end as failed with the code
  // that the idle lane gave at once.
  for (const auto* id : {&(*bake)["task"], &(*upload)["task"]}) {
    const oc::StoredTask ended = r.finished(id->get<std::string>());
    EXPECT_EQ(ended.state, oc::TaskState::failed);
    ASSERT_TRUE(ended.error);
    EXPECT_EQ(ended.error->code, "qor.wyk_production.result_not_ready");
  }
}

}  // namespace
}  // namespace qor::host::release_routes_test
