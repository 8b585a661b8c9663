/*
 * Tests the tool host with a starter that records each request, so Steam is never launched.
 * Installations are laid out as files in the fixture's home folder, while process identity and the
 * window system are those of the real host.
 */
#include "orchestrator/environment/steam_tool_host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "orchestrator/environment/steam_test_util.h"
#include "orchestrator/process/named_processes.h"

namespace qor::orchestrator::steam_tool_host_test {
namespace {

class SteamToolHostTest : public SteamFixture {
 protected:
  // Builds a new host on each call, yet the starter captures the fixture: requests from all hosts
  // collect in starts, and start_error takes effect for later hand-offs as soon as it is set.
  SteamToolHost host() {
    return SteamToolHost(new_steam_tool_environment(locations(), *find_tool_catalog_entry("vrcft")),
                         platform::host_window_system(), [this](const ProgramStart& s) {
                           starts.push_back(s);
                           return start_error;
                         });
  }
  std::string steam() const { return (root() / "home/.local/share/Steam").string(); }

  std::vector<ProgramStart> starts;
  std::optional<std::string> start_error;
};

TEST_F(SteamToolHostTest, HandOffStartsSteamDetachedInItsFolder) {
  // An ordinary text file is enough, as the host checks only that a file is there and the recorded
  // start never runs it.
  write(std::filesystem::path(steam()) / "steam.sh", "#!/bin/sh\n");
  EXPECT_EQ(host().hand_off_tool(ToolAction::install), std::nullopt);
  EXPECT_EQ(host().hand_off_tool(ToolAction::start), std::nullopt);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].program, steam() + "/steam.sh");
  EXPECT_EQ(starts[0].arguments, (std::vector<std::string>{"-url", "steam://install/3329480"}));
  EXPECT_EQ(starts[1].arguments, (std::vector<std::string>{"-url", "steam://run/3329480"}));
  EXPECT_EQ(starts[1].working_folder, steam());
  EXPECT_TRUE(starts[1].detached);
  // The program exists here, so the refusal comes from the action itself and not from a missing
  // Steam.
  EXPECT_EQ(host().hand_off_tool(ToolAction::stop), "unavailable");
  start_error = "No such file or directory (os error 2)";
  EXPECT_EQ(host().hand_off_tool(ToolAction::start), "handoff_failed");
}

TEST_F(SteamToolHostTest, NoSteamProgramStartsNothing) {
  EXPECT_EQ(host().hand_off_tool(ToolAction::start), "steam_missing");  // no installation
  // Creating this folder also creates the installation folder above it, so the lookup now succeeds
  // and the check on the program has to refuse.
  dir("home/.local/share/Steam/steam.sh");                              // a folder, not the program
  EXPECT_EQ(host().hand_off_tool(ToolAction::install), "steam_missing");
  EXPECT_TRUE(starts.empty());
}

TEST_F(SteamToolHostTest, InstallObservationAndNoWindowToClose) {
  write(std::filesystem::path(steam()) / "steam.sh", "#!/bin/sh\n");
  write(std::filesystem::path(steam()) / "steamapps/appmanifest_3329480.acf",
        R"("AppState" { "appid" "3329480" "installdir" "VRCFaceTracking" "StateFlags" "4" "buildid" "9" })");
  const auto exe = std::filesystem::path(steam()) / "steamapps/common/VRCFaceTracking/VRCFaceTracking.exe";
  write(exe, "MZ" + std::string(62, '.'));
  const auto observed = host().observe_tool_install();
  ASSERT_TRUE(observed);
  EXPECT_EQ(observed->executable_path, exe.string());
  EXPECT_EQ(observed->build_id, "9");
  EXPECT_EQ(observed->presence, "installed");
  EXPECT_TRUE(observed->steam_ready);
  // This host has no window system: nothing can be asked to close.
  const auto self = read_process_identity(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(host().close_tool_process(*self), "no closeable window");
  // Same process id but another path and start value: the mismatch is reported instead of the
  // missing window, which shows that identity is checked first.
  EXPECT_EQ(host().close_tool_process(ProcessIdentity{"/x", 1, self->process_id}), "process identity changed");
}

}  // namespace
}  // namespace qor::orchestrator::steam_tool_host_test
