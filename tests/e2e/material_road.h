#pragma once
// The production. material road through qor_wyk_provider with the stand-in
// editor, for the tests that take a source package into a target project:
//
//   Workspace w;                       // target project, source folder
//   MaterialSession s(w);              // the provider over it
//   const auto [plan, material_plan] = s.plan(w);
//   const std::string task = s.confirm(plan, "continue");
//   s.completion(task);

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "wire_lines.h"

namespace qor::e2e::material_road {

namespace fs = std::filesystem;

// A target project with the editor package's entry scripts and one asset of
// the user's own (Assets/Old/a.txt), and a source folder holding
// avatar.unitypackage of two assets.
struct Workspace {
  TempDir dir;
  fs::path root() const { return dir.path(); }
  fs::path source() const { return root() / "source"; }
  fs::path package() const { return source() / "avatar.unitypackage"; }
  fs::path project() const { return root() / "work" / "Kitsune"; }
  Workspace() {
    for (const char* script : {"Editor/Bridge/BridgeEntryPoint.cs", "Editor/Wyk/WykProductionEntryPoint.cs"})
      test_support::write_file(project() / "Packages" / "com.nw-d.qor" / script, "// entry\n");
    test_support::write_file(project() / "ProjectSettings" / "ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
    test_support::write_file(project() / "Assets" / "Old" / "a.txt", "before the run\n");
    const fs::path tree = root() / "tree";
    int n = 0;
    for (const auto& [pathname, content] : std::vector<std::pair<std::string, std::string>>{
             {"Assets/Kitsune/body.fbx", "mesh"}, {"Assets/Kitsune/skin.png", "png"}}) {
      const std::string guid = "g" + std::to_string(n++);
      test_support::write_file(tree / guid / "pathname", pathname);
      test_support::write_file(tree / guid / "asset", content);
    }
    fs::create_directories(source());
    EXPECT_EQ(std::system(("tar czf '" + package().string() + "' -C '" + tree.string() + "' .").c_str()), 0);
  }
  RunOptions options() const {
    return {.args = {"--database", (root() / "journal" / "tasks.db").string()},
            .env = {{"QOR_PROVIDER_DATA", (root() / "data").string()},
                    {"QOR_UNITY_EDITOR", fs::absolute(bin_dir() / "unity-standin").string()}}};
  }
};

// The first text member `key` of a line ("" when it has none).
inline std::string member(const std::string& line, const std::string& key) {
  const std::regex re("\"" + key + R"re(":"([^"]*)")re");
  std::smatch m;
  return std::regex_search(line, m, re) ? m[1].str() : "";
}

// qor_wyk_provider over a Workspace.
struct MaterialSession {
  wire_lines::Frames f;
  ProgramRun run;
  ResponseLines lines{run};
  explicit MaterialSession(const Workspace& w) : run("qor_wyk_provider", w.options()) {}
  // The provider started with `options` (the workspace's, with more set).
  explicit MaterialSession(const RunOptions& options) : run("qor_wyk_provider", options) {}
  std::string ask(const std::string& id, const std::string& method, const std::string& members) {
    return lines.answer(id, f.request(id, method, members));
  }
  // The domain plan id and the material plan's own id of an inspected source.
  std::pair<std::string, std::string> plan(const Workspace& w, const std::string& mode = "direct_unity_package") {
    const std::string inspected =
        ask("i", "production.startInspection",
            R"(,"commandId":"insp","params":{"sourceFolder":")" + w.source().string() + R"(","projectRoot":")" +
                w.project().string() + R"(","artifactOutputRoot":")" + (w.root() / "artifacts").string() +
                R"(","projectId":"proj-1"})");
    const std::string planned =
        ask("p", "production.requestPlan", R"(,"commandId":"plan","params":{"inspectionId":")" +
                                               member(inspected, "inspectionId") + R"(","mode":")" + mode + R"("})");
    return {member(planned.substr(planned.rfind("\"planId\"")), "planId"), member(planned, "planId")};
  }
  std::string confirm(const std::string& plan, const std::string& risk) {
    return member(ask("c", "production.confirmPlan", R"(,"commandId":"go","params":{"planId":")" + plan +
                                                         R"(","riskChoice":")" + risk + R"(","observedRevision":4})"),
                  "taskId");
  }
  // The completion event of `task` (its fourth revision).
  std::string completion(const std::string& task) {
    return lines.wait_for(R"("frameId":"sqlite-)" + task + R"(-4")");
  }
};

}  // namespace qor::e2e::material_road
