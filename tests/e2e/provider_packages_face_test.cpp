// The packages face at start-up: the real program opens the VPM backend on
// the Creator Companion folder of the fixture's XDG data folder and the
// production face's backend on <data>/vpm-env, says nothing about either,
// and lists every packages capability available.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness.h"
#include "support/json/json.h"

namespace qor::e2e::provider_packages_face_test {
namespace {

// Writes a Creator Companion settings file into a temporary folder, runs the provider once with a
// single request on its input, and checks what it leaves behind. The exit status and the exact
// error text come first, then the first output line is parsed as the answer. From its capability
// list the packages rows and the production row are compared as compact JSON text. Last come the
// folders that must still be absent, which means something only after the program has ended.
TEST(ProviderPackagesFace, OpensOnTheCreatorCompanionFolder) {
  TempDir dir;
  const auto settings = dir.path() / "xdg/VRChatCreatorCompanion/settings.json";
  // An ofstream makes no parent folders; without this the write below would fail silently.
  std::filesystem::create_directories(settings.parent_path());
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // the program starts. The path goes into the JSON unescaped and must hold no quote or backslash.
  std::ofstream(settings) << R"({"userProjects":[")" << (dir.path() / "Projects/Avatar").string()
                          << R"("],"hideOfficialRepo":true,"hideCuratedRepo":true})";
  const std::string input =
      R"({"frameVersion":"0.1","frameId":"a","kind":"request","payload":{"contractVersion":"0.1","requestId":"q-a",)"
      R"("correlationId":"c-1","method":"application.getSnapshot"}})"
      "\n";
  auto o = run_program("qor_wyk_provider",
                       {.args = {"--database", (dir.path() / "journal/tasks.db").string()},
                        .env = {{"HOME", dir.path().string()},
                                {"XDG_DATA_HOME", (dir.path() / "xdg").string()},
                                {"QOR_PROVIDER_DATA", (dir.path() / "data").string()},
                                {"QOR_UNITY_EDITOR", "/opt/Unity/Editor/Unity"}}},
                       input);
  ASSERT_EQ(o.status, 0) << o.err;
  // The configured editor needs no selection notice; both VPM backends open.
  EXPECT_EQ(o.err, "QOR provider: QOR_PROJECT_ROOT unset; job execution stays unavailable\n");
  // With no newline in the output, find gives npos and substr takes the whole text.
  auto frame = support::json::parse(o.out.substr(0, o.out.find('\n')));
  ASSERT_TRUE(frame);
  std::string packages;
  std::string production;
  for (const auto& e : (*frame)["payload"]["value"]["capabilities"]["operations"]) {
    const auto id = e["operationId"].get<std::string>();
    // Rows are joined in the order reported, so a moved, extra or missing operation fails the
    // comparison below.
    if (id.starts_with("packages.")) packages += support::json::write_compact(e) + "\n";
    if (id == "production.useCase") production = support::json::write_compact(e);
  }
  EXPECT_EQ(packages,
            R"({"operationId":"packages.query","availability":"available"})" "\n"
            R"({"operationId":"packages.listRepos","availability":"available"})" "\n"
            R"({"operationId":"packages.packageCatalog","availability":"available"})" "\n"
            R"({"operationId":"packages.removeOps","availability":"available"})" "\n"
            R"({"operationId":"packages.installOps","availability":"available"})" "\n"
            R"({"operationId":"packages.registerOps","availability":"available"})" "\n"
            R"({"operationId":"packages.repoOps","availability":"available"})" "\n"
            R"({"operationId":"packages.createOps","availability":"available"})" "\n"
            R"({"operationId":"packages.repoCatalogOps","availability":"available"})" "\n"
            R"({"operationId":"packages.templatesOps","availability":"available"})" "\n"
            R"({"operationId":"packages.repoLifecycleOps","availability":"available"})" "\n");
  // Stays empty, and so fails here, when the operation is not listed.
  EXPECT_EQ(production, R"({"operationId":"production.useCase","availability":"available"})");
  // Opening a backend creates and reads nothing.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data/vpm-env"));
  // The parent folder exists already because the fixture's settings file is in it, so only Repos
  // can show a write.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "xdg/VRChatCreatorCompanion/Repos"));
}

}  // namespace
}  // namespace qor::e2e
