// The demo walk (`make demo`) as a test: qor-demo-walk takes a bought
// product to an uploaded avatar through the real provider in a fresh folder,
// prints one line per step in the road's order, writes every frame to its
// transcript, and leaves no process of its run behind.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>

#include "harness.h"
#include "support/json/json.h"

namespace qor::e2e::provider_demo_walk_test {
namespace {

namespace fs = std::filesystem;

// The road's steps, in the order the walk takes them.
const std::vector<std::string> kSteps = {
    "handshake",
    "catalog.beginLibrarySync",
    "catalog.ingestLibraryPage",
    "catalog.finishLibrarySync",
    "library.beginDownload",
    "download.ingest",
    "library.observeDownload",
    "library.list",
    "wyk.production.prepare",
    "wyk.production.plan",
    "wyk.production.assemble",
    "wyk.production.previewImage",
    "wyk.production.reinspect",
    "wyk.production.saveRecipe",
    "wyk.production.recipeApplyPlan",
    "wyk.production.applyRecipe",
    "wyk.production.bakeTurntable",
    "wyk.production.turntableFrame",
    "wyk.production.releaseState",
    "wyk.production.upload",
    "production.startInspection",
    "production.requestPlan",
    "production.confirmPlan",
    "production.getBuildRecord",
};

std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(ProviderDemoWalk, APurchaseBecomesAnUploadedAvatar) {
  TempDir dir;
  const fs::path run = dir.path() / "run";
  ProgramRun walk("qor-demo-walk", {.args = {run.string()}, .env = {{"QOR_BIN_DIR", bin_dir().string()}}});
  std::vector<std::string> out;
  while (auto line = walk.read_line(std::chrono::seconds(300))) out.push_back(*line);
  std::string printed;
  for (const auto& l : out) printed += l + "\n";
  ASSERT_EQ(walk.wait(), 0) << printed << walk.stderr_text();

  // "demo: <folder>", one line per step, then the summary.
  ASSERT_EQ(out.size(), kSteps.size() + 2) << printed;
  EXPECT_EQ(out.front(), "demo: " + run.string());
  for (std::size_t i = 0; i < kSteps.size(); ++i) {
    const std::regex step("^ *" + std::to_string(i + 1) + "\\. " + std::regex_replace(kSteps[i], std::regex("\\."), "\\.") +
                          " +\\S.*  \\([0-9]+ ms\\)$");
    EXPECT_TRUE(std::regex_match(out[i + 1], step)) << out[i + 1];
  }
  EXPECT_TRUE(out.back().starts_with("walk succeeded in ")) << out.back();
  EXPECT_TRUE(out.back().ends_with("; transcript: " + (run / "transcript.txt").string())) << out.back();

  // Every frame is in the transcript: each request sent was answered once,
  // and every line is a frame.
  std::map<std::string, int> asked, answered;
  const auto lines = read_lines(run / "transcript.txt");
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    ASSERT_TRUE(line.starts_with("> ") || line.starts_with("< ")) << line;
    const auto frame = support::json::parse(std::string_view(line).substr(2));
    ASSERT_TRUE(frame.has_value()) << line;
    const std::string id = (*frame)["frameId"].get<std::string>();
    const std::string kind = (*frame)["kind"].get<std::string>();
    if (line[0] == '>') ++asked[id];
    if (line[0] == '<' && kind == "response") ++answered[id];
  }
  EXPECT_EQ(asked, answered);
  EXPECT_GE(asked.size(), kSteps.size());
  // The product went through the warehouse to the release.
  EXPECT_TRUE(fs::is_empty(run / "downloads-staging"));
  EXPECT_TRUE(fs::exists(run / "unity-projects" / "Kitsune" / "Assets" / "Shirt" / "Shirt.prefab"));
}

// A run folder that exists already is refused before anything is made.
TEST(ProviderDemoWalk, AFolderThatExistsIsRefused) {
  TempDir dir;
  const Outcome o = run_program("qor-demo-walk", {.args = {dir.path().string()}});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "qor-demo-walk: " + dir.path().string() + " must be a new folder\n");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace qor::e2e::provider_demo_walk_test
