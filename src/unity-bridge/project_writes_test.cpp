// Writes and reads the bridge makes in a project, a staging project or an
// artifact folder never leave it through a link planted on the way, and
// never open a FIFO standing at a name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "orchestrator/process/runner.h"
#include "unity-bridge/bridge_request.h"
#include "unity-bridge/bridge_runner.h"
#include "unity-bridge/bridge_test_util.h"
#include "unity-bridge/editor_handoff.h"
#include "unity-bridge/editor_package.h"
#include "unity-bridge/local_vpm_artifact.h"
#include "unity-bridge/staging.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_contents.h"

namespace qor::bridge::project_writes_test {
namespace {

namespace fs = std::filesystem;
using Outcome = std::expected<void, std::string>;

BridgeCommand inspection_command() {
  BridgeCommand command;
  command.schema_version = 1;
  command.command_id = "c1";
  command.project_id = "p";
  return command;
}

Outcome outcome_of(const std::expected<void, IoError>& done) {
  if (done) return {};
  return std::unexpected(done.error().message);
}

// An editor that, while it "runs", puts a link to `outside` in the place of
// the project's bridge folder, where a result for the command waits.
class LinkPlantingRunner final : public orchestrator::ProcessRunner {
 public:
  LinkPlantingRunner(fs::path root, fs::path outside) : root_(std::move(root)), outside_(std::move(outside)) {}
  orchestrator::ProcessResult run(const orchestrator::ChildProcessOptions& options) const override {
    return run_with(options, [] { return false; });
  }
  orchestrator::ProcessResult run_with(const orchestrator::ChildProcessOptions&,
                                       const std::function<bool()>&) const override {
    fs::remove_all(root_ / ".qor/bridge");
    fs::create_directory_symlink(outside_, root_ / ".qor/bridge");
    return orchestrator::ChildProcessOutput{.exit_code = 0, .process_tree_ended = true};
  }

 private:
  fs::path root_, outside_;
};

// Every process runs.
class AliveProbe final : public ProcessProbe {
 public:
  bool is_process_alive(std::uint32_t, const EditorProcessCheck&) const override { return true; }
};

TEST(ProjectWrites, ALinkOnTheWayIsRefusedAndTheOutsideFolderIsUntouched) {
  // `link` is planted before the call (empty: the call plants it itself);
  // the call opens the tree as its caller does.
  const struct {
    const char* name;
    const char* link;
    std::function<Outcome(const fs::path& root, const fs::path& outside)> call;
    bool fails = true;                                  // else it succeeds and leaves the outside alone
    const char* failure = std::strerror(ELOOP);         // what the failure says
  } cases[] = {
      {"the editor package folder", "Packages/com.nw-d.qor",
       [](const fs::path& root, const fs::path&) { return outcome_of(install_editor_package(testing::open_test_root(root))); }},
      {"the Packages folder", "Packages",
       [](const fs::path& root, const fs::path&) { return outcome_of(install_editor_package(testing::open_test_root(root))); }},
      {"the bridge folder", ".qor/bridge",
       [](const fs::path& root, const fs::path&) -> Outcome {
         auto written = write_bridge_request(testing::open_test_root(root), "c1", inspection_command());
         if (!written) return std::unexpected(written.error().message);
         return {};
       }},
      {"the state folder", ".qor",
       [](const fs::path& root, const fs::path&) {
         return outcome_of(write_project_file(testing::open_test_root(root), ".qor/bridge/x.json", "{}"));
       }},
      {"the imports folder", ".qor/imports",
       [](const fs::path& root, const fs::path&) {
         return outcome_of(remove_project_entry(testing::open_test_root(root), ".qor/imports/a"));
       }},
      // The result is read below the project: the editor's link at the
      // bridge folder carries no result in from elsewhere.
      {"the bridge folder, planted by the editor", "",
       [](const fs::path& root, const fs::path& outside) -> Outcome {
         BridgeRunner runner;
         runner.editor_path = "/opt/unity/Editor/Unity";
         runner.process_runner = std::make_shared<LinkPlantingRunner>(root, outside);
         const support::BeneathDir project = testing::open_test_root(root);
         auto ran = runner.run(BridgeProject{"p", project}, inspection_command());
         if (ran) return {};
         if (ran.error().kind != UnityRunFailureKind::bridge_io) return std::unexpected("not an I/O failure");
         return std::unexpected(ran.error().detail);
       }},
      // The editor's handshake is read below the project: one elsewhere,
      // behind a link at the state folder, is no editor of this project.
      {"the state folder, read for the editor's handshake", ".qor",
       [](const fs::path& root, const fs::path&) -> Outcome {
         auto read = read_editor_handshake(AliveProbe(), testing::open_test_root(root), {});
         if (read) return {};
         return std::unexpected(read.error().display());
       }},
      // A staging project is removed as a name of the staging root it was
      // made in, even when that root's name is taken by a link afterwards.
      {"the staging folder, swapped after the project was made", "",
       [](const fs::path& root, const fs::path& outside) -> Outcome {
         auto made = create_staging_project(testing::open_test_root(root / "temp"), "s1", "s1", "https://r.example");
         if (!made) return std::unexpected(made.error().message);
         fs::rename(root / "temp", root / "temp.old");
         fs::create_directory_symlink(outside, root / "temp");
         made->release();
         if (fs::exists(root / "temp.old/QOR_Staging_s1")) return std::unexpected("the project was not removed");
         return {};
       },
       false},
      // The package folder the editor made is packed from below the staging
      // project: a link there packs nothing of the outside folder.
      {"the package folder", "Packages/com.x",
       [](const fs::path& root, const fs::path&) -> Outcome {
         auto built = create_local_vpm_artifact(testing::open_test_root(root), "Packages/com.x",
                                                testing::open_test_root(root / "artifacts"), "com.x", "0.1.0");
         if (!built) return std::unexpected(built.error().message);
         return {};
       },
       true, "package.json is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const fs::path root = dir / "Work";
    const fs::path outside = dir / "outside";
    test_support::write_file(outside / "user.txt", "the user's own");
    test_support::write_file(outside / "a/file.txt", "kept");
    test_support::write_file(outside / "package.json", "{\"name\":\"theirs\"}");
    test_support::write_file(outside / "c1.result.json",
                             R"({"schemaVersion":1,"commandId":"c1","status":"succeeded","changedPaths":[],"diagnostics":[]})");
    test_support::write_file(outside / "QOR_Staging_s1/user.txt", "the user's own");
    test_support::write_file(outside / "bridge/handshake.json",
                             R"({"schemaVersion":"1.0","pid":42,"editorVersion":"2022.3.22f1","occurredAt":"t"})");
    fs::create_directories(root);
    if (*c.link != '\0') {
      fs::create_directories(root / fs::path(c.link).parent_path());
      fs::create_directory_symlink(outside, root / c.link);
    }
    const auto before = test_support::tree_contents(outside);
    const auto done = c.call(root, outside);
    const auto after = test_support::tree_contents(outside);
    EXPECT_EQ(after, before);
    if (!c.fails) {
      EXPECT_TRUE(done) << done.error();
      continue;
    }
    EXPECT_FALSE(done);
    if (!done) {
      EXPECT_NE(done.error().find(c.failure), std::string::npos) << done.error();
    }
  }
}

TEST(ProjectWrites, AFifoAtABridgeFileIsReplacedNotOpened) {
  test_support::TempDir dir;
  const fs::path root = dir / "Work";
  const fs::path request = bridge_request_path(root, "c1");
  fs::create_directories(request.parent_path());
  ASSERT_EQ(::mkfifo(request.c_str(), 0600), 0);
  ASSERT_TRUE(write_bridge_request(testing::open_test_root(root), "c1", inspection_command()));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(request)));
}

}  // namespace
}  // namespace qor::bridge::project_writes_test
