// What the provider wrote and holds, read back and handed on as its own,
// through the real provider with the stand-in editor:
// - a package a material run registered in the provider's VPM home is
//   reopened after a restart the way the run opened it (the artifact folder
//   as the request named it, the names below it with no link followed): a
//   link put below the artifact folder while the provider was stopped leads
//   nowhere, and the user's folder it points at never reaches a project;
// - a past artifact folder made a link to a folder of the user's holding a
//   copy of the package is not the folder registered: nothing of the
//   user's reaches a project, and the next run registers its own again;
// - a source changed between runs: the latest build of its package is the
//   one installed, into a new project and one holding the first build, and
//   each run's evidence gives the digests of what was installed;
// - what the user changed in an installed package stays where they left it
//   over a rerun, and a new build keeps it where the run's answer says;
// - a run killed after its install kept the user's copy: the first answer
//   that acts on the project after a restart (the settle of the killed
//   task, or its rollback) names the copy, and no later answer again;
// - a finished run keeps no descriptor open below its artifact folder;
// - the editor works only in the project folder the run holds: a folder put
//   at the project's name while the run holds it fails the run with that
//   reason, and nothing the editor wrote there is taken for the run's.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "material_road.h"
#include "support/digest.h"
#include "tests/support/fifo_hold.h"
#include "tests/support/standin_hold.h"

namespace qor::e2e::provider_held_folders_test {
namespace {

namespace fs = std::filesystem;
using namespace material_road;
using test_support::read_file;
using test_support::StandinHold;
using test_support::write_file;

// The home of ours offline, as the provider's own settings would be without
// a network: no listing of the package service.
constexpr const char* kOfflineHome = R"({"userRepos":[],"hideOfficialRepo":true,"hideCuratedRepo":true})";

// A Unity project at `root` with the editor package's entry points.
void make_project(const fs::path& root) {
  for (const char* script : {"Editor/Bridge/BridgeEntryPoint.cs", "Editor/Wyk/WykProductionEntryPoint.cs"})
    write_file(root / "Packages" / "com.nw-d.qor" / script, "// entry\n");
  write_file(root / "ProjectSettings" / "ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
  write_file(root / "Packages" / "manifest.json", R"({"dependencies":{}})");
  fs::create_directories(root / "Assets");
}

// Starts one run of the workspace's source into `project` in the local
// reusable VPM mode, its artifacts in `artifacts`: its task id.
std::string start_local_vpm(MaterialSession& s, const Workspace& w, const fs::path& project, const fs::path& artifacts,
                            const std::string& tag) {
  const std::string inspected =
      s.ask("i" + tag, "production.startInspection",
            R"(,"commandId":"insp-)" + tag + R"(","params":{"sourceFolder":")" + w.source().string() +
                R"(","projectRoot":")" + project.string() + R"(","artifactOutputRoot":")" + artifacts.string() +
                R"(","projectId":"proj-)" + tag + R"("})");
  const std::string planned =
      s.ask("p" + tag, "production.requestPlan",
            R"(,"commandId":"plan-)" + tag + R"(","params":{"inspectionId":")" + member(inspected, "inspectionId") +
                R"(","mode":"local_reusable_vpm"})");
  const std::string plan = member(planned.substr(planned.rfind("\"planId\"")), "planId");
  const std::string confirmed =
      s.ask("c" + tag, "production.confirmPlan",
            R"(,"commandId":"go-)" + tag + R"(","params":{"planId":")" + plan +
                R"(","riskChoice":"continue","observedRevision":4})");
  const std::string task = member(confirmed, "taskId");
  EXPECT_FALSE(task.empty()) << confirmed;
  return task;
}

// One such run: the completion line.
std::string run_local_vpm(MaterialSession& s, const Workspace& w, const fs::path& project, const fs::path& artifacts,
                          const std::string& tag) {
  const std::string task = start_local_vpm(s, w, project, artifacts, tag);
  return task.empty() ? "" : s.completion(task);
}

// The descriptors `pid` holds open below `folder` (their targets).
std::vector<std::string> held_below(pid_t pid, const fs::path& folder) {
  std::vector<std::string> out;
  const std::string prefix = fs::canonical(folder).string() + "/";
  std::error_code e;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", e)) {
    const std::string target = fs::read_symlink(fd.path(), e).string();
    if (!e && (target + "/").starts_with(prefix)) out.push_back(target);
  }
  return out;
}

// The generated package's id folder below `artifacts`.
std::string package_id_in(const fs::path& artifacts) {
  for (const auto& entry : fs::directory_iterator(artifacts))
    if (entry.is_directory() && entry.path().filename().string()[0] != '.') return entry.path().filename().string();
  return "";
}

TEST(ProviderHeldFolders, OurPackagesAreReopenedAsRegisteredAfterARestart) {
  Workspace w;
  const fs::path one = w.project();
  const fs::path two = w.root() / "work" / "Two";
  make_project(one);
  make_project(two);
  write_file(w.root() / "data" / "vpm-env" / "settings.json", kOfflineHome);
  const fs::path art1 = w.root() / "art1";
  const fs::path art2 = w.root() / "art2";
  {
    MaterialSession s(w);
    const std::string done = run_local_vpm(s, w, one, art1, "1");
    ASSERT_NE(done.find(R"("state":"succeeded")"), std::string::npos) << done;
    EXPECT_EQ(held_below(s.run.pid(), art1), std::vector<std::string>{});  // nothing kept past the run
  }
  const std::string id = package_id_in(art1);
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(fs::is_regular_file(one / "Packages" / id / "package.json"));
  const std::string stored = fs::canonical(art1 / id / "0.1.0").string();
  ASSERT_NE(read_file(w.root() / "data" / "vpm-env" / "settings.json").find(stored), std::string::npos);

  // With the provider stopped, the package's id folder becomes a link to a
  // folder of the user's holding a copy of the package and a private file.
  const fs::path users = w.root() / "users" / "copy";
  fs::create_directories(users.parent_path());
  fs::copy(art1 / id, users, fs::copy_options::recursive);
  write_file(users / "0.1.0" / "secret-notes.txt", "the user's own notes");
  fs::rename(art1 / id, w.root() / "aside");
  fs::create_directory_symlink(users, art1 / id);

  MaterialSession s(w);
  const std::string done = run_local_vpm(s, w, two, art2, "2");
  ASSERT_NE(done.find(R"("state":"succeeded")"), std::string::npos) << done;
  EXPECT_EQ(held_below(s.run.pid(), art2), std::vector<std::string>{});
  // Project Two has the package as the second run made it, never the user's.
  EXPECT_EQ(read_file(two / "Packages" / id / "package.json"), read_file(art2 / id / "0.1.0" / "package.json"));
  EXPECT_FALSE(fs::exists(two / "Packages" / id / "secret-notes.txt"));
  EXPECT_EQ(read_file(users / "0.1.0" / "secret-notes.txt"), "the user's own notes");
  // The settings' stored text of the first registration is kept as it was.
  EXPECT_NE(read_file(w.root() / "data" / "vpm-env" / "settings.json").find(stored), std::string::npos);
}

// A source folder at `folder` holding avatar.unitypackage of one asset with
// `content`, declaring `dependencies` (qor-dependencies.json) when given.
void make_source(const fs::path& folder, const fs::path& scratch, const std::string& content,
                 const std::string& dependencies = "") {
  const fs::path tree = scratch / "tree";
  fs::remove_all(tree);
  test_support::write_file(tree / "g0" / "pathname", "Assets/Kitsune/body.fbx");
  test_support::write_file(tree / "g0" / "asset", content);
  fs::create_directories(folder);
  ASSERT_EQ(std::system(("tar czf '" + (folder / "avatar.unitypackage").string() + "' -C '" + tree.string() + "' .").c_str()),
            0);
  if (!dependencies.empty()) write_file(folder / "qor-dependencies.json", dependencies);
}

// The run's evidence member `key` from the build record its completion names.
std::string evidence(const Workspace& w, const std::string& done, const std::string& key) {
  const std::string record = member(done, "buildRecordId");
  for (const auto& entry : fs::recursive_directory_iterator(w.root() / "data" / "records")) {
    if (entry.is_regular_file() && entry.path().stem().string() == record) {
      const std::string text = read_file(entry.path());
      const std::regex re("\"" + key + R"re("\s*:\s*"([^"]*)")re");
      std::smatch m;
      const std::string vpm = text.substr(std::min(text.find("\"localVpm\""), text.size()));
      return std::regex_search(vpm, m, re) ? m[1].str() : "";
    }
  }
  return "";
}

// The tree digest of a package folder as the artifact's evidence gives it:
// SHA-256 over "qor-vpm-tree-v1", a zero byte, then for each regular file in
// byte order of its relative name, the name's length (64-bit little-endian),
// the name and the file's bytes.
std::string tree_digest(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), folder).generic_string());
  std::sort(names.begin(), names.end());
  std::string bytes("qor-vpm-tree-v1", 15);
  bytes.push_back('\0');
  for (const std::string& name : names) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((static_cast<std::uint64_t>(name.size()) >> (8 * i)) & 0xff));
    bytes += name + read_file(folder / name);
  }
  return "sha256:" + support::sha256_hex(bytes);
}

// Every regular file below `folder` with its bytes, by relative name.
std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) out[fs::relative(entry.path(), folder).generic_string()] = read_file(entry.path());
  return out;
}

// A file of the package's own in the project's copy (not its manifest, not
// a .meta file), which the user then edits; empty when it has none.
fs::path edit_a_file_of_the_package(const fs::path& copy) {
  fs::path tune;
  for (const auto& entry : fs::recursive_directory_iterator(copy))
    if (entry.is_regular_file() && entry.path().filename() != "package.json" && entry.path().extension() != ".meta")
      tune = entry.path();
  if (!tune.empty()) write_file(tune, "the user's tune");
  return tune;
}
// A past artifact folder made a link, with the provider stopped, to a
// folder of the user's holding a copy of its package and a private file:
// the registration below it is no longer offered. A run whose package
// depends on that package fails to find it, and nothing of the user's
// reaches its project; a run of the first source into a new artifact folder
// registers its own package again, and from then on both runs install.
TEST(ProviderHeldFolders, APastArtifactFolderNowALinkIsNotOffered) {
  Workspace w;
  const fs::path one = w.project();
  const fs::path two = w.root() / "work" / "Two";
  const fs::path three = w.root() / "work" / "Three";
  make_project(one);
  make_project(two);
  make_project(three);
  write_file(w.root() / "data" / "vpm-env" / "settings.json", kOfflineHome);
  const fs::path art1 = w.root() / "art1";
  {
    MaterialSession s(w);
    const std::string done = run_local_vpm(s, w, one, art1, "1");
    ASSERT_NE(done.find(R"("state":"succeeded")"), std::string::npos) << done;
  }
  const std::string id = package_id_in(art1);
  ASSERT_FALSE(id.empty());
  const fs::path users = w.root() / "users" / "copy";
  fs::create_directories(users.parent_path());
  fs::copy(art1, users, fs::copy_options::recursive);
  write_file(users / id / "0.1.0" / "secret-notes.txt", "the user's own notes");
  fs::rename(art1, w.root() / "art1-aside");
  fs::create_directory_symlink(users, art1);

  // A second source whose package depends on the first's.
  const fs::path dependent = w.root() / "dependent";
  make_source(dependent, w.root() / "scratch", "other mesh", R"({")" + id + R"(":"0.1.0"})");
  MaterialSession s(w);
  const auto run_dependent = [&](const fs::path& artifacts, const std::string& tag) {
    const std::string inspected =
        s.ask("i" + tag, "production.startInspection",
              R"(,"commandId":"insp-)" + tag + R"(","params":{"sourceFolder":")" + dependent.string() +
                  R"(","projectRoot":")" + three.string() + R"(","artifactOutputRoot":")" + artifacts.string() +
                  R"(","projectId":"proj-)" + tag + R"("})");
    const std::string planned =
        s.ask("p" + tag, "production.requestPlan",
              R"(,"commandId":"plan-)" + tag + R"(","params":{"inspectionId":")" + member(inspected, "inspectionId") +
                  R"(","mode":"local_reusable_vpm"})");
    const std::string plan = member(planned.substr(planned.rfind("\"planId\"")), "planId");
    const std::string confirmed =
        s.ask("c" + tag, "production.confirmPlan",
              R"(,"commandId":"go-)" + tag + R"(","params":{"planId":")" + plan +
                  R"(","riskChoice":"continue","observedRevision":4})");
    return s.completion(member(confirmed, "taskId"));
  };
  std::string done = run_dependent(w.root() / "art3", "d1");
  EXPECT_NE(done.find(R"("state":"failed")"), std::string::npos) << done;
  EXPECT_NE(done.find("qor.vpm.preview_failed"), std::string::npos) << done;
  EXPECT_FALSE(fs::exists(three / "Packages" / id));

  // The first source again, into a new artifact folder and project Two.
  done = run_local_vpm(s, w, two, w.root() / "art2", "2");
  ASSERT_NE(done.find(R"("state":"succeeded")"), std::string::npos) << done;
  EXPECT_EQ(files_below(two / "Packages" / id), files_below(w.root() / "art2" / id / "0.1.0"));
  done = run_dependent(w.root() / "art3", "d2");
  ASSERT_NE(done.find(R"("state":"succeeded")"), std::string::npos) << done;
  EXPECT_EQ(files_below(three / "Packages" / id), files_below(w.root() / "art2" / id / "0.1.0"));
  for (const fs::path& project : {two, three})
    EXPECT_FALSE(fs::exists(project / "Packages" / id / "secret-notes.txt")) << project;
  EXPECT_EQ(read_file(users / id / "0.1.0" / "secret-notes.txt"), "the user's own notes");
}

// The source's package changes between two runs (with and without the
// provider started again between them): the second run builds the new
// content into its own artifact folder, and that is what a new project
// gets, and what a project holding the first build gets when the source is
// run into it again; each run's evidence gives the digest of what its
// project holds.
TEST(ProviderHeldFolders, AChangedSourceInstallsItsLatestBuild) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "with a restart between the runs" : "in one provider");
    Workspace w;
    const fs::path one = w.project();
    const fs::path two = w.root() / "work" / "Two";
    make_project(one);
    make_project(two);
    write_file(w.root() / "data" / "vpm-env" / "settings.json", kOfflineHome);
    const fs::path art1 = w.root() / "art1";
    const fs::path art2 = w.root() / "art2";
    std::optional<MaterialSession> s;
    s.emplace(w);
    std::string done = run_local_vpm(*s, w, one, art1, "1");
    ASSERT_NE(done.find(R"("state":"succeeded")"), std::string::npos) << done;
    const std::string id = package_id_in(art1);
    ASSERT_FALSE(id.empty());
    const std::string first = tree_digest(art1 / id / "0.1.0");
    EXPECT_EQ(evidence(w, done, "treeSha256"), first);

    make_source(w.source(), w.root() / "scratch", "a new mesh");
    if (restart) {
      s.reset();
      s.emplace(w);
    }
    done = run_local_vpm(*s, w, two, art2, "2");
    ASSERT_NE(done.find(R"("state":"succeeded")"), std::string::npos) << done;
    const std::string second = tree_digest(art2 / id / "0.1.0");
    EXPECT_NE(second, first);
    EXPECT_EQ(files_below(two / "Packages" / id), files_below(art2 / id / "0.1.0"));
    EXPECT_EQ(evidence(w, done, "treeSha256"), tree_digest(two / "Packages" / id));
    EXPECT_EQ(evidence(w, done, "treeSha256"), second);
    EXPECT_EQ(evidence(w, done, "manifestSha256"),
              "sha256:" + support::sha256_hex(read_file(two / "Packages" / id / "package.json")));
    EXPECT_EQ(evidence(w, done, "archiveSha256"),
              "sha256:" + support::sha256_hex(read_file(art2 / (id + "-0.1.0.zip"))));

    // The source run into the project that holds the first build.
    done = run_local_vpm(*s, w, one, art2, "3");
    ASSERT_NE(done.find(R"("state":"succeeded")"), std::string::npos) << done;
    EXPECT_EQ(files_below(one / "Packages" / id), files_below(art2 / id / "0.1.0"));
    EXPECT_EQ(evidence(w, done, "treeSha256"), tree_digest(one / "Packages" / id));
  }
}

// The user changes the generated package in project One after a run
// installed it: a file edited, one added beside it. A second run of the
// unchanged source (after a restart) succeeds and leaves both where the
// user left them. A run of a changed source installs its new build and
// keeps the user's copy whole below One's .qor/kept-packages/, which its
// completion and its evidence name.
TEST(ProviderHeldFolders, ARunNeverDiscardsWhatTheUserChangedInThePackage) {
  Workspace w;
  const fs::path one = w.project();
  make_project(one);
  write_file(w.root() / "data" / "vpm-env" / "settings.json", kOfflineHome);
  const fs::path art1 = w.root() / "art1";
  std::optional<MaterialSession> s;
  s.emplace(w);
  std::string done = run_local_vpm(*s, w, one, art1, "1");
  ASSERT_NE(done.find(R"("state":"succeeded")"), std::string::npos) << done;
  const std::string id = package_id_in(art1);
  ASSERT_FALSE(id.empty());
  const fs::path copy = one / "Packages" / id;
  // A file of the package's own, edited, and a file of the user's beside it.
  const fs::path tune = edit_a_file_of_the_package(copy);
  ASSERT_FALSE(tune.empty());
  write_file(tune.parent_path() / "my-extra.txt", "the user's extra");
  const auto users = files_below(copy);

  s.reset();
  s.emplace(w);
  done = run_local_vpm(*s, w, one, art1, "2");
  ASSERT_NE(done.find(R"("state":"succeeded")"), std::string::npos) << done;
  EXPECT_EQ(files_below(copy), users);
  EXPECT_EQ(done.find("keptCopies"), std::string::npos) << done;

  make_source(w.source(), w.root() / "scratch", "a new mesh");
  const fs::path art2 = w.root() / "art2";
  done = run_local_vpm(*s, w, one, art2, "3");
  ASSERT_NE(done.find(R"("state":"succeeded")"), std::string::npos) << done;
  EXPECT_EQ(files_below(copy), files_below(art2 / id / "0.1.0"));
  const std::regex kept_re(R"re("keptCopies":\[\{"packageId":")re" + id + R"re(","folder":"([^"]*)"\}\])re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(done, m, kept_re)) << done;
  const fs::path kept = m[1].str();
  EXPECT_EQ(kept.parent_path().parent_path(), one / ".qor" / "kept-packages");
  EXPECT_EQ(files_below(kept), users);
  EXPECT_EQ(evidence(w, done, "folder"), kept.string());
}

// The user's own package in project One, locked in its VPM manifest but no
// dependency (as a hand-edited or older manifest has it): a run whose plan
// removes it as unused succeeds, and the package is kept whole below One's
// .qor/kept-packages/, named in the completion and the evidence.
TEST(ProviderHeldFolders, ARunKeepsTheUsersOwnPackageItsPlanRemoves) {
  Workspace w;
  const fs::path one = w.project();
  make_project(one);
  write_file(w.root() / "data" / "vpm-env" / "settings.json", kOfflineHome);
  write_file(one / "Packages" / "com.user.mine" / "package.json", R"({"name":"com.user.mine","version":"1.0.0"})");
  write_file(one / "Packages" / "com.user.mine" / "Runtime" / "mine.cs", "// mine\n");
  write_file(one / "Packages" / "vpm-manifest.json",
             R"({"dependencies":{},"locked":{"com.user.mine":{"version":"1.0.0"}}})");
  const auto mine = files_below(one / "Packages" / "com.user.mine");
  MaterialSession s(w);
  const std::string done = run_local_vpm(s, w, one, w.root() / "art1", "1");
  ASSERT_NE(done.find(R"("state":"succeeded")"), std::string::npos) << done;
  EXPECT_FALSE(fs::exists(one / "Packages" / "com.user.mine"));
  const std::regex kept_re(R"re("keptCopies":\[\{"packageId":"com.user.mine","folder":"([^"]*)"\}\])re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(done, m, kept_re)) << done;
  EXPECT_EQ(files_below(m[1].str()), mine);
  EXPECT_EQ(evidence(w, done, "folder"), m[1].str());
}

// The user edits the generated package in One; the same source is run into
// One again with another artifact folder, its package built again byte for
// byte: nothing is installed, the edit stays where the user left it, and
// nothing is kept.
TEST(ProviderHeldFolders, ASourceBuiltAgainAlikeInstallsNothingOverTheUsersEdit) {
  Workspace w;
  const fs::path one = w.project();
  make_project(one);
  write_file(w.root() / "data" / "vpm-env" / "settings.json", kOfflineHome);
  MaterialSession s(w);
  std::string done = run_local_vpm(s, w, one, w.root() / "art1", "1");
  ASSERT_NE(done.find(R"("state":"succeeded")"), std::string::npos) << done;
  const std::string id = package_id_in(w.root() / "art1");
  ASSERT_FALSE(id.empty());
  const fs::path copy = one / "Packages" / id;
  const fs::path tune = edit_a_file_of_the_package(copy);
  ASSERT_FALSE(tune.empty());
  const auto users = files_below(copy);
  done = run_local_vpm(s, w, one, w.root() / "art2", "2");
  ASSERT_NE(done.find(R"("state":"succeeded")"), std::string::npos) << done;
  EXPECT_EQ(files_below(w.root() / "art2" / id / "0.1.0"), files_below(w.root() / "art1" / id / "0.1.0"));
  EXPECT_EQ(files_below(copy), users);
  EXPECT_EQ(done.find("keptCopies"), std::string::npos) << done;
  EXPECT_FALSE(fs::exists(one / ".qor" / "kept-packages") && !fs::is_empty(one / ".qor" / "kept-packages"));
}

// The folders `answer` names as kept copies of package `id`.
std::set<fs::path> named_copies(const std::string& answer, const std::string& id) {
  const std::regex kept_re(R"re(\{"packageId":")re" + id + R"re(","folder":"([^"]*)"\})re");
  std::set<fs::path> named;
  for (auto it = std::sregex_iterator(answer.begin(), answer.end(), kept_re); it != std::sregex_iterator(); ++it)
    named.insert(fs::path((*it)[1].str()));
  return named;
}

// The same where `answer` holds the list as JSON text (a failed task's error
// param "keptCopies").
std::set<fs::path> named_copies_in_text(const std::string& answer, const std::string& id) {
  return named_copies(std::regex_replace(answer, std::regex(R"(\\")"), "\""), id);
}

// The markers of kept copies no answer has named yet, below `project`.
std::set<std::string> unnamed_markers(const fs::path& project) {
  std::set<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(project / ".qor" / "kept-packages", ec))
    if (entry.path().extension() == ".unnamed") found.insert(entry.path().filename().string());
  return found;
}

// A run that installs a changed source over the user's edited copy is
// killed right after its install, before its record names the copy it
// kept. After a restart, the first answer that acts on the project names
// every copy kept below .qor/kept-packages/ that no answer named, each
// holding exactly the user's files, and leaves none marked as unnamed; the
// answer after it names none of them again:
// - the restart's settle of the killed task (task.get shows it), then the
//   recovery's "continue" of it, or its "rollback";
// - with the project away at the restart (the settle leaves it alone and
//   names nothing), its "rollback" once the project is back, then a run.
TEST(ProviderHeldFolders, AKillAfterTheInstallLeavesTheKeptCopyNamedByTheNextAnswer) {
  struct Case {
    const char* name;
    bool away_at_restart;
    const char* then;  // the recovery's decision after the restart
  };
  const Case cases[] = {
      {"settled, then continued", false, "continue"},
      {"settled, then rolled back", false, "rollback"},
      {"away at the restart, then rolled back", true, "rollback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    const fs::path one = w.project();
    make_project(one);
    write_file(w.root() / "data" / "vpm-env" / "settings.json", kOfflineHome);
    RunOptions options = w.options();
    options.env["QOR_TEST_HOLD_FOLDER"] = (w.root() / "holds").string();
    fs::create_directories(w.root() / "holds");
    std::optional<MaterialSession> s;
    s.emplace(options);
    std::string done = run_local_vpm(*s, w, one, w.root() / "art1", "1");
    ASSERT_NE(done.find(R"("state":"succeeded")"), std::string::npos) << done;
    const std::string id = package_id_in(w.root() / "art1");
    ASSERT_FALSE(id.empty());
    const fs::path copy = one / "Packages" / id;
    const fs::path tune = edit_a_file_of_the_package(copy);
    ASSERT_FALSE(tune.empty());
    const auto users = files_below(copy);

    make_source(w.source(), w.root() / "scratch", "a new mesh");
    std::string killed;
    {
      test_support::FifoHold hold(w.root() / "holds" / "vpm-package-installed");
      killed = start_local_vpm(*s, w, one, w.root() / "art2", "2");
      ASSERT_FALSE(killed.empty());
      ASSERT_TRUE(hold.reached());
      ::kill(s->run.pid(), SIGKILL);
      (void)s->run.wait();
    }
    std::set<fs::path> slots;
    for (const auto& entry : fs::directory_iterator(one / ".qor" / "kept-packages"))
      if (entry.is_directory()) slots.insert(entry.path() / id);
    ASSERT_FALSE(slots.empty());
    for (const fs::path& kept : slots) EXPECT_EQ(files_below(kept), users) << kept;
    EXPECT_FALSE(unnamed_markers(one).empty());

    const fs::path aside = w.root() / "work" / "Kitsune-aside";
    if (c.away_at_restart) fs::rename(one, aside);
    s.reset();
    s.emplace(options);
    const std::string settled = s->ask("t1", "task.get", R"(,"params":{"taskId":")" + killed + "\"}");
    ASSERT_NE(settled.find(R"("code":"qor.task.interrupted")"), std::string::npos) << settled;
    if (c.away_at_restart) {
      EXPECT_EQ(settled.find("keptCopies"), std::string::npos) << settled;
      fs::rename(aside, one);
    } else {
      EXPECT_NE(settled.find(R"("params":{"keptCopies":")"), std::string::npos) << settled;
      EXPECT_EQ(named_copies_in_text(settled, id), slots) << settled;
      EXPECT_TRUE(unnamed_markers(one).empty());
    }

    const std::string started =
        s->ask("rc", "production.recover",
               R"(,"commandId":"rc","params":{"decision":")" + std::string(c.then) + "\"," +
                   (std::string(c.then) == "continue" ? R"("riskChoice":"continue",)" : "") +
                   R"("decisionId":"rc","taskId":")" + killed + "\"}");
    const std::string recovery = member(started, "taskId");
    ASSERT_FALSE(recovery.empty()) << started;
    done = s->completion(recovery);
    ASSERT_NE(done.find(R"("state":"succeeded")"), std::string::npos) << done;
    if (c.away_at_restart) {
      EXPECT_NE(done.find(R"("payload":{"recovered":"rollback","restored":true)"), std::string::npos) << done;
      EXPECT_EQ(named_copies(done, id), slots) << done;
      EXPECT_TRUE(unnamed_markers(one).empty());
      // The user's edited copy is back from the snapshot: a run of the
      // changed source keeps it anew, and names no copy named before.
      done = run_local_vpm(*s, w, one, w.root() / "art3", "3");
      ASSERT_NE(done.find(R"("state":"succeeded")"), std::string::npos) << done;
    }
    for (const fs::path& kept : named_copies(done, id)) EXPECT_FALSE(slots.contains(kept)) << done;
    if (!c.away_at_restart) {
      EXPECT_EQ(done.find("keptCopies"), std::string::npos) << done;
    }
    EXPECT_TRUE(unnamed_markers(one).empty());
    for (const fs::path& kept : slots) EXPECT_EQ(files_below(kept), users) << kept;
  }
}

// The lines the stand-in editors started on `project` recorded there.
std::size_t editor_runs(const fs::path& project) {
  std::ifstream in(project / ".qor" / "standin" / "runs.jsonl");
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Provider A holds the project and its editor has opened it; the folder is
// moved aside and a backup copy, without A's lock file and marker, put at
// its name. The editor, working by the project's path, writes its result
// into the copy: the run fails saying the project folder was replaced while
// it held it, starts no editor on the copy, and the folder it holds keeps
// the user's files.
TEST(ProviderHeldFolders, TheEditorWorksOnlyInTheProjectThatIsHeld) {
  Workspace w;
  MaterialSession s(w);
  const auto [plan, material_plan] = s.plan(w);
  ASSERT_FALSE(material_plan.empty());
  const StandinHold opened(w.root() / "opened");
  write_file(w.project() / ".qor" / "standin" / (material_plan + "-inspect.json"),
             R"({"holds": [)" + opened.entry("open") + R"(], "answer": "editor"})");
  const std::string task = s.confirm(plan, "continue");
  ASSERT_FALSE(task.empty());
  ASSERT_NE(opened.wait_reached(), 0) << "the editor never opened the project";
  const fs::path moved = w.root() / "work" / "Kitsune-moved";
  fs::rename(w.project(), moved);
  fs::copy(moved, w.project(), fs::copy_options::recursive);
  fs::remove(w.project() / ".qor" / "project.lock");
  fs::remove(w.project() / ".qor" / "pending-mutation.json");
  const std::size_t runs_in_copy = editor_runs(w.project());
  opened.release();

  const std::string done = s.completion(task);
  EXPECT_NE(done.find(R"("state":"failed","payload":{"schemaVersion":1,"code":"qor.material.project_replaced")"),
            std::string::npos)
      << done;
  EXPECT_NE(done.find("the project folder was replaced while the run held it"), std::string::npos) << done;
  EXPECT_EQ(editor_runs(w.project()), runs_in_copy);  // no editor was started on the copy
  EXPECT_EQ(read_file(moved / "Assets" / "Old" / "a.txt"), "before the run\n");
}

}  // namespace
}  // namespace qor::e2e::provider_held_folders_test
