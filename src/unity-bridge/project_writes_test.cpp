// Writes the bridge makes into a user's project never leave it through a
// link planted on the way, and never open a FIFO standing at a name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "unity-bridge/bridge_request.h"
#include "unity-bridge/bridge_runner.h"
#include "unity-bridge/editor_package.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_contents.h"

namespace qor::bridge::project_writes_test {
namespace {

namespace fs = std::filesystem;

BridgeCommand inspection_command() {
  BridgeCommand command;
  command.schema_version = 1;
  command.command_id = "c1";
  command.project_id = "p";
  return command;
}

TEST(ProjectWrites, ALinkOnTheWayIsRefusedAndTheOutsideFolderIsUntouched) {
  const struct {
    const char* name;
    const char* link;
    std::function<std::expected<void, IoError>(const fs::path&)> write;
  } cases[] = {
      {"the editor package folder", "Packages/com.nw-d.qor", [](const fs::path& root) { return install_editor_package(root); }},
      {"the Packages folder", "Packages", [](const fs::path& root) { return install_editor_package(root); }},
      {"the bridge folder", ".qor/bridge",
       [](const fs::path& root) -> std::expected<void, IoError> {
         auto written = write_bridge_request(root, "c1", inspection_command());
         if (!written) return std::unexpected(written.error());
         return {};
       }},
      {"the state folder", ".qor", [](const fs::path& root) { return write_project_file(root, ".qor/bridge/x.json", "{}"); }},
      {"the imports folder", ".qor/imports", [](const fs::path& root) { return remove_project_entry(root, ".qor/imports/a"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const fs::path root = dir / "Work";
    const fs::path outside = dir / "outside";
    test_support::write_file(outside / "user.txt", "the user's own");
    test_support::write_file(outside / "a/file.txt", "kept");
    test_support::write_file(outside / "package.json", "{\"name\":\"theirs\"}");
    fs::create_directories(root / fs::path(c.link).parent_path());
    fs::create_directory_symlink(outside, root / c.link);
    const auto before = test_support::tree_contents(outside);
    const auto written = c.write(root);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().error_number, ELOOP) << written.error().message;
    EXPECT_EQ(test_support::tree_contents(outside), before);
  }
}

TEST(ProjectWrites, AFifoAtABridgeFileIsReplacedNotOpened) {
  test_support::TempDir dir;
  const fs::path root = dir / "Work";
  const fs::path request = bridge_request_path(root, "c1");
  fs::create_directories(request.parent_path());
  ASSERT_EQ(::mkfifo(request.c_str(), 0600), 0);
  ASSERT_TRUE(write_bridge_request(root, "c1", inspection_command()));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(request)));
}

}  // namespace
}  // namespace qor::bridge::project_writes_test
