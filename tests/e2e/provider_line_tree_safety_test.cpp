// A production line's data folder is a tree the provider acts in: through
// the real provider with the stand-in editor, links put at the line's own
// VPM home, at its `projects/` folder, and at a staged source package while
// the import reads it. Whatever the preparation answers, what the links lead
// to stays byte for byte as it was, and the provider ends within 5 s when
// its input closes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/digest.h"
#include "tests/support/fifo_hold.h"
#include "tests/support/tree_contents.h"
#include "wyk_production_road.h"

namespace qor::e2e::provider_line_tree_safety_test {
namespace {

namespace fs = std::filesystem;
using namespace wyk_production_road;
using test_support::tree_contents;
using test_support::write_file;

// The folder of the user's a link leads to, with files of the user's.
struct Outside {
  fs::path folder;
  std::map<std::string, std::string> before;
};

// A VPM home of the user's: its settings and the official listing cache.
Outside users_vpm_home(const RoadSetup& setup) {
  const fs::path home = setup.root() / "users-vpm";
  write_file(home / "settings.json", R"({"userRepos":[],"userProjects":["/home/user/Avatar"]})" "\n");
  write_file(home / "Repos/vrc-official.json", R"({"repo":{"id":"com.vrchat.repos.official","packages":{}}})" "\n");
  return {home, tree_contents(home)};
}

// A folder of the user's holding files.
Outside users_folder(const RoadSetup& setup) {
  const fs::path folder = setup.root() / "users-folder";
  write_file(folder / "notes.txt", "the user's notes\n");
  write_file(folder / "Assets/keep.txt", "the user's own\n");
  return {folder, tree_contents(folder)};
}

// Puts a link to `target` at `name` of the line's data folder.
void link_in_data_folder(const RoadSetup& setup, const std::string& name, const fs::path& target) {
  const fs::path at = setup.production() / name;
  fs::create_directories(at.parent_path());
  std::error_code ec;
  if (fs::exists(fs::symlink_status(at))) fs::rename(at, setup.root() / (name + "-aside"));
  fs::create_directory_symlink(target, at);
}

// Starts a preparation of the setup's avatar and outfit: the task's id.
std::string start_prepare(const RoadSetup& setup, RoadSession& s) {
  const std::string accepted =
      s.answer("prep", "wyk.production.prepare",
               RoadSession::command(setup.sources_member() + R"(,"editorPath":")" + setup.editor.string() + "\""));
  EXPECT_FALSE(task_of(accepted).empty()) << accepted;
  return task_of(accepted);
}

std::string last_state(const std::vector<std::string>& events) {
  return events.empty() ? "" : event_state(events.back());
}

// Every file below `root` whose bytes hold `needle`.
std::vector<std::string> files_holding(const fs::path& root, const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& [path, what] : tree_contents(root)) {
    if (what.find(needle) != std::string::npos) out.push_back(path);
  }
  return out;
}

struct Case {
  const char* group;
  const char* name;
  // Sets the case up, runs the preparation and checks what is particular to
  // it; answers the user's folder to compare.
  std::function<Outside(RoadSetup&, RoadSession&)> run;
};

const Case kCases[] = {
    // The line's own VPM home made a link to the user's: preparation must
    // not subscribe a repository in the user's settings nor replace the
    // official listing cache there.
    {"linked VPM home", "vpm-environment -> the user's VPM home",
     [](RoadSetup& setup, RoadSession& s) {
       Outside home = users_vpm_home(setup);
       link_in_data_folder(setup, "vpm-environment", home.folder);
       const auto events = s.task_events(start_prepare(setup, s));
       EXPECT_EQ(last_state(events), "failed") << (events.empty() ? "" : events.back());
       return home;
     }},

    // The line's projects/ made a link to the user's folder: no work project
    // is written there.
    {"linked projects folder", "projects/ -> a folder of the user's",
     [](RoadSetup& setup, RoadSession& s) {
       Outside folder = users_folder(setup);
       link_in_data_folder(setup, "projects", folder.folder);
       const auto events = s.task_events(start_prepare(setup, s));
       EXPECT_EQ(last_state(events), "failed") << (events.empty() ? "" : events.back());
       EXPECT_EQ(terminal_code(events), "qor.wyk_production.project_failed") << (events.empty() ? "" : events.back());
       return folder;
     }},

    // A staged source package exchanged, once staged, for a link to a copy
    // of it in the user's folder whose assets hold the user's bytes: the
    // import reads only what lies below the work project, so none of those
    // bytes reach it.
    {"linked staged package", ".qor/imports/prodjob-<id> -> a copy in the user's folder",
     [](RoadSetup& setup, RoadSession& s) {
       const fs::path holds = setup.root() / "holds";
       Outside folder = users_folder(setup);
       std::string project;
       {
         test_support::FifoHold hold(holds / "production-import-staged");
         const std::string task = start_prepare(setup, s);
         EXPECT_TRUE(hold.reached());
         fs::path staged;
         for (const auto& e : fs::recursive_directory_iterator(setup.production() / "projects")) {
           if (e.is_directory() && e.path().filename().string().starts_with("prodjob-") &&
               e.path().parent_path().filename() == "imports") {
             staged = e.path();
           }
         }
         EXPECT_FALSE(staged.empty());
         if (!staged.empty()) {
           project = staged.parent_path().parent_path().parent_path().string();
           const fs::path copy = folder.folder / "staged-copy";
           fs::copy(staged, copy, fs::copy_options::recursive);
           for (const auto& e : fs::recursive_directory_iterator(copy)) {
             if (e.is_regular_file() && e.path().filename() == "asset") write_file(e.path(), "the user's private bytes\n");
           }
           fs::rename(staged, setup.root() / "staged-aside");
           fs::create_directory_symlink(copy, staged);
         }
         folder.before = tree_contents(folder.folder);
         hold.release();
         const auto events = s.task_events(task);
         EXPECT_NE(last_state(events), "") << "the preparation ended";
       }
       if (!project.empty()) {
         EXPECT_EQ(files_holding(fs::path(project) / "Assets", "the user's private"), std::vector<std::string>{});
       }
       return folder;
     }},
};

TEST(ProviderLineTreeSafety, LinksInTheDataFolderLeaveWhatTheyLeadToAlone) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.group) + ": " + c.name);
    RoadSetup setup;
    RoadSession s(setup, {{"QOR_TEST_HOLD_FOLDER", (setup.root() / "holds").string()}});
    const Outside outside = c.run(setup, s);
    EXPECT_EQ(tree_contents(outside.folder), outside.before);
    EXPECT_NE(s.answer("t", "task.list", "").find(R"("ok":true)"), std::string::npos);
    s.run.close_stdin();
    EXPECT_EQ(s.run.wait(std::chrono::seconds(5)), 0) << s.run.stderr_text();
  }
}

}  // namespace
}  // namespace qor::e2e::provider_line_tree_safety_test
