#pragma once
// The production. material road through the real provider, for the tests
// that run material plans on a target project:
//
//   Workspace w;                              // a target project and a source
//   MaterialSession s(w);                     // qor_wyk_provider over it
//   const auto [plan, material_plan] = s.plan(w);
//   const std::string done = s.completion(s.confirm(plan, "continue"));
//
// The target project holds the editor package's entry scripts and one asset
// of the user's own (Assets/Old/a.txt); the source folder one .unitypackage
// with two assets under Assets/Kitsune.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "wire_lines.h"

namespace qor::e2e::material_road {

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A target project and a source folder in a fresh test folder.
struct Workspace {
  TempDir dir;
  std::filesystem::path root() const { return dir.path(); }
  std::filesystem::path source() const { return root() / "source"; }
  std::filesystem::path project() const { return root() / "work" / "Kitsune"; }
  Workspace() {
    for (const char* script : {"Editor/Bridge/BridgeEntryPoint.cs", "Editor/Wyk/WykProductionEntryPoint.cs"})
      write_file(project() / "Packages" / "com.nw-d.qor" / script, "// entry\n");
    write_file(project() / "ProjectSettings" / "ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
    write_file(project() / "Assets" / "Old" / "a.txt", "before the run\n");
    const std::filesystem::path tree = root() / "tree";
    int n = 0;
    for (const auto& [pathname, content] : std::vector<std::pair<std::string, std::string>>{
             {"Assets/Kitsune/body.fbx", "mesh"}, {"Assets/Kitsune/skin.png", "png"}}) {
      const std::string guid = "g" + std::to_string(n++);
      write_file(tree / guid / "pathname", pathname);
      write_file(tree / guid / "asset", content);
    }
    std::filesystem::create_directories(source());
    const std::filesystem::path file = source() / "avatar.unitypackage";
    EXPECT_EQ(std::system(("tar czf '" + file.string() + "' -C '" + tree.string() + "' .").c_str()), 0);
  }
  RunOptions options() const {
    return {.args = {"--database", (root() / "journal" / "tasks.db").string()},
            .env = {{"QOR_PROVIDER_DATA", (root() / "data").string()},
                    {"QOR_UNITY_EDITOR", std::filesystem::absolute(bin_dir() / "unity-standin").string()}}};
  }
};

// The text member `key` of a line ("" when it has none).
inline std::string member(const std::string& line, const std::string& key) {
  const std::regex re("\"" + key + R"re(":"([^"]*)")re");
  std::smatch m;
  return std::regex_search(line, m, re) ? m[1].str() : "";
}

// qor_wyk_provider over a Workspace, its lines kept until asked for.
struct MaterialSession {
  wire_lines::Frames f;
  ProgramRun run;
  ResponseLines lines{run};
  explicit MaterialSession(const Workspace& w) : run("qor_wyk_provider", w.options()) {}
  std::string ask(const std::string& id, const std::string& method, const std::string& members) {
    return lines.answer(id, f.request(id, method, members));
  }
  // The domain plan id and the material plan's own id of an inspected source.
  std::pair<std::string, std::string> plan(const Workspace& w) {
    const std::string inspected =
        ask("i", "production.startInspection",
            R"(,"commandId":"insp","params":{"sourceFolder":")" + w.source().string() + R"(","projectRoot":")" +
                w.project().string() + R"(","artifactOutputRoot":")" + (w.root() / "artifacts").string() +
                R"(","projectId":"proj-1"})");
    const std::string planned =
        ask("p", "production.requestPlan", R"(,"commandId":"plan","params":{"inspectionId":")" +
                                               member(inspected, "inspectionId") + R"(","mode":"direct_unity_package"})");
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
