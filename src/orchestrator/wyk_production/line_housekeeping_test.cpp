// The stored lane capacity and the deletion of a line over a private data
// folder and the scripted port.

#include "orchestrator/wyk_production/line_housekeeping.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "orchestrator/wyk_production/line_fixture_test_util.h"
#include "orchestrator/wyk_production/line_store.h"
#include "tests/support/temp_dir.h"

namespace qor::orchestrator::line_housekeeping_test {
namespace {

using testing::has_production_error;
using testing::LineFixture;
namespace fs = std::filesystem;

// Runs one table of settings texts through the reader, then swaps the file for a link. The fixture
// does not create the data folder, so the first expectation covers a folder that cannot be opened.
TEST(LineCapacity, ReadsOnlyAnIntegerFromOneToThree) {
  LineFixture f;
  EXPECT_EQ(read_line_capacity(f.data_root()), 1u);  // no folder, no file
  // Each text that must read as 1 fails at a different check: 2.0 and "2" are not integers, -1
  // takes the signed branch, 0 and 4 miss the range, and 18446744073709551615 (2^64 - 1) takes the
  // unsigned branch and exceeds 3. The unclosed object and the empty text do not parse, and [2] is
  // no object.
  const struct {
    const char* text;
    std::uint64_t capacity;
  } cases[] = {
      {R"({"capacity":3})", 3}, {R"({"capacity":2})", 2},    {R"({"capacity":1})", 1}, {R"({"capacity":2.0})", 1},
      {R"({"capacity":"2"})", 1}, {R"({"capacity":-1})", 1}, {R"({"capacity":0})", 1}, {R"({"capacity":4})", 1},
      {R"({"capacity":18446744073709551615})", 1},           {R"({})", 1},             {R"([2])", 1},
      {R"({"capacity":2)", 1},  {"", 1},
  };
  fs::create_directories(f.data);
  for (const auto& c : cases) {
    test_support::write_file(f.data / "settings.json", c.text);
    EXPECT_EQ(read_line_capacity(f.data_root()), c.capacity) << c.text;
  }
  // A link or a folder in the file's place is not read.
  fs::remove(f.data / "settings.json");
  // The target holds a valid 3, so following the link would give 3; only a refused link gives the
  // fallback 1.
  test_support::write_file(f.dir / "elsewhere.json", R"({"capacity":3})");
  fs::create_symlink(f.dir / "elsewhere.json", f.data / "settings.json");
  EXPECT_EQ(read_line_capacity(f.data_root()), 1u);
}

TEST(LineCapacity, SetWritesTheThreeLineFileOrNothing) {
  LineFixture f;
  // 0 and 4 are the nearest values outside the range on either side.
  for (std::uint64_t refused : {0u, 4u}) {
    EXPECT_TRUE(has_production_error(set_line_capacity(*f.service, refused).error(), "params_invalid",
                                     "Capacity must be 1, 2 or 3."));
  }
  // Not even the folder exists, which shows that the range check comes before any file work.
  EXPECT_FALSE(fs::exists(f.data));

  ASSERT_TRUE(set_line_capacity(*f.service, 2).has_value());
  // Compares the exact bytes: two-space indent and no newline at the end.
  EXPECT_EQ(test_support::read_file(f.data / "settings.json"), "{\n  \"capacity\": 2\n}");
  EXPECT_FALSE(fs::exists(f.data / "settings.pending"));
  EXPECT_EQ(read_line_capacity(f.data_root()), 2u);
  ASSERT_TRUE(set_line_capacity(*f.service, 3).has_value());
  EXPECT_EQ(read_line_capacity(f.data_root()), 3u);

  // A link at the pending name is removed as a name, never written through:
  // the setting is stored, the link's target unchanged.
  test_support::write_file(f.dir / "target.txt", "keep");
  fs::create_symlink(f.dir / "target.txt", f.data / "settings.pending");
  ASSERT_TRUE(set_line_capacity(*f.service, 1).has_value());
  EXPECT_EQ(test_support::read_file(f.dir / "target.txt"), "keep");
  // symlink_status looks at the name itself; a plain status would follow a link and could report
  // its target as the regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(f.data / "settings.json")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.data / "settings.pending")));
  EXPECT_EQ(read_line_capacity(f.data_root()), 1u);

  // A link or a hard link at the setting's name is replaced by the new
  // setting; the file it shared or pointed at is never written.
  fs::remove(f.data / "settings.json");
  fs::create_symlink(f.dir / "target.txt", f.data / "settings.json");
  ASSERT_TRUE(set_line_capacity(*f.service, 1).has_value());
  EXPECT_EQ(test_support::read_file(f.dir / "target.txt"), "keep");
  EXPECT_FALSE(fs::is_symlink(f.data / "settings.json"));
  EXPECT_EQ(read_line_capacity(f.data_root()), 1u);
  fs::remove(f.data / "settings.json");
  // Both names now share one file, so writing settings.json in place would also change target.txt.
  // The text "keep" survives only if the name is moved over.
  fs::create_hard_link(f.dir / "target.txt", f.data / "settings.json");
  ASSERT_TRUE(set_line_capacity(*f.service, 2).has_value());
  EXPECT_EQ(test_support::read_file(f.dir / "target.txt"), "keep");
  EXPECT_EQ(read_line_capacity(f.data_root()), 2u);
}

// Each test gets its own LineFixture, so no lines, links or scripted port answers carry over from
// one test to the next.
class LineDeletion : public ::testing::Test {
 protected:
  LineFixture f;

  // Saves line `run_id` with a project holding one file.
  void add_line(const std::string& run_id) {
    // A failed ASSERT here returns from add_line only; the test that called it goes on.
    ASSERT_TRUE(save_line(*f.service, f.line(run_id)).has_value());
    test_support::write_file(fs::path(f.project_root(run_id)) / "Assets/a.txt", "a");
  }
  // The content can be a bare "{}" because delete_line picks records and releases by name and
  // entry type and does not read them.
  void write(const std::string& relative) { test_support::write_file(f.data / relative, "{}"); }
  // Asks about the name without following links, so a link whose target is gone still counts as
  // present.
  bool exists(const std::string& relative) const { return fs::exists(fs::symlink_status(f.data / relative)); }
};

// The ids are chosen to overlap: "a" is a prefix of "abc", and the records also name "abcd" and
// "a-b", so a plain prefix match would delete too much.
TEST_F(LineDeletion, RemovesOnlyWhatBelongsToTheLine) {
  add_line("abc");
  add_line("a");
  const std::string digest = "0123456789abcdef";
  // Only the first two names belong to "abc". For "abcd-..." the rest after the id starts with
  // "d", not "-"; the others fail on the id, the .txt ending, the uppercase digits or a 17th
  // digit.
  for (const std::string& name : std::vector<std::string>{"abc-" + digest + ".json", "abc-fedcba9876543210.json", "abcd-" + digest + ".json", "a-b-" + digest + ".json",
        "a-" + digest + ".json", "abc-" + digest + ".txt", "abc-0123456789ABCDEF.json", "abc-" + digest + "0.json"}) {
    write("records/" + name);
  }
  // The name passes the record check with its 16 digits, so only the entry type keeps this folder
  // from being removed.
  fs::create_directories(f.data / "records" / ("abc-" + std::string(16, 'e') + ".json"));  // a folder stays
  write("releases/abc.json");
  write("releases/a.json");

  ASSERT_TRUE(delete_line(*f.service, "abc").has_value());
  EXPECT_FALSE(exists("projects/abc"));
  EXPECT_FALSE(exists("runs/abc.json"));
  EXPECT_FALSE(exists("releases/abc.json"));
  EXPECT_FALSE(exists("records/abc-" + digest + ".json"));
  EXPECT_FALSE(exists("records/abc-fedcba9876543210.json"));
  for (const std::string& kept : std::vector<std::string>{"records/abcd-" + digest + ".json", "records/a-b-" + digest + ".json", "records/a-" + digest + ".json",
        "records/abc-" + digest + ".txt", "records/abc-0123456789ABCDEF.json", "records/abc-" + digest + "0.json",
        "records/abc-" + std::string(16, 'e') + ".json", "releases/a.json", "runs/a.json", "projects/a/Assets/a.txt"}) {
    EXPECT_TRUE(exists(kept)) << kept;
  }
  EXPECT_TRUE(f.service->durations.lock()->has_value() == false);

  // Run "a" takes its own record, never run "a-b"'s.
  ASSERT_TRUE(delete_line(*f.service, "a").has_value());
  // For run "a" the name "a-b-0123456789abcdef.json" leaves "b-0123456789abcdef", which is 18
  // characters instead of 16, so it is passed over.
  EXPECT_FALSE(exists("records/a-" + digest + ".json"));
  EXPECT_TRUE(exists("records/a-b-" + digest + ".json"));
  EXPECT_FALSE(exists("runs/a.json"));
  // The line is gone: a second deletion finds nothing.
  EXPECT_EQ(delete_line(*f.service, "a").error().code, "qor.wyk_production.run_not_found");
}

TEST_F(LineDeletion, RefusedWhileUnityHoldsTheProject) {
  add_line("r1");
  write("releases/r1.json");
  write("records/r1-0123456789abcdef.json");
  // Scripts the port's answer to the question delete_line asks after loading the line and before
  // it opens the data folder.
  f.port->script.is_project_open.push(true);
  EXPECT_TRUE(has_production_error(delete_line(*f.service, "r1").error(), "project_open",
                                   "Close Unity for this line, then delete it."));
  // Exactly one call is expected, made with the stored project root, so the refusal rests on this
  // line's own project.
  ASSERT_EQ(f.port->calls().size(), 1u);
  EXPECT_EQ(f.port->calls()[0].operation, "is_project_open");
  EXPECT_EQ(f.port->calls()[0].argument, f.project_root("r1"));
  for (const char* kept : {"runs/r1.json", "projects/r1/Assets/a.txt", "releases/r1.json",
                           "records/r1-0123456789abcdef.json"}) {
    EXPECT_TRUE(exists(kept)) << kept;
  }
}

// Saves only the line document and makes no project. A missing `projects` folder (ENOENT) counts
// as nothing to remove, and the later steps must still run.
TEST_F(LineDeletion, ProjectAlreadyGone) {
  ASSERT_TRUE(save_line(*f.service, f.line("r1")).has_value());
  write("releases/r1.json");
  write("records/r1-0123456789abcdef.json");
  ASSERT_TRUE(delete_line(*f.service, "r1").has_value());
  for (const char* gone : {"runs/r1.json", "releases/r1.json", "records/r1-0123456789abcdef.json"}) {
    EXPECT_FALSE(exists(gone)) << gone;
  }
}

TEST_F(LineDeletion, ALinkedProjectOrRecordGoesWithoutItsTarget) {
  ASSERT_TRUE(save_line(*f.service, f.line("r1")).has_value());
  test_support::write_file(f.dir / "outside/Assets/keep.txt", "keep");
  test_support::write_file(f.dir / "outside-record.json", "{}");
  fs::create_directories(f.data / "projects");
  fs::create_directory_symlink(f.dir / "outside", f.data / "projects/r1");
  fs::create_directories(f.data / "records");
  // The record link points at a regular file, which is the one kind of link the record step
  // removes; a link to a folder or to nothing would be skipped.
  fs::create_symlink(f.dir / "outside-record.json", f.data / "records/r1-0123456789abcdef.json");

  ASSERT_TRUE(delete_line(*f.service, "r1").has_value());
  EXPECT_FALSE(exists("projects/r1"));
  EXPECT_FALSE(exists("records/r1-0123456789abcdef.json"));
  EXPECT_EQ(test_support::read_file(f.dir / "outside/Assets/keep.txt"), "keep");
  EXPECT_EQ(test_support::read_file(f.dir / "outside-record.json"), "{}");
}

// A data folder whose `projects`, `releases` or `records` is a link to a
// user's folder holding files of the line's names: the deletion is refused
// at that step and the user's folder keeps every file.
TEST_F(LineDeletion, ALinkedStoreFolderIsRefusedAndItsTargetKept) {
  struct Case {
    std::string folder;
    std::string inside;  // a file of the line's name in the user's folder
    std::string code;
  };
  // The code tells which step refused: the project and record steps report delete_failed, the
  // release step store_failed.
  const std::vector<Case> cases{
      {"projects", "r1/Assets/a.txt", "qor.wyk_production.delete_failed"},
      {"releases", "r1.json", "qor.wyk_production.store_failed"},
      {"records", "r1-0123456789abcdef.json", "qor.wyk_production.delete_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    ASSERT_TRUE(save_line(*f.service, f.line("r1")).has_value());
    const fs::path outside = f.dir / ("user-" + c.folder);
    test_support::write_file(outside / c.inside, "the user's");
    // The name has to be free before the link can be created; an earlier round may have left a
    // real folder there.
    fs::remove_all(f.data / c.folder);
    fs::create_directory_symlink(outside, f.data / c.folder);
    const auto refused = delete_line(*f.service, "r1");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_EQ(test_support::read_file(outside / c.inside), "the user's");
    // The line document is removed last, so a refusal at any of these three folders leaves it in
    // place.
    EXPECT_TRUE(exists("runs/r1.json"));
    // Removes the link, not the user's folder. Left at `projects`, it would stop the next round at
    // the first step, with delete_failed instead of the code that round expects.
    fs::remove(f.data / c.folder);
  }
}

TEST_F(LineDeletion, AFailedRemovalKeepsTheLineForARetry) {
  add_line("r1");
  // A folder where the release record should be cannot be unlinked.
  fs::create_directories(f.data / "releases/r1.json/x");
  // The project goes first, then the release step fails. The line document is still there, and
  // that is what lets load_line succeed on the second attempt.
  const auto failed = delete_line(*f.service, "r1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "qor.wyk_production.store_failed");
  EXPECT_TRUE(exists("runs/r1.json"));
  EXPECT_FALSE(exists("projects/r1"));
  fs::remove_all(f.data / "releases/r1.json");
  // The retry meets a project and a release record that are already gone and must pass over both
  // to reach the line document.
  ASSERT_TRUE(delete_line(*f.service, "r1").has_value());
  EXPECT_FALSE(exists("runs/r1.json"));
}

}  // namespace
}  // namespace qor::orchestrator::line_housekeeping_test
