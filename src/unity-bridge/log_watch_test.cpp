/*
 * Drives the log watch against real files in temporary folders: a test changes the project on
 * disk, polls, and compares the stage, counts, offset or activity time. Most stage rules sit in
 * one table, whose steps run in order against a single watch, so a step depends on what earlier
 * steps left in the log and in the watch. Separate tests cover entries of the wrong file type, the
 * activity stamp, the read limit per poll and the paths.
 */
#include "unity-bridge/log_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "tests/support/hostile_files.h"
#include "unity-bridge/bridge_test_util.h"

namespace qor::bridge::log_watch_test {
namespace {

namespace fs = std::filesystem;
using orchestrator::UnityProgress;
using testing::TempDir;

constexpr const char* COMMAND = "cmd-1";

// One step of a case: change the project, poll, compare.
struct Step {
  // A fragment without a line feed is allowed and stays unclassified until a later step completes
  // the line.
  std::string append;             // added to the log before the poll
  std::optional<std::string> replace = std::nullopt;  // the log's whole new content (before `append`)
  bool make_previews = false;     // create the command's previews folder
  bool make_result = false;       // create the command's result file
  const char* stage = "starting";
  // Empty means that no count may be reported, which differs from 0: a run that is importing but
  // has seen no asset line yet reports 0.
  std::optional<std::uint32_t> current = std::nullopt;
  std::optional<std::uint32_t> total = std::nullopt;
};

// `expected_imports` should come back as the total only in steps that end in importing; with 12,
// the compiling step between two imports expects neither count nor total.
struct Case {
  const char* name;
  std::optional<std::uint32_t> expected_imports;
  std::vector<Step> steps;
};

// Replacement comes before appending, so a step could use both. The streams are temporaries that
// close at the end of their statement, which puts the bytes in the file before the poll looks at
// it.
void apply(const test_support::TempDir& dir, const Step& step) {
  const fs::path log = unity_log_path(dir.path(), COMMAND);
  fs::create_directories(log.parent_path());
  // Binary mode keeps carriage returns and line feeds exactly as the case spells them.
  if (step.replace) std::ofstream(log, std::ios::binary | std::ios::trunc) << *step.replace;
  if (!step.append.empty()) std::ofstream(log, std::ios::binary | std::ios::app) << step.append;
  if (step.make_previews) fs::create_directories(dir.path() / ".qor" / "previews" / COMMAND);
  if (step.make_result) {
    fs::create_directories(dir.path() / ".qor" / "bridge");
    // The content is irrelevant to the watch, which checks only that a regular file stands there.
    std::ofstream(dir.path() / ".qor" / "bridge" / (std::string(COMMAND) + ".result.json")) << "{}";
  }
}

TEST(UnityLogWatchTest, StagesByTable) {
  // Longer than the 65,536 bytes kept of an unfinished line, by 4,464. In the last case the first
  // marker lies just past that limit and is dropped, so the stage stays starting. After "tail"
  // ends that line, another 70,000 bytes are cut to 65,536, and the next poll's "then Exiting
  // batchmode" is still appended in full because its line feed arrives with it; that gives
  // finishing.
  const std::string long_start(70000, 'x');
  // The shrinking case relies on its replacement texts being shorter than what was read before,
  // since only a smaller size sends the watch back to offset 0. Its import line is then read at
  // stage bridge, so it neither lowers the stage nor reports a count.
  const std::vector<Case> cases = {
      {"levels climb through the groups",
       {},
       {{"[Licensing::Module] Channel connected\n", {}, false, false, "license"},
        {"Resolving packages...\n", {}, false, false, "packages"},
        {"[Licensing::Client] late line\n", {}, false, false, "packages"},
        {"Rebuilding Library because the asset database could not be found!\n", {}, false, false, "importing", 0},
        {"Begin MonoManager ReloadAssembly\n", {}, false, false, "compiling"},
        {"Loaded scene 'Assets/QOR/Production.unity'\n", {}, false, false, "bridge"},
        {"Batchmode quit successfully invoked - shutting down!\n", {}, false, false, "finishing"}}},
      {"stage word previews with more words lifts compiling",
       {},
       {{"[ScriptCompilation] Requested\n[QOR] stage=previews now baking\n", {}, false, false, "previews"}}},
      {"an unknown stage word changes nothing, not even an import on the same line",
       {},
       {{"Reloading assemblies\n[QOR] stage=face_tracking Start importing Assets/a.png\n", {}, false, false,
         "compiling"},
        {"[QOR] stage=\n", {}, false, false, "compiling"}}},
      {"the word is taken up to the next marker and after Unicode white space",
       {},
       {{"[QOR] stage=bridge [QOR] stage=finishing\n", {}, false, false, "bridge"},
        {"[QOR] stage=\xe3\x80\x80previews\n", {}, false, false, "previews"}}},
      {"compiling cannot pull bridge back",
       {},
       {{"[QOR] stage=bridge\n[ScriptCompilation] Compiling\n", {}, false, false, "bridge"}}},
      {"importing and compiling alternate; the count goes on",
       {12},
       {{"Start importing Assets/a.fbx using Guid(1)\n", {}, false, false, "importing", 1, 12},
        {"Reloading assemblies after forced synchronous recompile\n", {}, false, false, "compiling"},
        {"Start importing Assets/b.png using Guid(2)\n", {}, false, false, "importing", 2, 12}}},
      {"only imports under Assets/ count",
       {},
       {{"Start importing Packages/com.x/a.cs using Guid(1)\n", {}, false, false, "importing", 0},
        {"Start importing Assets/a.cs using Guid(2)\n", {}, false, false, "importing", 1},
        {"Start importing Library/x Start importing Assets/y\n", {}, false, false, "importing", 1}}},
      {"carriage returns before the line feed are dropped",
       {},
       {{"[QOR] stage=bridge\r\r\n", {}, false, false, "bridge"}}},
      {"a line split over two polls is classified once, when its line feed arrives",
       {},
       {{"Start impo", {}, false, false, "starting"},
        {"rting Assets/a.png\n", {}, false, false, "importing", 1},
        {"Start importing Assets/b", {}, false, false, "importing", 1},
        {".png\n", {}, false, false, "importing", 2}}},
      {"invalid UTF-8 is replaced, the line still counts",
       {},
       {{"Start importing Assets/\xff\xfe.png\n", {}, false, false, "importing", 1}}},
      {"a shrinking log is read again from its start and keeps its stage",
       {},
       {{"Resolving packages\n[QOR] stage=bridge\n", {}, false, false, "bridge"},
        {"", "Start importing Assets/a.png\n", false, false, "bridge"},
        {"", "[QOR] stage=previews\n", false, false, "previews"}}},
      {"previews folder and result file lift the stage without a log line",
       {},
       {{"[QOR] stage=bridge\n", {}, false, false, "bridge"},
        {"", {}, true, false, "previews"},
        {"", {}, false, true, "finishing"}}},
      {"file checks alone, no log at all",
       {},
       {{"", {}, false, false, "starting"}, {"", {}, false, true, "finishing"}}},
      {"an over-long line keeps its first 65,536 bytes and its last read",
       {},
       {{long_start.substr(0, 65536) + "Exiting batchmode" + long_start, {}, false, false, "starting"},
        {"tail\n", {}, false, false, "starting"},
        {long_start, {}, false, false, "starting"},
        {"then Exiting batchmode\n", {}, false, false, "finishing"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder and a new watch for each case, so no offset, count or stage carries over.
    test_support::TempDir dir;
    auto watch = new_unity_log_watch(testing::open_test_root(dir.path()), COMMAND, c.expected_imports, support::new_system_clock());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      // Adds the step index to a failure message, as the steps of one case share the same
      // expectations below.
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      // The change must be on disk before the poll, which looks at the files once and does not
      // wait.
      apply(dir, step);
      const UnityProgress p = poll_unity_log(watch);
      EXPECT_EQ(orchestrator::unity_stage_word(p.stage), step.stage);
      EXPECT_EQ(p.current, step.current);
      EXPECT_EQ(p.total, step.total);
    }
  }
}

TEST(UnityLogWatchTest, LinksAndOtherFileTypesDoNotCount) {
  test_support::TempDir dir;
  auto watch = new_unity_log_watch(testing::open_test_root(dir.path()), COMMAND, {}, support::new_system_clock());
  fs::create_directories(dir.path() / "elsewhere" / "folder");
  fs::create_directories(dir.path() / ".qor" / "previews");
  // The link's target is a real folder, so only the refusal to follow links can keep the stage
  // from becoming previews.
  fs::create_directory_symlink(dir.path() / "elsewhere" / "folder", dir.path() / ".qor" / "previews" / COMMAND);
  // A folder under the result file's name: it exists but is not a regular file, so it must not
  // lift the stage to finishing.
  fs::create_directories(dir.path() / ".qor" / "bridge" / (std::string(COMMAND) + ".result.json"));
  EXPECT_EQ(poll_unity_log(watch).stage, UnityLogStage::starting);
}

// Something other than the editor's own log file in its place (a FIFO
// nobody writes, a link to /dev/zero, a link to a log elsewhere) reads as no
// log: the poll never blocks and takes nothing from it.
TEST(UnityLogWatchTest, AHostileLogReadsAsNoLog) {
  for (const auto& c : test_support::hostile_cases()) {
    if (c.kind == test_support::HostileFile::oversized) continue;  // a long log is read 4 MiB a poll
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    auto watch = new_unity_log_watch(testing::open_test_root(dir.path()), COMMAND, {}, support::new_system_clock());
    // Were this line taken in, the stage would become bridge, which makes a wrongly followed link
    // visible.
    test_support::plant_hostile_file(unity_log_path(dir.path(), COMMAND), c.kind, "[QOR] stage=bridge\n");
    const auto p = poll_unity_log(watch);
    EXPECT_EQ(p.stage, UnityLogStage::starting);
    // The offset grows by the bytes a poll returned, so 0 shows that nothing was read, not merely
    // that nothing matched.
    EXPECT_EQ(watch.read_offset, 0u);
  }
}

TEST(UnityLogWatchTest, ActivityTimeMovesOnlyWithNewBytes) {
  test_support::TempDir dir;
  // The test and the watch share this clock, so advancing it here changes the time the watch would
  // stamp next.
  auto clock = std::make_shared<support::ManualClock>(support::SystemTime{} + std::chrono::seconds(1767323045));
  auto watch = new_unity_log_watch(testing::open_test_root(dir.path()), COMMAND, {}, clock);
  EXPECT_EQ(watch.last_activity_at, "2026-01-02T03:04:05.000Z");

  // Time passes without log bytes, so the stamp set at creation must survive the next poll.
  clock->advance(std::chrono::milliseconds(1500));
  auto p = poll_unity_log(watch);  // no log yet
  EXPECT_EQ(p.last_activity_at, "2026-01-02T03:04:05.000Z");
  EXPECT_EQ(p.stage, UnityLogStage::starting);

  apply(dir, {"LICENSE SYSTEM [2026] Start\n"});
  p = poll_unity_log(watch);
  // The first bytes arrive 1.5 seconds after the start: 05.000 becomes 06.500.
  EXPECT_EQ(p.last_activity_at, "2026-01-02T03:04:06.500Z");

  // The clock now stands at 08.500, but with nothing appended the stamp stays at the last read.
  clock->advance(std::chrono::seconds(2));
  p = poll_unity_log(watch);  // nothing new
  EXPECT_EQ(p.last_activity_at, "2026-01-02T03:04:06.500Z");
}

TEST(UnityLogWatchTest, TenMebibytesAreReadOverThreePolls) {
  test_support::TempDir dir;
  auto watch = new_unity_log_watch(testing::open_test_root(dir.path()), COMMAND, {}, support::new_system_clock());
  // With its line feed a line is 1,024 bytes, so 10 * 1024 of them make 10,485,760 bytes and a 4
  // MiB read ends exactly on a line end.
  std::string line(1023, '.');
  line += '\n';
  std::string burst;
  for (int i = 0; i < 10 * 1024; ++i) burst += line;
  // Overwrites the last line but keeps its line feed: the marker and word take 21 bytes and 1,002
  // spaces fill up to 1,023. The total size is unchanged, and the spaces end the word.
  burst.replace(burst.size() - 1024, 1023, std::string("[QOR] stage=finishing") + std::string(1002, ' '));
  apply(dir, {burst});

  // Reads of 4, 4 and 2 MiB, then a fourth poll that finds nothing new. The stage changes only
  // with the third, which holds the last line.
  const std::vector<std::uint64_t> offsets = {4194304, 8388608, 10485760, 10485760};
  for (const auto offset : offsets) {
    const auto p = poll_unity_log(watch);
    EXPECT_EQ(watch.read_offset, offset);
    EXPECT_EQ(p.stage, offset == 10485760 ? UnityLogStage::finishing : UnityLogStage::starting);
  }
}

// A pipe in the log's place yields nothing and does not wait for a writer.
TEST(UnityLogWatchTest, PipeInTheLogsPlaceIsNotRead) {
  test_support::TempDir dir;
  auto watch = new_unity_log_watch(testing::open_test_root(dir.path()), COMMAND, {}, support::new_system_clock());
  // Creating a watch makes no folders, so the pipe's parent has to be made here.
  fs::create_directories(watch.log_path.parent_path());
  // Must stop the test on failure: with no pipe in place the log would simply be missing, and the
  // checks below would pass without testing anything.
  ASSERT_EQ(::mkfifo(watch.log_path.c_str(), 0600), 0);
  const auto p = poll_unity_log(watch);
  EXPECT_EQ(p.stage, UnityLogStage::starting);
  EXPECT_EQ(watch.read_offset, 0u);
}

TEST(UnityLogWatchTest, FilesOfTheWatch) {
  test_support::TempDir dir;
  const fs::path p = dir.path();
  const auto watch = new_unity_log_watch(testing::open_test_root(p), "c-1", {}, support::new_system_clock());
  // Shows that the project could be opened again; without it polls would read nothing and skip the
  // file checks.
  EXPECT_TRUE(watch.project);
  EXPECT_EQ(watch.log_path, p / ".qor/logs/c-1.log");
  EXPECT_EQ(watch.previews_path, p / ".qor/previews/c-1");
  EXPECT_EQ(watch.result_path, p / ".qor/bridge/c-1.result.json");
  EXPECT_EQ(watch.read_offset, 0u);
  EXPECT_TRUE(watch.partial_line.empty());
}

}  // namespace
}  // namespace qor::bridge
