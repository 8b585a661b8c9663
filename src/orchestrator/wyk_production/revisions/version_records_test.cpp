/*
 * Checks version records taken from fixture lines: their ids, the limit on the list, the recorded
 * state and summary, the face-tracking marker and the record for older lines. The fixture clock
 * stands still unless a test advances it, so ids and times can be compared as exact text. Most
 * tests change the line in memory, take a record and look at the front of the list, where the
 * newest one stands.
 */
#include "orchestrator/wyk_production/revisions/version_records.h"

#include <gtest/gtest.h>

#include "orchestrator/wyk_production/line_fixture_test_util.h"

namespace qor::orchestrator::version_records_test {
namespace {

using support::json::Value;
using testing::LineFixture;

// 2025-01-31T09:05:07.123Z in nanoseconds.
constexpr std::string_view kNanos = "1738314307123000000";

TEST(VersionRecords, IdsAreNanosecondsMadeUnique) {
  LineFixture f;
  ProductionRun line = f.prepared_line("r1");
  const std::string base = "rev-" + std::string(kNanos);
  EXPECT_EQ(record_line_revision(*f.service, line, RevisionKind::assembly, false), base);
  // The clock has not moved, so the plain id is already taken and one "_" is added. The third
  // record finds both earlier ids taken and gets two.
  EXPECT_EQ(record_line_revision(*f.service, line, RevisionKind::sdk_fix, false), base + "_");
  EXPECT_EQ(record_line_revision(*f.service, line, RevisionKind::restore, true), base + "__");
  ASSERT_EQ(line.revisions.size(), 3u);
  EXPECT_EQ(line.revisions[0].id, base + "__");  // newest first
  EXPECT_EQ(line.revisions[0].before, RevisionKind::restore);
  EXPECT_TRUE(line.revisions[0].edited_in_unity);
  EXPECT_EQ(line.revisions[2].id, base);
  // Five seconds before 1970 is a negative count, which is held at 0 and does not wrap around.
  EXPECT_EQ(new_revision_id(line, support::SystemTime{} - std::chrono::seconds(5)), "rev-0");
  // One nanosecond is enough for a new number, so the next id ends in 001 and needs no "_".
  f.clock->advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(record_line_revision(*f.service, line, RevisionKind::lighting, false), "rev-1738314307123000001");
}

TEST(VersionRecords, FiftyKeptNewestFirst) {
  // The two sizes stand on either side of the limit. 49 held plus the new one makes 50 and nothing
  // is dropped; 50 held makes 51 and old-49 goes. Both end with old-48 at the back.
  for (const std::size_t held : {49u, 50u}) {
    SCOPED_TRACE(held);
    LineFixture f;
    ProductionRun line = f.line("r1");
    for (std::size_t i = 0; i < held; ++i) {
      ProductionRevision r;
      r.id = "old-" + std::to_string(i);
      line.revisions.push_back(r);
    }
    const std::string id = record_line_revision(*f.service, line, RevisionKind::materials, false);
    ASSERT_EQ(line.revisions.size(), 50u);
    EXPECT_EQ(line.revisions.front().id, id);
    EXPECT_EQ(line.revisions[1].id, "old-0");
    EXPECT_EQ(line.revisions.back().id, "old-48");
  }
}

TEST(VersionRecords, StateAndSummaryOfTheLine) {
  LineFixture f;
  ProductionRun line = f.prepared_line("r1");
  line.selection = testing::two_outfit_selection();
  // The doubled suffix shows that every trailing ".prefab" is removed, not just one.
  line.selection->avatar_prefab = "Assets/A/Body.prefab.prefab";  // no candidate has this path
  line.sdk_fixes_applied = {"fix-a"};
  line.applied_fits = {AppliedFit{"b", "fit-1", "Loose", {}}};
  // The fact is present but empty, which has to count as missing for the avatar's name.
  line.result = Value::parse(R"({"facts":{"avatarName":""},"packageVersions":{"com.a":"1.0.0","com.b":"2.0.0"}})");
  // Two entries here are the 2 in the expected summary, which counts lighting entries without
  // listing them.
  f.adjustments->lighting = {{"Assets/M.mat", "0.1", "1"}, {"Assets/N.mat", "0", "1"}};
  record_line_revision(*f.service, line, RevisionKind::assembly, false);
  const ProductionRevision& r = line.revisions.front();
  EXPECT_EQ(r.taken_at, "2025-01-31T09:05:07.123Z");
  EXPECT_FALSE(r.state.face_tracking_manual);
  EXPECT_EQ(r.state.choices, line.choices);
  ASSERT_EQ(r.state.sources.size(), 4u);
  EXPECT_EQ(r.state.sources[0], (RevisionSource{"a", SourceRole::avatar, "Avatar.unitypackage", "sha256:" + std::string(64, 'a')}));
  EXPECT_EQ(r.state.selection, line.selection);
  EXPECT_EQ(r.state.lighting, f.adjustments->lighting);
  EXPECT_EQ(r.state.sdk_fixes, line.sdk_fixes_applied);
  EXPECT_EQ(r.state.package_versions, (std::map<std::string, std::string>{{"com.a", "1.0.0"}, {"com.b", "2.0.0"}}));
  EXPECT_EQ(r.state.fits, line.applied_fits);
  // The empty avatarName fact falls back to the prefab file's name; outfits by their candidates' names.
  EXPECT_EQ(r.summary, (RevisionSummary{"Body", {"Coat", "Hat"}, {"Avatar item", "Coat item", "Hat item", "Shader item"}, 2,
                                        {"fix-a"}}));

  // Now the fact is a usable text and wins over the prefab name, while the number under com.b
  // empties the whole package map, com.a included.
  line.result = Value::parse(R"({"facts":{"avatarName":"Mira"},"packageVersions":{"com.a":"1.0.0","com.b":2}})");
  line.selection->avatar_prefab = "Body";
  record_line_revision(*f.service, line, RevisionKind::assembly, false);
  EXPECT_EQ(line.revisions.front().summary.avatar, "Mira");
  EXPECT_TRUE(line.revisions.front().state.package_versions.empty());
  // A path with neither a slash nor the suffix is its own name.
  EXPECT_EQ(prefab_display_name(line, "Body"), "Body");
  EXPECT_EQ(prefab_display_name(line, "Assets/X/Body.prefab"), "Body");
  EXPECT_EQ(prefab_display_name(line, "Assets/X/Body.Prefab"), "Body.Prefab");
  // This path belongs to an observed prefab of the line, so its display name is used and the file
  // name is not.
  EXPECT_EQ(prefab_display_name(line, "Assets/A/Avatar.prefab"), "Avatar Display");

  // Without a selection the summary names no avatar and no outfits; the avatar fact is not
  // consulted at all in that case.
  line.selection.reset();
  line.result = Value::parse(R"({"facts":{"avatarName":7}})");
  record_line_revision(*f.service, line, RevisionKind::assembly, false);
  EXPECT_FALSE(line.revisions.front().summary.avatar.has_value());
  EXPECT_TRUE(line.revisions.front().summary.outfits.empty());
  EXPECT_FALSE(line.revisions.front().state.selection.has_value());
}

TEST(VersionRecords, ManualFaceTrackingReplay) {
  LineFixture f;
  ProductionRun line = f.line("r1");
  EXPECT_FALSE(requires_manual_face_tracking_replay(*f.service, line));  // no project folder at all
  // The text "true" is not the boolean true and must not count.
  line.result = Value::parse(R"({"facts":{"faceTracking":{"manualReplayRequired":"true"}}})");
  EXPECT_FALSE(requires_manual_face_tracking_replay(*f.service, line));
  line.result = Value::parse(R"({"facts":{"faceTracking":{"manualReplayRequired":true}}})");
  EXPECT_TRUE(requires_manual_face_tracking_replay(*f.service, line));
  // The fact is cleared so that only the marker file can give the next answer.
  line.result = Value();
  // The check looks for the file's existence, so its content does not matter here.
  test_support::write_file(std::filesystem::path(line.project_root) / "ProjectSettings" / "QOR.FaceTracking.json", "{}");
  EXPECT_TRUE(requires_manual_face_tracking_replay(*f.service, line));
  record_line_revision(*f.service, line, RevisionKind::face_tracking, false);
  EXPECT_TRUE(line.revisions.front().state.face_tracking_manual);
}

TEST(VersionRecords, LegacyRecordOfAnOlderLine) {
  LineFixture f;
  ProductionRun line = f.prepared_line("r1");
  line.snapshot_id = "snap-3";
  line.snapshot_selection = testing::two_outfit_selection();
  line.snapshot_sources = SourceSnapshot{line.choices, line.sources};
  // The line has an applied fix that the old snapshot knows nothing of; the record must leave it
  // out.
  line.sdk_fixes_applied = {"ignored"};
  const ProductionRevision r = legacy_revision_record(line);
  EXPECT_EQ(r.id, "rev-legacy-snap-3");
  EXPECT_EQ(r.before, RevisionKind::assembly);
  EXPECT_EQ(r.taken_at, line.created_at);
  EXPECT_FALSE(r.edited_in_unity);
  EXPECT_EQ(r.state.choices, line.choices);
  EXPECT_EQ(r.state.sources.size(), 4u);
  EXPECT_EQ(r.state.selection, line.snapshot_selection);
  EXPECT_TRUE(r.state.sdk_fixes.empty());
  EXPECT_EQ(r.summary.avatar, "Avatar Display");
  // A snapshot without kept sources still gives a record, only with no packages in it.
  line.snapshot_sources.reset();
  EXPECT_TRUE(legacy_revision_record(line).state.sources.empty());
}

}  // namespace
}  // namespace qor::orchestrator::version_records_test
