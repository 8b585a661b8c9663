/*
 * Drives the avatar upload task against a scripted port and checks what it leaves behind: the
 * release record, the line's last step, the task's events and the returned error. The fixture
 * stores line "r1" in a state that may be uploaded, and a test then queues the port's answers
 * before it runs the task, because the port is called inside that run. Assertions read the stored
 * documents back from the data folder, so they cover what was saved and not just what was held in
 * memory. Two tests stop short of the task and call the name, id and precondition checks directly.
 */
#include "orchestrator/wyk_production/avatar_upload.h"

#include <gtest/gtest.h>

#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/late_cancel_test_util.h"
#include "orchestrator/wyk_production/line_fixture_test_util.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_production/release.h"

namespace qor::orchestrator::avatar_upload_test {
namespace {

using support::json::Value;
using testing::has_production_error;
using testing::LineFixture;
using testing::ScriptedLineTask;

// The last group mixes digits with upper-case letters while the first is lower case, so one id
// covers both cases of hex digit.
constexpr std::string_view kAvatarId = "avtr_0123abcd-0123-4567-89ab-0123456789AB";

// A line whose phase, fingerprint and inspection facts let an upload go ahead. Tests break one
// condition at a time from here, so a new precondition in the task must also be met in this
// constructor.
struct UploadFixture {
  LineFixture f;
  ProductionRun line;
  UploadFixture() {
    line = f.line("r1");
    line.phase = "succeeded";
    // The project check compares against this recorded value; PreconditionsByTable makes the port
    // answer "changed" to force a mismatch.
    line.project_fingerprint = "project-fp";
    line.result = Value::object();
    line.result["facts"]["avatarGlobalObjectId"] = "GlobalObjectId_V1-1";
    // The side view is listed first on purpose: a thumbnail picked by position would be side.png,
    // while the success test expects front.png.
    line.result["facts"]["previews"] = Value::parse(
        R"([{"view":"side","path":".qor/previews/p/side.png"},{"view":"front","path":".qor/previews/p/front.png"}])");
    // The task loads the line by its run id, so the changes above count only once they are saved.
    EXPECT_TRUE(save_line(*f.service, line).has_value());
  }
  // Loads the record afresh on every call; value() throws if it cannot be read, which fails the
  // test.
  ReleaseRecord record() const { return load_release_record(f.data_root(), "r1").value(); }
};

TEST(AvatarUpload, NamesAndAvatarIdsByTable) {
  // Length is counted in characters, not bytes: the third name is two characters in six UTF-8
  // bytes. 64 and 65 letters sit on either side of the limit, and a tab or line feed is refused
  // even inside the name.
  const std::vector<std::pair<std::string, bool>> names = {
      {"My Avatar", true}, {std::string(64, 'a'), true}, {"\xE3\x81\x82\xE3\x81\x84", true},
      {" a", false},       {"a ", false},                {"", false},
      {std::string(65, 'a'), false}, {"a\tb", false},    {"a\nb", false},
  };
  for (const auto& [name, valid] : names) EXPECT_EQ(validate_avatar_name(name).has_value(), valid) << name;
  // The refused ids each differ in one respect: a non-hex "G", a last group of 11 digits, one of
  // 13, an upper-case prefix, and no text at all.
  const std::vector<std::pair<std::string, bool>> ids = {
      {std::string(kAvatarId), true},
      {"avtr_0123abcd-0123-4567-89ab-0123456789AG", false},
      {"avtr_0123abcd-0123-4567-89ab-0123456789A", false},
      {"avtr_0123abcd-0123-4567-89ab-0123456789ABC", false},
      {"AVTR_0123abcd-0123-4567-89ab-0123456789AB", false},
      {"", false},
  };
  for (const auto& [id, valid] : ids) EXPECT_EQ(is_valid_blueprint_id(id), valid) << id;
  // Both "_" and ":" are dropped and not replaced, so "prod_7:a" becomes "prod7a".
  EXPECT_EQ(upload_id_for_task("prod_7:a"), "upload-prod7a");
}

// Starts from a full record whose newest entry is still "running", as if an earlier run had ended
// without closing it.
TEST(AvatarUpload, SuccessOpensKeepsTwentyAndClosesInterruptedRecords) {
  UploadFixture u;
  ReleaseRecord record{"0.1", "r1", std::nullopt, {}};
  for (int i = 0; i < 20; ++i) {
    UploadRecord r;
    r.upload_id = "upload-old" + std::to_string(i);
    r.avatar_name = "A";
    r.started_at = "t";
    r.state = i == 19 ? "running" : "failed";
    r.stage = "building";
    record.uploads.push_back(r);
  }
  ASSERT_TRUE(save_release_record(u.f.data_root(), record).has_value());
  // "steam" is not a known sign-in value, so it must be filtered out without spoiling the
  // otherwise successful upload.
  UploadReceipt receipt{"succeeded", "Done", {}, std::string(kAvatarId), std::nullopt, "steam",
                        Value{{"state", "checked"}}, true};
  u.f.port->script.upload_avatar.push(receipt);
  ScriptedLineTask task("prod_7:a");
  ASSERT_TRUE(run_avatar_upload(*u.f.service, "r1", "My Avatar", task).has_value());
  const ReleaseRecord after = u.record();
  // Twenty old records plus the new one make 21, so upload-old0 is dropped. The rest move down one
  // place: upload-old1 is at index 0 and the interrupted upload-old19 at index 18.
  ASSERT_EQ(after.uploads.size(), 20u);
  EXPECT_EQ(after.uploads.front().upload_id, "upload-old1");
  EXPECT_EQ(after.uploads[18].state, "failed");
  EXPECT_EQ(after.uploads[18].reason, "interrupted");
  // The interrupted record ends at the moment the new one starts, so both must take the same
  // timestamp.
  EXPECT_EQ(after.uploads[18].ended_at, after.uploads.back().started_at);
  const UploadRecord& done = after.uploads.back();
  EXPECT_EQ(done.upload_id, "upload-prod7a");
  EXPECT_EQ(done.state, "succeeded");
  EXPECT_EQ(done.blueprint_id, std::string(kAvatarId));
  // No progress lines were scripted, so the final stage and the full progress come from closing
  // the record on success.
  EXPECT_EQ(done.stage, "finishing");
  EXPECT_EQ(done.progress, 1.0);
  EXPECT_EQ(done.sdk_sign_in, std::nullopt);
  EXPECT_EQ(done.first_upload, true);
  const ProductionRun line = load_line(*u.f.service, "r1").value();
  EXPECT_EQ(line.steps.back().state, "succeeded");
  // The checked SDK review is also copied into the line's facts, not just into the upload record.
  EXPECT_EQ(line.result["facts"]["sdkReview"]["state"], "checked");
  const auto calls = u.f.port->calls();
  ASSERT_TRUE(calls.back().upload.has_value());
  EXPECT_EQ(calls.back().upload->thumbnail, ".qor/previews/p/front.png");
}

// Runs the task once per way an upload can fail. Each row gives the port's answer and the record
// state, reason and error code that must follow from it.
TEST(AvatarUpload, ReceiptTable) {
  struct Case {
    std::string name;
    std::expected<UploadReceipt, AppErrorV1> answer;
    bool cancel_requested;
    std::string state;
    std::optional<std::string> reason;
    std::string code;
    std::string detail;  // the outcome's detail, when a production error
  };
  const auto receipt = [](std::string outcome, std::optional<std::string> id, std::optional<std::string> reason,
                          std::string detail) {
    return UploadReceipt{std::move(outcome), std::move(detail), {}, std::move(id), std::move(reason),
                         std::nullopt,       std::nullopt,      false};
  };
  // A reported success still fails without an avatar id, and the unknown reason "quota" is stored
  // as "unknown" while its text survives in the detail. The two "cancelled" rows have the same
  // receipt; whether the task itself was asked to cancel decides between upload_cancelled and
  // qor.task.cancelled.
  const std::vector<Case> cases = {
      {"success without an id", receipt("succeeded", std::nullopt, std::nullopt, ""), false, "failed", "unknown",
       "qor.wyk_production.receipt_invalid", "The SDK reported success without a VRChat Avatar ID."},
      {"unknown reason", receipt("failed", std::nullopt, "quota", "Over quota"), false, "failed", "unknown",
       "qor.wyk_production.upload_failed", "unknown: Over quota"},
      {"known reason", receipt("failed", std::nullopt, "no_publish_permission",
                               "This VRChat account cannot upload Avatars yet."),
       false, "failed", "no_publish_permission", "qor.wyk_production.upload_failed",
       "no_publish_permission: This VRChat account cannot upload Avatars yet."},
      {"stopped in Unity", receipt("cancelled", std::nullopt, std::nullopt, ""), false, "cancelled", "cancelled",
       "qor.wyk_production.upload_cancelled", "The upload was stopped."},
      {"stopped on request", receipt("cancelled", std::nullopt, std::nullopt, ""), true, "cancelled", "cancelled",
       "qor.task.cancelled", ""},
      {"port timeout", std::unexpected(production_error("upload_timeout", "Too slow.")), false, "failed", "timeout",
       "qor.wyk_production.upload_timeout", "Too slow."},
  };
  for (const Case& c : cases) {
    UploadFixture u;
    u.f.port->script.upload_avatar.push(c.answer);
    // A cancellation requested after the step began.
    testing::LateCancelTask late(c.cancel_requested ? 2 : 0);
    const auto outcome = run_avatar_upload(*u.f.service, "r1", "Avatar", late);
    ASSERT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome.error().code, c.code) << c.name;
    // The task's own cancelled error carries no detail parameter, so its row leaves the text empty
    // and skips this comparison.
    if (!c.detail.empty()) {
      EXPECT_EQ(error_detail_or_code(outcome.error()), c.detail) << c.name;
    }
    const ReleaseRecord stored = u.record();
    const UploadRecord& record = stored.uploads.back();
    EXPECT_EQ(record.state, c.state) << c.name;
    EXPECT_EQ(record.reason, c.reason) << c.name;
    EXPECT_TRUE(record.ended_at.has_value()) << c.name;
    // The line's step reads "failed" even in the rows where the upload record reads "cancelled".
    EXPECT_EQ(load_line(*u.f.service, "r1").value().steps.back().state, "failed") << c.name;
  }
}

TEST(AvatarUpload, ProgressIsMirroredOnceAndUnknownStagesIgnored) {
  UploadFixture u;
  // Four lines should give two events: the second repeats the first, and "compiling" is not a
  // known stage.
  u.f.port->script.upload_lines = {
      UploadLine{0.5, "uploading", "Sending"},
      UploadLine{0.5, "uploading", "Sending"},
      UploadLine{0.7, "compiling", "x"},
      UploadLine{2.0, "building", std::string("a\tb") + std::string(300, 'c')},
  };
  // Ending in an error keeps the last mirrored stage and status visible, since a success would
  // overwrite the stage with "finishing".
  u.f.port->script.upload_avatar.push(
      std::unexpected(production_error("upload_timeout", "Too slow.")));
  ScriptedLineTask task;
  (void)run_avatar_upload(*u.f.service, "r1", "Avatar", task);
  // The task also emits events for other stages, so these are filtered before counting.
  std::vector<std::string> upload_events;
  for (const Value& e : task.events()) {
    if (e.value("stage", "") == "upload") upload_events.push_back(support::json::write_compact(e));
  }
  ASSERT_EQ(upload_events.size(), 2u);
  EXPECT_EQ(upload_events[0],
            R"({"operation":"wyk.production","runId":"r1","stage":"upload","name":"Build and upload with the VRChat SDK",)"
            R"("upload":{"stage":"uploading","progress":0.5}})");
  const ReleaseRecord stored = u.record();
  const UploadRecord& record = stored.uploads.back();
  EXPECT_EQ(record.stage, "building");
  // The last line's progress of 2.0 is out of range and is stored as none, replacing the earlier
  // 0.5.
  EXPECT_EQ(record.progress, std::nullopt);
  // The tab is removed and the text cut to 200 characters: "ab" and 198 of the 300 "c".
  EXPECT_EQ(record.status, "ab" + std::string(198, 'c'));
}

TEST(AvatarUpload, PreconditionsByTable) {
  UploadFixture u;
  EXPECT_EQ(check_upload_preconditions(*u.f.service, "r1", " A").error().code,
            "qor.wyk_production.avatar_name_invalid");
  // A pushed answer serves one call, so the next check passes the editor test again and reaches
  // the fingerprint. The fallback set below stays in force for the later calls.
  u.f.port->script.verify_editor.push(ProductionEditor{"/editors/x", "2023.1.0f1"});
  EXPECT_TRUE(has_production_error(check_upload_preconditions(*u.f.service, "r1", "A").error(), "editor_drift",
                                   "The selected Editor identity changed."));
  // A changed project is refused only while Unity does not hold it.
  u.f.port->script.project_fingerprint.set_fallback(std::string("changed"));
  EXPECT_TRUE(has_production_error(check_upload_preconditions(*u.f.service, "r1", "A").error(), "project_drift",
                                   "The work project changed since its last check. Check it again before uploading."));
  u.f.port->script.is_project_open.push(true);
  EXPECT_TRUE(check_upload_preconditions(*u.f.service, "r1", "A").has_value());
}

}  // namespace
}  // namespace qor::orchestrator::avatar_upload_test
