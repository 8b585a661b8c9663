// The stand-in editor's interactive side as the provider meets it: the
// upload exchange in .qor/bridge (stages in order, cancels of this upload
// only, requests of another run deleted unanswered) and the face-tracking
// patch session held until its user finishes or cancels it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "orchestrator/process/runner.h"
#include "support/digest.h"
#include "support/json/json.h"
#include "unity-bridge/bridge_runner.h"
#include "unity-bridge/bridge_test_util.h"
#include "unity-bridge/editor_handoff.h"

namespace qor::bridge::editor_interactive_standin_test {
namespace {

namespace fs = std::filesystem;
using support::json::Value;
using testing::TempDir;

// Polls `done` every 20 ms until it holds or `limit` has passed. The condition is tested before
// the clock, so one that already holds returns true at once, and one that comes true during the
// last sleep still counts even if the limit ran out meanwhile.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A work project of run "run-1" with the production scripts, an editor open
// on it, and the provider's side of the upload files.
struct OpenProject {
  // Declaration order matters: `root` and `bridge` are built from `dir`, and members are destroyed
  // in reverse order, so `host` is released while the folder object still exists.
  TempDir dir;
  fs::path root = dir.path() / "work";
  fs::path bridge = root / ".qor" / "bridge";
  std::shared_ptr<const EditorHandoff> host = new_shared_bridge_context();
  std::uint32_t pid = 0;

  // Lays out the files first, then opens the editor and waits for its handshake, so a test body
  // starts with an editor that has answered. The checks are EXPECT because gtest's ASSERT macros
  // return and cannot be used in a constructor; a failed start is recorded and leaves `pid` at 0.
  OpenProject() {
    const fs::path release = root / "Packages" / "com.nw-d.qor" / "Editor" / "Wyk" / "WykProductionEntryPoint.Release.cs";
    fs::create_directories(release.parent_path());
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the next step. The other one-line writes here rely on the same.
    std::ofstream(release) << "// release\n";
    fs::create_directories(root / ".qor" / "standin");
    fs::create_directories(bridge);
    std::ofstream(root / ".qor" / "wyk-run.txt") << "run-1\n";
    const auto opened = host->open_editor(testing::standin_program().string(), root);
    EXPECT_TRUE(opened);
    pid = opened ? *opened : 0;
    EXPECT_TRUE(host->wait_for_editor_handshake(testing::open_test_root(root), {30, 0}, {testing::standin_program(), std::nullopt}));
  }
  // Asks the editor to quit through a file and waits for its process to go before the members, and
  // with them the project folder, are destroyed. The wait's result is ignored, so after 20 seconds
  // the teardown goes on regardless.
  ~OpenProject() {
    std::ofstream(root / ".qor" / "standin" / "quit") << "";
    // A live process has a folder under /proc. With `pid` 0 after a failed start, /proc/0 does not
    // exist and the wait ends at once.
    eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); });
  }
  // Replaces the whole settings document. Call it before the request it is meant for, as the tests
  // do.
  void settings(const std::string& json) const {
    std::ofstream(root / ".qor" / "standin" / "interactive.json", std::ios::trunc) << json;
  }
  // Writes the document under a pending name and renames it within the same folder. The rename is
  // atomic, so a polling reader finds either no file of that name or a complete one, never half a
  // document. An older file called `name` is replaced.
  void write(const std::string& name, const Value& doc) const {
    std::ofstream(bridge / "wyk-upload.pending", std::ios::trunc) << support::json::write_pretty(doc);
    fs::rename(bridge / "wyk-upload.pending", bridge / name);
  }
  void request(const std::string& run, const std::string& upload, bool rights = true) const {
    write("wyk-upload.json", {{"schemaVersion", "0.1"},
                              {"runId", run},
                              {"uploadId", upload},
                              {"avatarGlobalObjectId", "GlobalObjectId_V1-2-a-1-0"},
                              {"avatarName", "Avatar"},
                              {"thumbnail", ".qor/previews/c1/front.png"},
                              {"rightsConfirmed", rights}});
  }
  // The run is fixed to "run-1", so the upload id alone decides whether a cancel matches.
  void cancel(const std::string& upload) const {
    write("wyk-upload.cancel", {{"schemaVersion", "0.1"}, {"runId", "run-1"}, {"uploadId", upload}});
  }
  // The result once the editor has answered (and removed the request).
  Value result() const {
    const fs::path file = bridge / "wyk-upload.result.json";
    // Waiting for the result alone is not enough: while the old request is still there, a
    // following request() would put its file in the same place, and the editor's removal could
    // then take the new one.
    EXPECT_TRUE(eventually([&] { return fs::exists(file) && !fs::exists(bridge / "wyk-upload.json"); }));
    const auto doc = support::json::parse(testing::read_file(file));
    EXPECT_TRUE(doc);
    // Removed so that the next result() waits for a new answer instead of reading this one, and so
    // that a later check for no result means something.
    fs::remove(file);
    return doc ? *doc : Value();
  }
  // The stages of every progress document written so far, in order.
  std::vector<std::string> stages() const {
    // Each line of the log is one JSON document. A stage name gets "=1" when its progress equals
    // 1, so stage "uploading" with progress 1 becomes "uploading=1" and with any other progress
    // just "uploading".
    std::vector<std::string> out;
    std::istringstream lines(testing::read_file(root / ".qor" / "standin" / "progress.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      const auto doc = support::json::parse(line);
      out.push_back((*doc)["stage"].get<std::string>() + ((*doc)["progress"] == 1 ? "=1" : ""));
    }
    // Emptying the log here makes each call report only the stages written since the call before
    // it.
    fs::remove(root / ".qor" / "standin" / "progress.jsonl");
    return out;
  }
};

// One editor answers four requests in turn, so every step depends on the one before having taken
// its result and stages away.
TEST(EditorInteractiveStandinTest, UploadExchange) {
  OpenProject p;
  p.settings(R"({"upload": {"blueprintId": "avtr_1", "firstUpload": true}})");
  p.request("run-1", "u1");
  Value r = p.result();
  EXPECT_EQ(r["outcome"], "succeeded");
  EXPECT_EQ(r["runId"], "run-1");
  EXPECT_EQ(r["uploadId"], "u1");
  EXPECT_EQ(r["blueprintId"], "avtr_1");
  EXPECT_EQ(r["firstUpload"], true);
  EXPECT_EQ(r["sdkSignIn"], "panel");
  // The list is compared whole, so a missing, repeated or reordered stage fails. "uploading" is
  // expected twice, first short of full progress and then at 1.
  EXPECT_EQ(p.stages(), (std::vector<std::string>{"sdk_panel", "sign_in", "checking", "building", "uploading",
                                                   "uploading=1", "finishing=1"}));
  for (const char* gone : {"wyk-upload.json", "wyk-upload.started", "wyk-upload.cancel"})
    EXPECT_FALSE(fs::exists(p.bridge / gone)) << gone;

  // Another run's request is deleted without an answer.
  p.request("run-2", "u2");
  // Only the disappearance of the request shows that the editor has dealt with it; looking for a
  // result before that would prove nothing.
  EXPECT_TRUE(eventually([&] { return !fs::exists(p.bridge / "wyk-upload.json"); }));
  // An absent file cannot be waited for, so a fixed pause gives a wrong answer time to appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(p.bridge / "wyk-upload.result.json"));

  // Rights not confirmed: failed before any stage.
  p.request("run-1", "u3", false);
  r = p.result();
  EXPECT_EQ(r["outcome"], "failed");
  EXPECT_EQ(r["reason"], "unknown");
  EXPECT_EQ(r["detail"], "The content rights for this upload were not confirmed in QOR.");
  // Holds because the stages of u1 were taken away by the earlier stages() call and neither u2 nor
  // u3 added one.
  EXPECT_TRUE(p.stages().empty());

  // The SDK's own cancellation.
  p.settings(R"({"upload": {"outcome": "cancelled"}})");
  p.request("run-1", "u4");
  r = p.result();
  EXPECT_EQ(r["outcome"], "cancelled");
  EXPECT_EQ(r["reason"], "cancelled");
}

TEST(EditorInteractiveStandinTest, CancelOfThisUploadOnly) {
  OpenProject p;
  // Holding the upload at one stage keeps it from finishing by itself, so the result at the end
  // can come only from the cancel.
  p.settings(R"({"upload": {"holdAt": "uploading"}})");
  p.request("run-1", "u1");
  // The cancels must meet an upload already under way, and the started file, which holds the
  // upload's id, shows that it is.
  ASSERT_TRUE(eventually([&] { return fs::exists(p.bridge / "wyk-upload.started"); }));
  EXPECT_EQ(testing::read_file(p.bridge / "wyk-upload.started"), "u1");
  p.cancel("u0");  // another upload's cancel
  // The pause lets the editor see the cancel for u0; still having no result afterwards shows that
  // u1 was not ended by it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(p.bridge / "wyk-upload.result.json"));
  p.cancel("u1");
  const Value r = p.result();
  EXPECT_EQ(r["outcome"], "cancelled");
  EXPECT_EQ(r["reason"], "cancelled");
  EXPECT_FALSE(fs::exists(p.bridge / "wyk-upload.cancel"));
  EXPECT_FALSE(fs::exists(p.bridge / "wyk-upload.started"));
}

// wyk_ft_patch through the runner's production command line (no -batchmode).
struct PatchRun {
  TempDir dir;
  fs::path root = dir.path() / "work";

  // Prepares everything the command line refers to, in dependency order: the plan comes before its
  // hash and the scene before its fingerprint, since the command carries both.
  PatchRun(const std::string& settings, bool confirmed) {
    fs::create_directories(root / "Packages" / "com.nw-d.qor" / "Editor" / "Wyk");
    std::ofstream(root / "Packages" / "com.nw-d.qor" / "Editor" / "Wyk" / "WykProductionEntryPoint.cs") << "// entry\n";
    fs::create_directories(root / ".qor" / "standin");
    fs::create_directories(root / ".qor" / "bridge");
    std::ofstream(root / ".qor" / "standin" / "interactive.json") << settings;
    std::ofstream(root / ".qor" / "wyk-run.txt") << "run-1\n";
    const Value plan = {{"schemaVersion", "0.1"},
                        {"runId", "run-1"},
                        {"sources", Value::array()},
                        {"faceTrackingPatch", {{"menuId", "m1"}, {"confirmTrustedCode", confirmed}}}};
    // Serialized once and used for both the file and `planHash`, so the hash covers exactly the
    // bytes on disk. The binary mode below keeps them unchanged.
    const std::string bytes = support::json::write_pretty(plan);
    std::ofstream(root / ".qor" / "bridge" / "ft1.wyk-plan.json", std::ios::binary) << bytes;
    // The returned string becomes the command's `expectedProjectFingerprint`, so the scene has to
    // be prepared before the command is built.
    const std::string scene = testing::standin_prepare_work_scene(root, "run-1");
    EXPECT_FALSE(scene.empty());
    const Value command = {{"schemaVersion", 5},       {"commandId", "ft1"}, {"operation", "wyk_ft_patch"},
                           {"projectId", "run-1"},     {"dryRun", false},    {"expectedProjectFingerprint", scene},
                           {"payload", {{"planHash", support::sha256_hex(bytes)}, {"planRef", ".qor/bridge/ft1.wyk-plan.json"}}}};
    std::ofstream(root / ".qor" / "bridge" / "ft1.request.json") << support::json::write_pretty(command);
  }
  // The exit code of the editor started as the production runner starts it.
  int run() const {
    orchestrator::ChildProcessOptions o;
    o.program = testing::standin_program().string();
    o.args = {"-projectPath", root.string(), "-executeMethod", PRODUCTION_ENTRY_POINT, "-qorRequest",
              (root / ".qor" / "bridge" / "ft1.request.json").string(), "-qorResult",
              (root / ".qor" / "bridge" / "ft1.result.json").string(), "-logFile",
              (root / ".qor" / "logs" / "ft1.log").string()};
    o.time_limit = {60, 0};
    o.max_output_bytes = 65536;
    const auto out = orchestrator::SystemProcessRunner().run(o);
    // Gives -1 when the runner fails or the process has no exit code, which cannot be mistaken for
    // the 0 and 1 the tests expect.
    return out && out->exit_code ? *out->exit_code : -1;
  }
  fs::path result() const { return root / ".qor" / "bridge" / "ft1.result.json"; }
};

// Three separate projects cover the ways a session ends. Cancelled and refused runs both exit with
// 1; what tells them apart is the result file, absent after a cancel and holding a "failed" status
// after a refusal.
TEST(EditorInteractiveStandinTest, FaceTrackingPatchSession) {
  PatchRun finished(R"({"ftPatch": {"end": "finish", "afterMs": 300}})", true);
  EXPECT_EQ(finished.run(), 0);
  const auto r = support::json::parse(testing::read_file(finished.result()));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], "succeeded");
  EXPECT_EQ((*r)["changedPaths"], Value::array({"Assets/QOR/Production.unity", "ProjectSettings/QOR.FaceTracking.json"}));
  const auto marker = support::json::parse(testing::read_file(finished.root / "ProjectSettings" / "QOR.FaceTracking.json"));
  ASSERT_TRUE(marker);
  EXPECT_EQ((*marker)["replay"], "manual");
  EXPECT_EQ((*marker)["runId"], "run-1");

  PatchRun cancelled(R"({"ftPatch": {"end": "cancel", "afterMs": 300}})", true);
  EXPECT_EQ(cancelled.run(), 1);
  EXPECT_FALSE(fs::exists(cancelled.result()));
  EXPECT_FALSE(fs::exists(cancelled.root / "ProjectSettings" / "QOR.FaceTracking.json"));

  // The settings still ask for "finish", so the failure comes from the missing confirmation and
  // not from how the session was told to end.
  PatchRun unconfirmed(R"({"ftPatch": {"end": "finish"}})", false);
  EXPECT_EQ(unconfirmed.run(), 1);
  const auto refused = support::json::parse(testing::read_file(unconfirmed.result()));
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["status"], "failed");
  EXPECT_EQ((*refused)["diagnostics"][0]["message"],
            "InvalidOperationException: The confirmed active Avatar and its assembled relationships are required.");
}

}  // namespace
}  // namespace qor::bridge::editor_interactive_standin_test
