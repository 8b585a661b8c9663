/*
 * Exercises the turntable bake of a production line on real files, with Unity replaced by scripted
 * outcomes. Tests first write frame files, then queue an outcome that reports their folder, then
 * run the bake, because the scripted Unity draws nothing itself. The checks go from single frame
 * paths, through the reported facts as a whole, to a complete bake with its release record, its
 * step on the line and its pruning of other folders. The last test covers pruning alone, when a
 * link stands where the project's own folders should be.
 */
#include "orchestrator/wyk_production/turntable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/late_cancel_test_util.h"
#include "orchestrator/wyk_production/line_fixture_test_util.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_production/release.h"
#include "tests/support/tree_contents.h"

namespace qor::orchestrator::turntable_test {
namespace {

using support::json::Value;
using testing::has_production_error;
using testing::LineFixture;
using testing::ScriptedLineTask;
namespace fs = std::filesystem;

// The eight-byte PNG signature. What the tests append to it is filler and no image, so an accepted
// frame shows that the checks look at size and signature but do not decode the picture.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8);

void write_frame(const fs::path& root, std::string_view command_id, int index, const std::string& bytes) {
  // The index is padded to two digits, so index 3 gives
  // `<root>/.qor/turntables/<command_id>/frame-03.png`. A second call with the same index replaces
  // the file.
  const fs::path folder = root / ".qor/turntables" / std::string(command_id);
  fs::create_directories(folder);
  // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
  // before a test reads the file.
  std::ofstream(folder / fmt::format("frame-{:02}.png", index), std::ios::binary) << bytes;
}

void write_frames(const fs::path& root, std::string_view command_id) {
  // Indexes 0 to 59, which is the full set that a report of 60 frames needs.
  for (int i = 0; i < 60; ++i) write_frame(root, command_id, i, kPng + "frame");
}

// Frames and size are taken as JSON values rather than integers so that a case can pass another
// number type, such as 60.0 in place of 60u.
Value reported(std::string folder, Value frames = 60u, Value size = 512u) {
  return Value{{"folder", std::move(folder)}, {"frames", std::move(frames)}, {"size", std::move(size)}};
}

// A saved line "r1" that has succeeded, with its work project folder on disk and no turntable
// recorded. Each test builds its own, so frames, links and queued outcomes do not carry over
// between tests.
struct BakeFixture {
  LineFixture f;
  ProductionRun line;
  fs::path root;
  BakeFixture() {
    line = f.line("r1");
    line.phase = "succeeded";
    line.unity_fingerprint = "unity-fp";
    line.project_fingerprint = "project-fp";
    line.result = Value::object();
    line.result["facts"]["avatarGlobalObjectId"] = "GlobalObjectId_V1-1";
    root = line.project_root;
    fs::create_directories(root);
    // Saved after the fields are set, since the bake is given only the id "r1" and works from the
    // stored line. EXPECT is used because the ASSERT macros return from the function and do not
    // compile in a constructor.
    EXPECT_TRUE(save_line(*f.service, line).has_value());
  }
  // The work project, opened below the data folder as the bake opens it.
  support::BeneathDir project() const { return *f.service->open_line_project(line); }
  // Unity "bakes" into `command_id` (the frames must already be there).
  void script_bake(std::string command_id) {
    // Starts from the fake's usual outcome and replaces just the turntable facts. Outcomes are
    // queued, so a test queues one for each bake that is to reach Unity.
    UnityExchangeOutcome outcome = testing::fake_unity_outcome();
    outcome.facts["facts"]["turntable"] = reported(".qor/turntables/" + command_id);
    f.port->script.bake_turntable.push(outcome);
  }
};

TEST(Turntable, FrameFilesByTable) {
  BakeFixture b;
  // The limit less the eight signature bytes, 655,352, so that signature and filler together land
  // exactly on the limit.
  const std::string big(MAX_TURNTABLE_FRAME_BYTES - kPng.size(), 'x');
  write_frame(b.root, "c", 0, kPng + big);        // exactly 655,360 bytes
  write_frame(b.root, "c", 1, kPng + big + "x");  // one more
  // An empty file exists, so it is reported as unusable and not as missing.
  write_frame(b.root, "c", 2, "");
  // A directory bearing a frame's name must not pass for a file.
  fs::create_directories(b.root / ".qor/turntables/c/frame-03.png");
  // The link's target is frame 0, which is accepted under its own name, so the refusal of frame 4
  // comes from the link alone.
  fs::create_symlink(b.root / ".qor/turntables/c/frame-00.png", b.root / ".qor/turntables/c/frame-04.png");
  struct Case {
    std::string id;
    std::uint32_t index;
    std::string code;  // empty: accepted
  };
  // Three kinds of refusal: an entry that exists but cannot serve is unusable, index 5, which was
  // never written, is missing, and an index past 59 or a malformed folder id is invalid. The two
  // bad ids use index 0, so that the id is what fails.
  const std::vector<Case> cases = {
      {"c", 0, ""},
      {"c", 1, "turntable_unusable"},
      {"c", 2, "turntable_unusable"},
      {"c", 3, "turntable_unusable"},
      {"c", 4, "turntable_unusable"},
      {"c", 5, "turntable_missing"},
      {"c", 60, "turntable_invalid"},
      {"_c", 0, "turntable_invalid"},
      {"../c", 0, "turntable_invalid"},
  };
  for (const Case& c : cases) {
    const auto path = turntable_frame_path(b.project(), c.id, c.index);
    // Both sides become an empty text for an accepted frame. Otherwise the full code is compared,
    // so "turntable_missing" in the table stands for "qor.wyk_production.turntable_missing".
    EXPECT_EQ(path ? "" : path.error().code, c.code.empty() ? "" : "qor.wyk_production." + c.code) << c.id << c.index;
  }
  EXPECT_TRUE(has_production_error(turntable_frame_path(b.project(), "c", 1).error(), "turntable_unusable",
                                   "A turntable frame is not a bounded image file: .qor/turntables/c/frame-01.png"));
  // A linked frame folder, leading out of the project or staying inside it,
  // is a link on the way: never followed, a frame outside its folder.
  write_frames(b.f.dir.path() / "elsewhere", "x");
  fs::create_directory_symlink(b.f.dir.path() / "elsewhere/.qor/turntables/x", b.root / ".qor/turntables/out");
  // Leads to folder `c` of the same project, whose frame 0 passes in the table above. Staying
  // inside the project therefore does not excuse a link.
  fs::create_directory_symlink(b.root / ".qor/turntables/c", b.root / ".qor/turntables/in");
  for (const char* id : {"out", "in"}) {
    EXPECT_TRUE(has_production_error(
        turntable_frame_path(b.project(), id, 0).error(), "turntable_invalid",
        fmt::format("A turntable frame is outside the work project's turntable folder: .qor/turntables/{}/frame-00.png",
                    id)))
        << id;
  }
}

TEST(Turntable, ReportedTurntableByTable) {
  BakeFixture b;
  write_frames(b.root, "cmd-1");
  // Leaves 59 of the 60 frames, with the gap in the middle, so a check of just the first and last
  // frame would not notice it.
  fs::remove(b.root / ".qor/turntables/cmd-1/frame-17.png");
  write_frames(b.root, "cmd-2");
  // The count and size cases point at the complete folder `cmd-2`, so the reported numbers alone
  // cause the refusal. 60.0 is refused although it equals 60, because the count must be an integer
  // value. The incomplete folder `cmd-1` is reported with correct numbers, and the error names the
  // missing frame and the inner code.
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value(nullptr), "The Bridge reported no turntable."},
      {reported(".qor/turntables/"), "The turntable folder is outside the work project's turntable folder."},
      {reported(".qor/turntables/_a"), "The turntable folder is outside the work project's turntable folder."},
      {reported(".qor/turntables/cmd-2", 59u), "The turntable has another frame count or size."},
      {reported(".qor/turntables/cmd-2", 60.0), "The turntable has another frame count or size."},
      {reported(".qor/turntables/cmd-2", 60u, 256u), "The turntable has another frame count or size."},
      {reported(".qor/turntables/cmd-1"), "Frame 17: qor.wyk_production.turntable_missing"},
  };
  for (const auto& [facts, detail] : cases) {
    EXPECT_TRUE(has_production_error(build_turntable(facts, b.project(), "fp", "t").error(), "receipt_invalid", detail))
        << detail;
  }
  // The call passes "fp" before "t", while the record lists "t" before "fp". Both are texts, so a
  // swap would compile and only this comparison would show it.
  EXPECT_EQ(build_turntable(reported(".qor/turntables/cmd-2"), b.project(), "fp", "t").value(),
            (Turntable{"cmd-2", 60, 512, "t", "fp"}));
}

TEST(Turntable, BakeRecordsPrunesAndServesFrames) {
  BakeFixture b;
  write_frames(b.root, "old");
  write_frames(b.root, "cmd-1");
  fs::create_directories(b.f.dir.path() / "keepme");
  // A link among the frame folders, leading out of the project. Pruning must not delete what it
  // points to.
  fs::create_directory_symlink(b.f.dir.path() / "keepme", b.root / ".qor/turntables/link");
  b.script_bake("cmd-1");
  ScriptedLineTask task;
  ASSERT_TRUE(run_turntable_bake(*b.f.service, "r1", task).has_value());
  // The bake that succeeds removes the folders of other bakes, while its own frames stay readable
  // below.
  EXPECT_FALSE(fs::exists(b.root / ".qor/turntables/old"));
  EXPECT_TRUE(fs::exists(b.f.dir.path() / "keepme"));
  const ReleaseRecord record = load_release_record(b.f.data_root(), "r1").value();
  ASSERT_TRUE(record.turntable.has_value());
  EXPECT_EQ(record.turntable->command_id, "cmd-1");
  const ProductionRun line = load_line(*b.f.service, "r1").value();
  EXPECT_EQ(line.steps.back().key, "turntable");
  EXPECT_EQ(line.steps.back().state, "succeeded");
  // Index 59 is the last of 60 frames; 60 is the first one refused.
  EXPECT_EQ(read_turntable_frame(*b.f.service, "r1", 59).value(), kPng + "frame");
  EXPECT_TRUE(has_production_error(read_turntable_frame(*b.f.service, "r1", 60).error(), "turntable_invalid",
                                   "The turntable has fewer frames."));
  // Seven bytes, one short of the PNG signature. The file is changed after the bake, so this shows
  // that the content is checked on reading and not only when the turntable is recorded.
  write_frame(b.root, "cmd-1", 3, "1234567");
  EXPECT_TRUE(has_production_error(read_turntable_frame(*b.f.service, "r1", 3).error(), "turntable_invalid",
                                   "The turntable frame is not a bounded PNG image."));
}

// Goes through the ways a bake can stop, in one project and in this order: an incomplete result, a
// cancel during the step, a cancel before it, and a project that Unity holds open. Later checks
// rely on the folders left by earlier ones.
TEST(Turntable, FailedBakesKeepTheEarlierTurntable) {
  BakeFixture b;
  EXPECT_TRUE(has_production_error(read_turntable_frame(*b.f.service, "r1", 0).error(), "turntable_missing",
                                   "This Avatar has no turntable yet."));
  // A half-written bake with nothing recorded: a failed bake prunes nothing.
  write_frames(b.root, "half");
  fs::remove(b.root / ".qor/turntables/half/frame-17.png");
  b.script_bake("half");
  ScriptedLineTask task;
  EXPECT_EQ(run_turntable_bake(*b.f.service, "r1", task).error().code, "qor.wyk_production.receipt_invalid");
  // The failed step stays on the line, its detail being the error code, a dash and the error's
  // sentence.
  EXPECT_EQ(load_line(*b.f.service, "r1").value().steps.back().detail,
            "qor.wyk_production.receipt_invalid \u2014 Frame 17: qor.wyk_production.turntable_missing");
  EXPECT_TRUE(fs::exists(b.root / ".qor/turntables/half/frame-16.png"));
  // A recorded turntable survives a cancelled bake; the next bake that
  // succeeds prunes what the failed ones left.
  write_frames(b.root, "first");
  b.script_bake("first");
  ASSERT_TRUE(run_turntable_bake(*b.f.service, "r1", task).has_value());
  write_frames(b.root, "second");
  b.script_bake("second");
  testing::LateCancelTask during(2);  // once the bake's step has begun
  const auto stopped = run_turntable_bake(*b.f.service, "r1", during);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code, "qor.task.cancelled");
  EXPECT_EQ(load_line(*b.f.service, "r1").value().steps.back().detail, "qor.task.cancelled \u2014 qor.task.cancelled");
  // The cancelled bake changes neither the record nor the files: "first" is still the turntable,
  // and the frames of both bakes remain.
  EXPECT_EQ(load_release_record(b.f.data_root(), "r1").value().turntable->command_id, "first");
  EXPECT_TRUE(fs::exists(b.root / ".qor/turntables/second/frame-59.png"));
  EXPECT_TRUE(fs::exists(b.root / ".qor/turntables/first/frame-59.png"));
  EXPECT_FALSE(fs::exists(b.root / ".qor/turntables/half")) << "pruned by the bake of first";
  // Cancelled before the step: nothing runs.
  ScriptedLineTask cancelled;
  cancelled.request_cancel();
  EXPECT_EQ(run_turntable_bake(*b.f.service, "r1", cancelled).error(), production_cancelled_error());
  // Unity holding the project: refused before any step.
  b.f.port->script.is_project_open.push(true);
  // Counted just before the refused bake, so that the comparison after it shows that no step was
  // added.
  const auto steps = load_line(*b.f.service, "r1").value().steps.size();
  EXPECT_TRUE(has_production_error(run_turntable_bake(*b.f.service, "r1", task).error(), "project_open",
                                   "Close Unity for this work project, then bake the turntable."));
  EXPECT_EQ(load_line(*b.f.service, "r1").value().steps.size(), steps);
}

// A link at `.qor` or `.qor/turntables` to a user's folder whose sub-folders
// look like frame folders: the prune lists nothing, and the folder stays.
TEST(Turntable, PruneNeverFollowsALinkOnTheWay) {
  // With `.qor` linked, the project's `.qor/turntables` resolves to `outside/turntables`; with the
  // second link it resolves to `outside` itself. Each pass needs a fresh fixture, as the first
  // link would stand in the way of the second.
  for (const char* link : {".qor", ".qor/turntables"}) {
    SCOPED_TRACE(link);
    BakeFixture b;
    const fs::path outside = b.f.dir.path() / "outside";
    write_frames(outside, "thesis");
    write_frames(outside / "turntables", "notes");
    // For the second link this makes a real `.qor` folder to hold it; for the first it is the
    // project root, which already exists.
    fs::create_directories((b.root / link).parent_path());
    fs::create_directory_symlink(outside, b.root / link);
    // The whole tree is compared before and after both calls, one with a folder to keep and one
    // with none, so a single lost or changed file fails the test.
    const auto before = test_support::tree_contents(outside);
    prune_turntable_folders(b.project(), "cmd-1");
    prune_turntable_folders(b.project(), std::nullopt);
    EXPECT_EQ(test_support::tree_contents(outside), before);
  }
}

}  // namespace
}  // namespace qor::orchestrator::turntable_test
