/*
 * These tests run release records and the readiness check against a line fixture with a scripted
 * port. Each test first stores a line that counts as releasable, then changes the release record,
 * the line or the scripted answer and reads the state back through the service. The line and the
 * release record are stored separately, so a test that alters its own copy of the line has to save
 * it before the next read sees the change.
 */
#include "orchestrator/wyk_production/release.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orchestrator/wyk_production/line_fixture_test_util.h"
#include "orchestrator/wyk_production/line_store.h"

namespace qor::orchestrator::release_test {
namespace {

using support::json::Value;
using testing::has_production_error;
using testing::LineFixture;
namespace fs = std::filesystem;

// Every upload gets the same start time, so time cannot decide the order in which a state lists
// them.
UploadRecord upload(int n) {
  UploadRecord u;
  u.upload_id = "upload-" + std::to_string(n);
  u.avatar_name = "Avatar";
  u.started_at = "2025-01-31T09:05:07.123Z";
  u.state = "succeeded";
  u.stage = "done";
  return u;
}

// Saves the line and also hands back a copy, which tests alter and save again to move the stored
// line out of the releasable state.
ProductionRun released_line(LineFixture& f) {
  ProductionRun line = f.line("r1");
  line.phase = "succeeded";
  line.unity_fingerprint = "unity-fp";
  line.result = Value::object();
  line.result["facts"]["avatarGlobalObjectId"] = "GlobalObjectId_V1-1-abc";
  // EXPECT is used because the ASSERT macros return from a void function, and this helper returns
  // a value.
  EXPECT_TRUE(save_line(*f.service, line).has_value());
  return line;
}

TEST(Release, StateWithoutARecord) {
  LineFixture f;
  released_line(f);
  // The comparison is on exact text, so it also fixes the key order and that a missing turntable
  // is written as null, not left out.
  EXPECT_EQ(support::json::write_compact(read_release_state(*f.service, "r1").value()),
            R"({"schemaVersion":"0.1","runId":"r1","turntable":null,"uploads":[],"editorOpen":false})");
}

TEST(Release, StateListsTheTenNewestUploadsAndTheTurntable) {
  LineFixture f;
  ProductionRun line = released_line(f);
  ReleaseRecord record{"0.1", "r1", Turntable{"cmd-1", 60, 512, "2025-01-31T09:05:07.123Z", "unity-fp"}, {}};
  // Twelve uploads are appended oldest first. The state lists them from the end and stops at ten,
  // so index 0 is upload-12, index 9 is upload-3, and the first two are left out.
  for (int i = 1; i <= 12; ++i) record.uploads.push_back(upload(i));
  ASSERT_TRUE(save_release_record(f.data_root(), record).has_value());
  f.port->script.is_project_open.push(true);
  Value state = read_release_state(*f.service, "r1").value();
  EXPECT_EQ(support::json::write_compact(state["turntable"]),
            R"({"frames":60,"size":512,"bakedAt":"2025-01-31T09:05:07.123Z","current":true})");
  ASSERT_EQ(state["uploads"].size(), 10u);
  EXPECT_EQ(state["uploads"][0]["uploadId"], "upload-12");
  EXPECT_EQ(state["uploads"][9]["uploadId"], "upload-3");
  EXPECT_EQ(state["editorOpen"], true);
  // The turntable was recorded at "unity-fp", which matched the line until now. Changing the
  // line's fingerprint alone turns `current` to false while the record stays as it was.
  line.unity_fingerprint = "changed";
  ASSERT_TRUE(save_line(*f.service, line).has_value());
  EXPECT_EQ(read_release_state(*f.service, "r1").value()["turntable"]["current"], false);
}

TEST(Release, RecordsOfAnotherRunOrVersionAreRefused) {
  LineFixture f;
  released_line(f);
  const struct {
    ReleaseRecord record;
  } cases[] = {{{"0.1", "r2", std::nullopt, {}}}, {{"0.2", "r1", std::nullopt, {}}}};
  for (const auto& c : cases) {
    fs::create_directories(f.data / "releases");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the load below reads it.
    std::ofstream(f.data / "releases/r1.json") << write_release_record(c.record);
    EXPECT_TRUE(has_production_error(load_release_record(f.data_root(), "r1").error(), "release_invalid",
                                     "The release record belongs to another run."));
  }
  // A file that cannot be parsed gives another error code than a readable record of the wrong run,
  // and a run id that leaves the folder gives a third.
  std::ofstream(f.data / "releases/r1.json") << "{";
  EXPECT_EQ(load_release_record(f.data_root(), "r1").error().code, "qor.wyk_production.store_failed");
  EXPECT_EQ(load_release_record(f.data_root(), "../x").error().code, "qor.wyk_production.run_invalid");
}

TEST(Release, Readiness) {
  LineFixture f;
  ProductionRun line = released_line(f);
  EXPECT_TRUE(load_releasable_line(*f.service, "r1").has_value());
  // The phase is still "succeeded" here, so the refusal can come only from the empty identity.
  line.result["facts"]["avatarGlobalObjectId"] = "";
  ASSERT_TRUE(save_line(*f.service, line).has_value());
  EXPECT_TRUE(has_production_error(load_releasable_line(*f.service, "r1").error(), "result_invalid",
                                   "The result has no Avatar identity. Check it again."));
  // The identity is still empty as well, yet the phase error is the one expected: the phase is
  // judged first.
  line.phase = "failed";
  ASSERT_TRUE(save_line(*f.service, line).has_value());
  EXPECT_TRUE(has_production_error(load_releasable_line(*f.service, "r1").error(), "result_not_ready",
                                   "Assemble the Avatar before releasing it."));
}

}  // namespace
}  // namespace qor::orchestrator::release_test
