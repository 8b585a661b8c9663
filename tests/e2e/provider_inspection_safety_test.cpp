// What another program can leave at a registered project's files, through the
// real provider's project queries: a FIFO, or a link to an endless device, at
// ProjectVersion.txt never holds the listing or the inspection. Each query
// answers at once with the file reported as unreadable, the provider keeps
// answering, and it ends when its input closes.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "harness.h"
#include "tests/support/temp_dir.h"
#include "wire_lines.h"

namespace qor::e2e::provider_inspection_safety_test {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

const wire_lines::Frames wire{};

struct Planted {
  std::string name;                           // the project's folder name
  std::function<void(const fs::path&)> make;  // puts the hostile entry at the given file
};

TEST(ProviderInspectionSafety, HostileVersionFilesAreReportedNotRead) {
  const std::vector<Planted> cases{
      {"Fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
      {"Zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }},
  };
  for (const Planted& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const fs::path project = dir.path() / "Projects" / c.name;
    write_file(project / "Packages/vpm-manifest.json", R"({"dependencies":{},"locked":{}})");
    fs::create_directories(project / "ProjectSettings");
    c.make(project / "ProjectSettings/ProjectVersion.txt");
    write_file(dir.path() / "xdg/VRChatCreatorCompanion/settings.json",
               R"({"userProjects":[")" + project.string() + R"("],"hideOfficialRepo":true,"hideCuratedRepo":true})");
    fs::create_directories(dir.path() / "tmp");

    ProgramRun run("qor_wyk_provider", {.args = {"--database", (dir.path() / "journal/tasks.db").string()},
                                        .env = {{"HOME", dir.path().string()},
                                                {"XDG_DATA_HOME", (dir.path() / "xdg").string()},
                                                {"TMPDIR", (dir.path() / "tmp").string()},
                                                {"QOR_PROVIDER_DATA", (dir.path() / "data").string()}}});
    ResponseLines lines(run);
    const auto ask = [&](const std::string& id, const std::string& method, const std::string& params) {
      return lines.answer(id, wire.request(id, method, R"(,"params":)" + params));
    };
    const std::string detail = project.string() + ": ProjectVersion.txt exists but cannot be read: ";

    const std::string all = ask("list", "project.listProjects", "{}");
    EXPECT_NE(all.find(R"("path":")" + project.string() + "\""), std::string::npos) << all;
    EXPECT_NE(all.find(detail), std::string::npos) << all;
    const std::string one = ask("inspect", "project.inspectProject", R"({"projectPath":")" + project.string() + "\"}");
    EXPECT_NE(one.find(R"("code":"qor.env_managers.project_markers_incomplete")"), std::string::npos) << one;
    EXPECT_NE(one.find(detail), std::string::npos) << one;
    EXPECT_NE(one.find(R"("unityVersion":null)"), std::string::npos) << one;
    // Still answering, and gone soon after its input closes.
    EXPECT_NE(ask("after", "project.listProjects", "{}").find(R"("kind":"response")"), std::string::npos);
    EXPECT_EQ(run.wait(std::chrono::seconds(5)), 0) << run.stderr_text();
  }
}

}  // namespace
}  // namespace qor::e2e::provider_inspection_safety_test
