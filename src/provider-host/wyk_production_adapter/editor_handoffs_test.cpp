// The open and upload hand-offs: against files the test writes as the
// editor would (with a clock that the sleeper moves on, so ten-minute and
// ninety-minute waits pass at once), and against the stand-in editor
// started interactively on a real work project.

#include "support/fs/beneath_root.h"
#include "provider-host/wyk_production_adapter/editor_handoffs.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "orchestrator/wyk_production/errors.h"
#include "provider-host/wyk_production_adapter/adapter_errors.h"
#include "provider-host/wyk_production_adapter/bridge_exchange_test_util.h"
#include "tests/support/temp_dir.h"

namespace qor::host::editor_handoffs_test {
namespace {

namespace fs = std::filesystem;
namespace orch = orchestrator;
using support::json::Value;
using testing::detail_or_empty;
using testing::WorkLine;

// The host's collaborators, recorded; each sleep moves the clock on by its
// length and then runs the test's editor step for that turn.
struct FakeHost {
  // A fixed start makes the formatted timestamps repeatable. The clock is shared with the host
  // built below, so moving it here moves the time the hand-off sees.
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>(support::SystemTime{} + std::chrono::hours(24 * 365 * 50));
  std::optional<std::string> desktop;  // QOR_WYK_HANDOFF_FROM_DESKTOP
  int launches = 0, hubs = 0, sleeps = 0;
  // The turn number starts at 1. The first look at the files happens before any editor step has
  // run.
  std::function<void(int turn)> editor;  // called after each sleep
  bool editor_verified = true;
  std::optional<std::chrono::milliseconds> step;  // how far a sleep moves the clock; its length by default

  // The functions given to the host hold on to this object, so it must outlive every host it hands
  // out. They read the fields when called, so a test may change them in the middle of a wait.
  WykUnityHost host() {
    WykUnityHost h;
    h.verify_editor = [this](std::string_view path) -> std::expected<orch::ProductionEditor, orch::AppErrorV1> {
      if (!editor_verified) return std::unexpected(host_wyk_production_error("editor_unavailable", "gone"));
      return orch::ProductionEditor{std::string(path), "2022.3.22f1"};
    };
    h.ensure_hub = [this] { ++hubs; };
    h.launch_editor = [this](const orch::ProductionRun&) -> std::expected<void, orch::AppErrorV1> {
      ++launches;
      return {};
    };
    h.clock = clock;
    h.sleep = [this](std::chrono::milliseconds pause) {
      // The clock moves, then the turn is counted, then the editor step runs. The step therefore
      // already sees the later time, and the files it writes are found on the next pass.
      clock->advance(step.value_or(pause));
      ++sleeps;
      if (editor) editor(sleeps);
    };
    // Every other variable reads as unset, so the environment of the machine running the tests has
    // no influence.
    h.environment = [this](const char* name) -> std::optional<std::string> {
      return std::string(name) == HANDOFF_FROM_DESKTOP_VARIABLE ? desktop : std::nullopt;
    };
    // The line's project as a root of its own: these tests hold no data folder.
    h.open_project = [](std::string_view root) {
      return support::BeneathDir::open_root(support::RootName::named(std::string(root)));
    };
    return h;
  }
};

struct FakeTask {
  // Read at each check, so an editor step can set it to cancel a hand-off that is already waiting.
  bool cancel = false;
  std::vector<Value> progress;
  int checks = 0;
  // The task refers back to this object and collects payloads in it, so the object has to live as
  // long as the hand-off runs.
  HandOffTask task() {
    return {[this]() -> std::expected<void, orch::AppErrorV1> {
              ++checks;
              if (cancel) return std::unexpected(orch::production_cancelled_error());
              return {};
            },
            [this](Value payload) { progress.push_back(std::move(payload)); }};
  }
};

// Treated as plain text throughout: the hand-offs copy it from the line's result into their
// requests without looking inside.
constexpr const char* kAvatar = "GlobalObjectId_V1-2-abc-1-0";

// A finished line's work project at <dir>/Work (no editor behind it).
orch::ProductionRun finished_line(const test_support::TempDir& dir) {
  orch::ProductionRun line;
  line.run_id = "run-1";
  line.editor = {"/editors/2022.3.22f1/Editor/Unity", "2022.3.22f1"};
  line.project_root = (dir.path() / "Work").string();
  // This identity is the one member of the result that the hand-offs themselves read. Tests
  // replace the result to take it away.
  line.result = Value{{"facts", {{"avatarGlobalObjectId", kAvatar}}}};
  fs::create_directories(dir.path() / "Work/.qor/bridge");
  test_support::write_file(dir.path() / "Work/.qor/wyk-run.txt", "run-1");
  return line;
}

// The folder is spelled out here and not taken from the bridge code, so the tests also pin down
// where the files lie on disk.
fs::path bridge_path(const orch::ProductionRun& line, const char* name) {
  return fs::path(line.project_root) / ".qor/bridge" / name;
}

void write_json(const fs::path& file, const Value& doc) { test_support::write_file(file, support::json::write_pretty(doc)); }

// ---- open -------------------------------------------------------------

TEST(OpenInUnity, AvatarIdentityComesFirst) {
  // Four ways to have no identity: no result at all, facts without the member, an empty text and a
  // number. All must end in the same error.
  for (const Value& result : {Value(), Value{{"facts", Value::object()}}, Value{{"facts", {{"avatarGlobalObjectId", ""}}}},
                              Value{{"facts", {{"avatarGlobalObjectId", 5}}}}}) {
    SCOPED_TRACE(result.dump());
    test_support::TempDir dir;
    auto line = finished_line(dir);
    line.result = result;
    FakeHost fake;
    FakeTask task;
    auto t = task.task();
    auto opened = open_work_project_in_unity(fake.host(), line, t);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, "qor.wyk_production.result_invalid");
    EXPECT_EQ(detail_or_empty(opened.error()), "Result has no Avatar identity.");
    EXPECT_FALSE(fs::exists(bridge_path(line, "wyk-open.json")));
    // No Packages folder shows that the identity is checked before the package is installed, not
    // just before the request is written.
    EXPECT_FALSE(fs::exists(dir.path() / "Work/Packages"));
    // Neither count can fall below zero, so a sum of zero means that both are zero.
    EXPECT_EQ(fake.launches + fake.hubs, 0);
  }
}

// Runs the whole open hand-off once for each value of the desktop variable. The value changes who
// starts the editor and nothing else, so the remaining expectations are shared by all cases.
TEST(OpenInUnity, DesktopVariableAndTheReceipt) {
  struct Case {
    std::optional<std::string> desktop;
    int launches;
  };
  // Only the exact text "1" leaves the launch to the desktop shell. Near misses such as "true" and
  // "01" still launch from here.
  for (const Case& c : {Case{std::nullopt, 1}, Case{"1", 0}, Case{"true", 1}, Case{"01", 1}, Case{"", 1}}) {
    SCOPED_TRACE(c.desktop.value_or("(unset)"));
    test_support::TempDir dir;
    const auto line = finished_line(dir);
    FakeHost fake;
    fake.desktop = c.desktop;
    // A receipt of an earlier hand-off never answers this one.
    write_json(bridge_path(line, "wyk-open.result.json"), {{"runId", "run-1"}, {"avatarSelected", true}});
    fake.editor = [&](int turn) {
      if (turn == 1) {
        EXPECT_FALSE(fs::exists(bridge_path(line, "wyk-open.result.json")));
        // Compared as raw text, which fixes the compact form and the order of the members as well
        // as their values.
        EXPECT_EQ(test_support::read_file(bridge_path(line, "wyk-open.json")),
                  std::string(R"({"schemaVersion":"0.1","runId":"run-1","avatarGlobalObjectId":")") + kAvatar + "\"}");
        // Cut off in the middle of the document, as if the editor were still writing. The next
        // pass cannot parse it and must sleep again instead of failing.
        test_support::write_file(bridge_path(line, "wyk-open.result.json"), R"({"schemaVersion":"0.1","runId":)");
      }
      if (turn == 2)
        write_json(bridge_path(line, "wyk-open.result.json"),
                   {{"schemaVersion", "0.1"}, {"runId", "run-1"}, {"avatarSelected", true}, {"sdkPanelRequested", true}});
    };
    FakeTask task;
    auto t = task.task();
    auto opened = open_work_project_in_unity(fake.host(), line, t);
    ASSERT_TRUE(opened) << detail_or_empty(opened.error());
    // The hand-off never looks at this member itself, so finding it shows that the receipt was
    // passed on unreduced.
    EXPECT_EQ((*opened)["sdkPanelRequested"], true);  // the whole receipt
    EXPECT_EQ(fake.sleeps, 2);                          // half a receipt is read again
    EXPECT_EQ(fake.launches, c.launches);
    // The hub step does not depend on the desktop variable, so it is counted once in every case,
    // including the one without a launch.
    EXPECT_EQ(fake.hubs, 1);
    // The project is closed in this test, which is the condition for installing the package.
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "Work/Packages/com.nw-d.qor/package.json"));
    ASSERT_EQ(task.progress.size(), 1u);
    // Two sleeps of 250 ms have passed since the payload was built, so going back 500 ms gives its
    // timestamp.
    const std::string now = support::format_utc_timestamp_millis(fake.clock->now() - std::chrono::milliseconds(500));
    EXPECT_EQ(task.progress[0], Value({{"operation", "wyk.production"}, {"runId", "run-1"}, {"step", "open"},
                                       {"name", "Open the work project in Unity"}, {"startedAt", now},
                                       {"unity", {{"stage", "starting"}, {"lastActivityAt", now}}}}));
  }
}

// Each case ends the wait in a different way and states whether the request file survives. Only
// the cancelled case removes it.
TEST(OpenInUnity, AnswersAndEnds) {
  struct Case {
    const char* name;
    Value receipt;  // null: none ever comes
    bool cancel;
    const char* code;
    // Null means that the detail text is not compared, just the code.
    const char* detail;
    bool request_kept;
  };
  const std::vector<Case> cases = {
      {"another line", {{"runId", "run-2"}, {"avatarSelected", true}}, false, "qor.wyk_production.open_failed",
       "Unity answered for another production line.", true},
      {"run id not text", {{"runId", 1}, {"avatarSelected", true}}, false, "qor.wyk_production.open_failed",
       "Unity answered for another production line.", true},
      {"editor did not start", {{"runId", "run-1"}, {"reason", "editor_unavailable"}}, false,
       "qor.wyk_production.editor_unavailable", "Unity could not start. Check the Editor in Unity Hub, then open again.",
       true},
      {"another scene kept", {{"runId", "run-1"}, {"avatarSelected", false}}, false,
       "qor.wyk_production.sdk_handoff_incomplete",
       "Unity opened the project and kept another scene, or the work scene no longer holds this Avatar. Open again and "
       "keep the QOR scene, or reinspect the line.",
       true},
      {"no answer", nullptr, false, "qor.wyk_production.sdk_handoff_timeout",
       "Unity did not report this project open within 10 minutes. Once Unity shows the project, VRChat SDK > Show "
       "Control Panel opens the upload panel.",
       true},
      {"cancelled", nullptr, true, "qor.task.cancelled", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const auto line = finished_line(dir);
    FakeHost fake;
    FakeTask task;
    fake.editor = [&](int turn) {
      // The answer comes at the third step, so the loop has to pass over an absent receipt several
      // times before it finds one.
      if (turn == 3 && !c.receipt.is_null()) write_json(bridge_path(line, "wyk-open.result.json"), c.receipt);
      // The request already exists when the flag is set, so this case tests its withdrawal during
      // the wait and not a refusal at the start.
      if (turn == 3 && c.cancel) task.cancel = true;
    };
    auto t = task.task();
    auto opened = open_work_project_in_unity(fake.host(), line, t);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, c.code);
    if (c.detail != nullptr) {
      EXPECT_EQ(detail_or_empty(opened.error()), c.detail);
    }
    EXPECT_EQ(fs::exists(bridge_path(line, "wyk-open.json")), c.request_kept);
    if (std::string(c.name) == "no answer") {
      // 600 s divided by 0.25 s. The open limit is inclusive, so this is one turn fewer than the
      // upload's limit of the same length needs.
      EXPECT_EQ(fake.sleeps, 2400);  // 600 s of 250 ms turns
    }
  }
  // The editor gate refuses before anything is written.
  test_support::TempDir dir;
  const auto line = finished_line(dir);
  FakeHost fake;
  fake.editor_verified = false;
  FakeTask task;
  auto t = task.task();
  EXPECT_EQ(open_work_project_in_unity(fake.host(), line, t).error().code, "qor.wyk_production.editor_unavailable");
  EXPECT_FALSE(fs::exists(bridge_path(line, "wyk-open.json")));
}

// The stand-in opened interactively by the adapter answers for the avatar
// its work scene holds.
TEST(OpenInUnity, StandInEditor) {
  WorkLine w;
  test_support::write_file(w.root() / "Assets/QOR/Production.unity",
                           std::string("%YAML 1.1\n  qorObject: {\"globalObjectId\":\"") + kAvatar + "\"}\n");
  test_support::write_file(w.root() / ".qor/standin/interactive.json", R"({"untilQuit": true})");
  w.line.result = Value{{"facts", {{"avatarGlobalObjectId", kAvatar}}}};
  WykUnityHost host = w.adapter->unity_host();
  FakeTask task;
  auto t = task.task();
  auto opened = open_work_project_in_unity(host, w.line, t);
  test_support::write_file(w.root() / ".qor/standin/quit", "");
  ASSERT_TRUE(opened) << detail_or_empty(opened.error());
  EXPECT_EQ(*opened, Value({{"schemaVersion", "0.1"}, {"runId", "run-1"}, {"avatarSelected", true},
                            {"sdkPanelRequested", true}}));
  EXPECT_EQ(w.editor_runs(), 1u);
  EXPECT_TRUE(testing::wait_for_closed(w.root()));
}

// ---- upload -----------------------------------------------------------

Value progress_doc(const std::string& stage, Value progress, std::string status = "", std::string upload = "up-1") {
  // The progress is taken as a JSON value so that tests can pass a number out of range or a text.
  // The default upload id is the one UploadRun uses, while "up-0" plays an earlier upload.
  return {{"schemaVersion", "0.1"}, {"runId", "run-1"}, {"uploadId", upload}, {"stage", stage},
          {"progress", std::move(progress)}, {"status", std::move(status)}};
}

// A well-formed answer that tests alter one member at a time. It also carries sceneSaved, which
// the receipt does not take over.
Value result_doc(const std::string& outcome, std::string upload = "up-1") {
  return {{"schemaVersion", "0.1"}, {"runId", "run-1"}, {"uploadId", upload}, {"outcome", outcome},
          {"blueprintId", "avtr_1"}, {"reason", ""}, {"detail", "d"}, {"errors", Value::array()},
          {"firstUpload", true}, {"sceneSaved", true}, {"sdkSignIn", "panel"}};
}

// Valid in every member, so that a test can break one rule at a time. The number of issues is
// adjustable to reach both sides of the limit of 64.
Value review(std::size_t issues = 1) {
  Value list = Value::array();
  for (std::size_t i = 0; i < issues; ++i) list.push_back({{"level", "warning"}, {"text", "Too many bones"}, {"canFix", false}});
  return {{"state", "checked"}, {"platform", "pc"}, {"overall", "Poor"}, {"detail", ""}, {"issues", list},
          {"stats", {{{"category", "Bones"}, {"rating", "Poor"}, {"text", "" }}}}};
}

// Covers the functions that turn documents into values, then the file reader. No host or waiting
// is involved, so a failure here points at the parsing rules and not at the polling.
TEST(UploadAvatar, DocumentsAndReports) {
  // Progress reports.
  struct P {
    Value doc;
    std::optional<orch::UploadLine> line;
  };
  const std::string long_status(300, 's');
  // Numbers outside 0 to 1 and a text lose the progress but keep the report, and both ends of the
  // range are kept. Only the unknown stage "compiling" yields no report at all.
  for (const P& p : {P{progress_doc("building", -1), orch::UploadLine{std::nullopt, "building", ""}},
                     P{progress_doc("uploading", 1.5), orch::UploadLine{std::nullopt, "uploading", ""}},
                     P{progress_doc("uploading", 0), orch::UploadLine{0.0, "uploading", ""}},
                     P{progress_doc("uploading", 1), orch::UploadLine{1.0, "uploading", ""}},
                     P{progress_doc("checking", 0.25, long_status), orch::UploadLine{0.25, "checking", std::string(200, 's')}},
                     P{progress_doc("compiling", 0.5), std::nullopt},
                     P{progress_doc("sign_in", "x"), orch::UploadLine{std::nullopt, "sign_in", ""}}}) {
    SCOPED_TRACE(p.doc.dump());
    EXPECT_EQ(upload_progress_line(p.doc), p.line);
  }

  // Receipts.
  Value doc = result_doc("succeeded");
  // 39 texts and one number, so the list exceeds the limit of 32 even after the number is skipped.
  for (int i = 0; i < 40; ++i) doc["errors"].push_back(i == 3 ? Value(7) : Value("e" + std::to_string(i)));
  doc["sdkReview"] = review();
  auto receipt = upload_receipt_from(doc);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->errors.size(), 32u);
  // The number stood at index 3, so the next text moves up into its place and the kept list has no
  // gap.
  EXPECT_EQ(receipt->errors[3], "e4");  // other kinds skipped
  EXPECT_EQ(receipt->blueprint_id, "avtr_1");
  EXPECT_EQ(receipt->sdk_review, review());
  EXPECT_TRUE(receipt->first_upload);
  // The document does have a reason, but an empty one, and that reads as none.
  EXPECT_FALSE(receipt->reason);
  doc = result_doc("failed");
  // From here four members are unusable in different ways: empty, an unknown word, a text in place
  // of a boolean, and missing. Each falls back on its own without spoiling the rest.
  doc["blueprintId"] = "";
  doc["reason"] = "upload";
  doc["sdkSignIn"] = "browser";
  doc["firstUpload"] = "yes";
  doc.erase("detail");
  receipt = upload_receipt_from(doc);
  ASSERT_TRUE(receipt);
  // A failed upload is still a valid receipt and not an error. The comparison covers the whole
  // receipt, so the fallbacks are all checked at once.
  EXPECT_EQ(*receipt, (orch::UploadReceipt{"failed", "", {}, std::nullopt, "upload", std::nullopt, std::nullopt, false}));
  // Everything else in these documents is valid, so the outcome alone causes the refusal.
  for (const char* outcome : {"done", ""}) {
    auto unknown = upload_receipt_from(result_doc(outcome));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, "qor.wyk_production.receipt_invalid");
    EXPECT_EQ(detail_or_empty(unknown.error()), "The Editor reported an unknown upload outcome.");
  }

  // SDK reviews.
  EXPECT_TRUE(is_valid_sdk_review(review()));
  // Exactly at the limit. The first of the bad reviews below has 65 issues and is one over.
  EXPECT_TRUE(is_valid_sdk_review(review(64)));
  // Starts from a fresh valid review each time, so every bad case below fails for the one change
  // it makes.
  const auto changed = [](std::function<void(Value&)> edit) {
    Value r = review();
    edit(r);
    return r;
  };
  // The text with a NUL is built with an explicit length of 3, as a plain literal would end at the
  // NUL and pass as "a". The rating "None" is refused for a stat although it is allowed as the
  // overall word, and the last case is no object at all.
  for (const Value& bad : {review(65), changed([](Value& r) { r["state"] = "unavailable"; }),
                           changed([](Value& r) { r["extra"] = 1; }), changed([](Value& r) { r.erase("stats"); }),
                           changed([](Value& r) { r["platform"] = "ios"; }),
                           changed([](Value& r) { r["overall"] = "Bad"; }),
                           changed([](Value& r) { r["detail"] = std::string(601, 'd'); }),
                           changed([](Value& r) { r["detail"] = std::string("a\0b", 3); }),
                           changed([](Value& r) { r["issues"][0]["text"] = ""; }),
                           changed([](Value& r) { r["issues"][0]["level"] = "fatal"; }),
                           changed([](Value& r) { r["issues"][0]["canFix"] = 1; }),
                           changed([](Value& r) { r["stats"][0]["rating"] = "None"; }),
                           changed([](Value& r) { r["stats"][0]["category"] = ""; }), Value("checked")}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FALSE(is_valid_sdk_review(bad));
  }
  // 600 characters of two bytes each are 600 characters.
  EXPECT_TRUE(is_valid_sdk_review(changed([](Value& r) { r["detail"] = [] {
    std::string s;
    for (int i = 0; i < 600; ++i) s += "\xc3\xa9";
    return s;
  }(); })));
  // A bad review inside a good result costs only the review. The receipt itself must still exist,
  // since the next check reads through it.
  doc = result_doc("succeeded");
  doc["sdkReview"] = changed([](Value& r) { r["state"] = "unavailable"; });
  EXPECT_FALSE(upload_receipt_from(doc)->sdk_review);

  // Which files count as documents of this upload.
  test_support::TempDir dir;
  const fs::path good = dir.write("good.json", support::json::write_pretty(result_doc("succeeded")));
  const auto folder = support::BeneathDir::open_root(support::RootName::named(dir.path()));
  ASSERT_TRUE(folder);
  EXPECT_TRUE(read_upload_document(*folder, "good.json", "run-1", "up-1"));
  EXPECT_FALSE(read_upload_document(*folder, "good.json", "run-1", "up-0"));  // an older upload
  // The same file again with only the run changed, so both ids are shown to matter separately.
  EXPECT_FALSE(read_upload_document(*folder, "good.json", "run-2", "up-1"));
  dir.write("half.json", "{\"schemaVersion\":");
  EXPECT_FALSE(read_upload_document(*folder, "half.json", "run-1", "up-1"));
  Value v2 = result_doc("succeeded");
  // The version is compared as exact text, so a later one is refused and not read as far as it can
  // be understood.
  v2["schemaVersion"] = "0.2";
  dir.write("v2.json", v2.dump());
  EXPECT_FALSE(read_upload_document(*folder, "v2.json", "run-1", "up-1"));
  // A folder under the expected name must read as no document, not raise an error.
  fs::create_directories(dir.path() / "folder.json");
  EXPECT_FALSE(read_upload_document(*folder, "folder.json", "run-1", "up-1"));
  // The link leads to a document that was accepted above, so the link itself is the only reason
  // for refusal.
  fs::create_symlink(good, dir.path() / "link.json");
  EXPECT_FALSE(read_upload_document(*folder, "link.json", "run-1", "up-1"));
  std::string padded = support::json::write_pretty(result_doc("succeeded"));
  // Trailing spaces are allowed after a JSON document, so the file can be filled up to exactly
  // 262,144 bytes and stay valid. One more space, below, puts it over the limit.
  padded += std::string(UPLOAD_DOCUMENT_MAX_BYTES - padded.size(), ' ');
  dir.write("max.json", padded);
  EXPECT_TRUE(read_upload_document(*folder, "max.json", "run-1", "up-1"));
  dir.write("big.json", padded + " ");
  EXPECT_FALSE(read_upload_document(*folder, "big.json", "run-1", "up-1"));
}

// One upload with its own project, host, task and collected reports. The directory is declared
// first because the line is built from it, and it is also the last to be destroyed.
struct UploadRun {
  test_support::TempDir dir;
  orch::ProductionRun line = finished_line(dir);
  FakeHost fake;
  FakeTask task;
  std::vector<orch::UploadLine> reports;

  std::expected<orch::UploadReceipt, orch::AppErrorV1> run(std::optional<std::string> thumbnail = std::nullopt) {
    auto t = task.task();
    // The upload id matches the default of progress_doc and result_doc, so documents made without
    // an id answer this upload.
    return upload_avatar_through_editor(fake.host(), line, {"up-1", "My Avatar", std::move(thumbnail)},
                                        [this](const orch::UploadLine& l) { reports.push_back(l); }, t);
  }
  fs::path file(const char* name) const { return bridge_path(line, name); }
};

// Follows one upload from start to receipt with a wrong, a useful and a final answer on successive
// turns.
TEST(UploadAvatar, RequestAndAnswer) {
  UploadRun u;
  // Files of an earlier upload are cleared first.
  write_json(u.file("wyk-upload.result.json"), result_doc("succeeded", "up-0"));
  write_json(u.file("wyk-upload.progress.json"), progress_doc("finishing", 1, "", "up-0"));
  write_json(u.file("wyk-upload.cancel"), {{"uploadId", "up-0"}});
  u.fake.editor = [&](int turn) {
    if (turn == 1) {
      // The first step runs after the request has been written and the loop has looked once, so
      // whatever is gone by now was removed by the hand-off itself.
      EXPECT_FALSE(fs::exists(u.file("wyk-upload.result.json")));
      EXPECT_FALSE(fs::exists(u.file("wyk-upload.cancel")));
      EXPECT_FALSE(fs::exists(u.file("wyk-upload.pending")));
      // Compared as raw text, so the indented form and the order of the members are fixed too. The
      // thumbnail path is passed on as given.
      EXPECT_EQ(test_support::read_file(u.file("wyk-upload.json")),
                support::json::write_pretty({{"schemaVersion", "0.1"}, {"runId", "run-1"}, {"uploadId", "up-1"},
                                             {"avatarGlobalObjectId", kAvatar}, {"avatarName", "My Avatar"},
                                             {"thumbnail", ".qor/previews/c/front.png"}, {"rightsConfirmed", true}}));
      // A stale editor's answer for the earlier upload is ignored.
      write_json(u.file("wyk-upload.result.json"), result_doc("failed", "up-0"));
      // The right upload but an unknown stage, so it must produce no report and must not end the
      // wait.
      write_json(u.file("wyk-upload.progress.json"), progress_doc("compiling", 0.1));
    }
    // Reported just once: the pass after this step reads it, and the pass after the next one finds
    // the result first and returns before looking at the progress.
    if (turn == 2) write_json(u.file("wyk-upload.progress.json"), progress_doc("building", -1, "Building"));
    if (turn == 3) write_json(u.file("wyk-upload.result.json"), result_doc("succeeded"));
  };
  auto receipt = u.run(".qor/previews/c/front.png");
  ASSERT_TRUE(receipt) << detail_or_empty(receipt.error());
  EXPECT_EQ(receipt->outcome, "succeeded");
  EXPECT_EQ(receipt->sdk_sign_in, "panel");
  ASSERT_EQ(u.reports.size(), 1u);  // "compiling" is no stage of an upload
  EXPECT_EQ(u.reports[0], (orch::UploadLine{std::nullopt, "building", "Building"}));
  // The request is withdrawn once the receipt is in, so the editor does not find it again.
  EXPECT_FALSE(fs::exists(u.file("wyk-upload.json")));
  EXPECT_EQ(u.fake.launches, 1);
  EXPECT_EQ(u.fake.hubs, 1);
}

// Each block is a separate upload that ends in its own way. The exact sleep counts pin down
// whether a limit is inclusive and on which pass it is noticed.
TEST(UploadAvatar, CancelsAndTimeLimits) {
  const auto cancel = orch::production_cancelled_error().code;
  {
    SCOPED_TRACE("cancel before any progress");
    UploadRun u;
    // Set before the upload starts, so the first pass already sees it and no sleep takes place.
    // The editor step below therefore does not run.
    u.task.cancel = true;
    u.fake.editor = [&](int) { write_json(u.file("wyk-upload.progress.json"), progress_doc("compiling", 0)); };
    auto ended = u.run();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code, cancel);
    EXPECT_EQ(u.fake.sleeps, 0);
    EXPECT_FALSE(fs::exists(u.file("wyk-upload.json")));
    // The editor had not reported anything, so withdrawing the request was enough and no cancel
    // file was needed.
    EXPECT_FALSE(fs::exists(u.file("wyk-upload.cancel")));
  }
  {
    SCOPED_TRACE("cancel after progress, no answer");
    UploadRun u;
    u.fake.editor = [&](int turn) {
      if (turn == 1) {
        // Progress and cancellation arrive in the same step. The next pass reads the progress
        // first and so cancels through the file instead of just withdrawing the request.
        write_json(u.file("wyk-upload.progress.json"), progress_doc("uploading", 0.5));
        u.task.cancel = true;
      }
    };
    auto ended = u.run();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code, cancel);
    // The cancel file holds the three identifying members and nothing more.
    EXPECT_EQ(test_support::read_file(u.file("wyk-upload.cancel")),
              support::json::write_pretty({{"schemaVersion", "0.1"}, {"runId", "run-1"}, {"uploadId", "up-1"}}));
    EXPECT_FALSE(fs::exists(u.file("wyk-upload.json")));
    EXPECT_EQ(u.task.checks, 2);                 // asked until the cancel was sent, not after
    // One sleep before the cancel is sent, then 120 that make exactly 30 s, which is still
    // allowed, and one more that exceeds it.
    EXPECT_EQ(u.fake.sleeps, 1 + 121);           // strictly more than 30 s after the cancel
  }
  {
    SCOPED_TRACE("cancel after progress, the editor answers cancelled");
    UploadRun u;
    u.fake.editor = [&](int turn) {
      if (turn == 1) {
        write_json(u.file("wyk-upload.progress.json"), progress_doc("building", -1));
        u.task.cancel = true;
      }
      // The cancel goes out after turn 1, so this answer comes nine turns or 2.25 s later, well
      // within the 30 s.
      if (turn == 10) write_json(u.file("wyk-upload.result.json"), result_doc("cancelled"));
    };
    auto ended = u.run();
    // The editor's own word that it cancelled is a receipt. The task's cancellation error is used
    // only when no answer comes.
    ASSERT_TRUE(ended) << ended.error().code;
    EXPECT_EQ(ended->outcome, "cancelled");
  }
  {
    SCOPED_TRACE("no editor for 600 s, the desktop shell's hand-off");
    UploadRun u;
    // The launch is left to the shell, yet the wait for a first sign of progress is the same as
    // without it.
    u.fake.desktop = "1";
    auto ended = u.run();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code, "qor.wyk_production.editor_unavailable");
    EXPECT_EQ(detail_or_empty(ended.error()),
              "Unity did not open the VRChat SDK for this upload. Open the project in Unity, then upload again.");
    EXPECT_FALSE(fs::exists(u.file("wyk-upload.json")));
    EXPECT_EQ(u.fake.launches, 0);
    // 2,400 sleeps make exactly 600 s, which does not yet exceed the limit.
    EXPECT_EQ(u.fake.sleeps, 2401);
  }
  {
    SCOPED_TRACE("answers that are never read");
    UploadRun u;
    u.fake.editor = [&](int turn) {
      if (turn != 1) return;
      // A folder stands where the result should be. It counts as no answer, so the upload must
      // neither fail at once nor finish.
      fs::create_directories(u.file("wyk-upload.result.json"));
      // The document is valid and meant for this upload, but it can be reached only through the
      // link made next. If the link were followed, a report would appear and the first-progress
      // limit would no longer apply.
      write_json(u.line.project_root + "/elsewhere.json", progress_doc("building", 0.5));
      fs::create_symlink(u.line.project_root + "/elsewhere.json", u.file("wyk-upload.progress.json"));
    };
    auto ended = u.run();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code, "qor.wyk_production.editor_unavailable");
    EXPECT_TRUE(u.reports.empty());
  }
  {
    SCOPED_TRACE("90 minutes");
    UploadRun u;
    u.fake.step = std::chrono::seconds(10);  // a slow machine: each turn takes 10 s
    u.fake.editor = [&](int turn) {
      // Without this early report the wait would already end at the first-progress limit of 600 s.
      if (turn == 1) write_json(u.file("wyk-upload.progress.json"), progress_doc("uploading", 0.5));
    };
    auto ended = u.run();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code, "qor.wyk_production.upload_timeout");
    EXPECT_EQ(detail_or_empty(ended.error()), "The VRChat SDK did not finish the upload within 90 minutes.");
    // After the overall limit the cancel file stays behind for the editor, while the request is
    // taken away.
    EXPECT_TRUE(fs::exists(u.file("wyk-upload.cancel")));
    EXPECT_FALSE(fs::exists(u.file("wyk-upload.json")));
    // 540 turns of 10 s make exactly 5,400 s, and the 541st goes beyond it.
    EXPECT_EQ(u.fake.sleeps, 541);  // strictly more than 5,400 s
  }
  {
    SCOPED_TRACE("an unknown outcome");
    UploadRun u;
    // The answer is addressed correctly, so it is not skipped as foreign. The unknown outcome ends
    // the upload instead of leading to another turn.
    u.fake.editor = [&](int) { write_json(u.file("wyk-upload.result.json"), result_doc("maybe")); };
    EXPECT_EQ(u.run().error().code, "qor.wyk_production.receipt_invalid");
  }
  {
    SCOPED_TRACE("no avatar");
    UploadRun u;
    // Makes the result a JSON null, so the upload stops at the identity check before any request
    // is written.
    u.line.result = nullptr;
    EXPECT_EQ(u.run().error().code, "qor.wyk_production.result_invalid");
    EXPECT_FALSE(fs::exists(u.file("wyk-upload.json")));
  }
}

// The stand-in editor plays an upload stage by stage to its outcome.
TEST(UploadAvatar, StandInEditor) {
  WorkLine w;
  // The stand-in waits at each stage until the observer has been told of it.
  const fs::path steps = w.root() / ".qor/standin/steps";
  fs::create_directories(steps);
  test_support::write_file(w.root() / ".qor/standin/interactive.json",
                           R"({"untilQuit": true, "upload": {"stepUntil": ")" + steps.string() +
                               R"(", "blueprintId": "avtr_x", "firstUpload": true}})");
  w.line.result = Value{{"facts", {{"avatarGlobalObjectId", kAvatar}}}};
  FakeTask task;
  auto t = task.task();
  std::vector<std::string> stages;
  auto receipt = upload_avatar_through_editor(w.adapter->unity_host(), w.line, {"up-9", "Avatar", std::nullopt},
                                              [&](const orch::UploadLine& l) {
                                                // The same report can arrive on several turns, so a
                                                // stage is recorded only when it differs from the
                                                // one before.
                                                if (stages.empty() || stages.back() != l.stage) stages.push_back(l.stage);
                                                test_support::write_file(steps / l.stage, "");
                                              },
                                              t);
  test_support::write_file(w.root() / ".qor/standin/quit", "");
  ASSERT_TRUE(receipt) << detail_or_empty(receipt.error());
  EXPECT_EQ(receipt->outcome, "succeeded");
  EXPECT_EQ(receipt->blueprint_id, "avtr_x");
  EXPECT_TRUE(receipt->first_upload);
  const std::vector<std::string> order = {"sdk_panel", "sign_in", "checking", "building", "uploading", "finishing"};
  ASSERT_FALSE(stages.empty());
  // The position only moves forward, so a skipped stage is accepted but a step back is not:
  // "checking" followed by "sign_in" runs to the end of the list and fails.
  std::size_t at = 0;
  for (const std::string& stage : stages) {
    while (at < order.size() && order[at] != stage) ++at;
    EXPECT_LT(at, order.size()) << stage << " out of order";
  }
  // The last stage, "finishing", is not demanded, because the loop looks for the result before the
  // progress and returns as soon as it is there.
  ASSERT_GE(stages.size(), 5u) << ::testing::PrintToString(stages);
  EXPECT_EQ(std::vector<std::string>(stages.begin(), stages.begin() + 5),
            (std::vector<std::string>{"sdk_panel", "sign_in", "checking", "building", "uploading"}))
      << ::testing::PrintToString(stages);
  EXPECT_TRUE(testing::wait_for_closed(w.root()));
}

}  // namespace
}  // namespace qor::host::editor_handoffs_test
