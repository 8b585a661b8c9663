// The project lock, import-copy and package installs through the real wyk
// provider, against what another program puts in their way: a hard link at
// ".qor/project.lock" to a user's file, links swapped in while a copy or an
// install runs (at a test hold, never at a guessed moment), names as long
// as the system allows, the markers that killed changes leave aside, and
// FIFOs or devices where the listings read files. Whatever happens to the
// operation, what lies outside stays byte for byte, every request is
// answered at once and the provider ends within 5 s when its input closes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>

#include "harness.h"
#include "tests/support/fifo_hold.h"
#include "support/digest.h"
#include "tests/support/loopback_server.h"
#include "tests/support/tree_contents.h"
#include "tests/support/zip_craft.h"
#include "wire_lines.h"

namespace qor::e2e::provider_lock_copy_safety_test {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::tree_contents;
using test_support::write_file;

const wire_lines::Frames wire{};
// Far longer than any of these tasks takes; reached only when one hangs.
constexpr auto kBound = std::chrono::minutes(2);

const std::string kPackage = "com.qor.good";
// The longest name Linux allows, and a material's name of 244 bytes.
const std::string kLongest = std::string(251, 'L') + ".txt";
const std::string kCjk = [] {
  std::string s;
  for (int i = 0; i < 80; ++i) s += "\xe6\x9d\x90";  // U+6750
  return s + ".mat";
}();
const std::string kUsersBytes = std::string(600, 'u');

// One provider over one package project, a repository on the loopback
// server with one package, another project beside it and a folder of the
// user's outside both.
struct Rig {
  TempDir dir;
  test_support::LoopbackServer server{dir.path() / "server"};
  fs::path project() const { return dir.path() / "Projects/Avatar"; }
  fs::path other() const { return dir.path() / "Projects/Other"; }
  fs::path users() const { return dir.path() / "users"; }
  fs::path holds() const { return dir.path() / "holds"; }
  fs::path out() const { return dir.path() / "Out"; }
  fs::path vcc() const { return dir.path() / "xdg/VRChatCreatorCompanion"; }
  std::string repo_url() const { return "https://www.qor.test/files/good.json"; }

  Rig() {
    const std::string archive =
        test_support::zip_bytes({{"package.json", R"({"name":"com.qor.good","version":"1.0.0"})"},
                                 {"Runtime/Good.cs", "class Good {}\n"},
                                 {kLongest, "longest"},
                                 {"Runtime/" + kCjk, "material"}});
    write_file(server.files() / "good.zip", archive);
    write_file(server.files() / "good.json",
               R"({"id":"com.qor.goods","name":"Goods","url":")" + repo_url() +
                   R"(","packages":{"com.qor.good":{"versions":{"1.0.0":{"name":"com.qor.good","version":"1.0.0",)"
                   R"("url":"https://downloads.qor.test/files/good.zip","zipSHA256":")" +
                   support::sha256_hex(archive) + "\"}}}}}");
    write_file(dir.path() / "xdg/VRChatCreatorCompanion/settings.json",
               R"({"userProjects":[")" + project().string() + R"("],"hideOfficialRepo":true,"hideCuratedRepo":true})");
    for (const fs::path& p : {project(), other()}) {
      write_file(p / "ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
      write_file(p / "ProjectSettings/ProjectSettings.asset",
                 "PlayerSettings:\n  productName: " + p.filename().string() + "\n");
      write_file(p / "Packages/vpm-manifest.json", R"({"dependencies":{},"locked":{}})");
    }
    // The other project is one the system made, with the user's note.
    write_file(other() / ".qor/project.json",
               R"({"identityVersion":1,"markedAt":"2024-01-01T00:00:00Z","note":"the user's note"})");
    write_file(vcc() / "Templates/Avatar/ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
    write_file(vcc() / "Templates/Avatar/ProjectSettings/ProjectSettings.asset",
               "PlayerSettings:\n  productName: Template\n");
    write_file(vcc() / "Templates/Avatar/Assets/Scene.unity", "scene\n");
    write_file(project() / "Assets" / kLongest, "longest asset");
    write_file(project() / "Assets" / kCjk, "material asset");
    write_file(users() / "notes.txt", kUsersBytes);
    fs::create_directories(dir.path() / "tmp");
    fs::create_directories(holds());
    fs::create_directories(out());
  }

  // A provider of its own journal (`database` below the rig's folder).
  RunOptions options(const std::string& database = "journal/tasks.db") const {
    const fs::path root = dir.path();
    return {.args = {"--database", (root / database).string()},
            .env = {{"HOME", root.string()},
                    {"XDG_DATA_HOME", (root / "xdg").string()},
                    {"TMPDIR", (root / "tmp").string()},
                    {"QOR_PROVIDER_DATA", (root / "data").string()},
                    {"QOR_TEST_HOLD_FOLDER", holds().string()},
                    {"QOR_TEST_CONNECT_TO", server.connect_to()},
                    {"QOR_TEST_CA_FILE", server.ca_file().string()}}};
  }

  // Everything the operation must leave alone: the user's folder and the
  // other project.
  // (Long contents as their size and digest, to keep a failure readable.)
  std::map<std::string, std::string> outside() const {
    auto tree = tree_contents(users());
    for (auto& [k, v] : tree_contents(other())) tree["other/" + k] = v;
    for (auto& [k, v] : tree) {
      if (v.size() > 80) v = std::to_string(v.size()) + " bytes, sha256 " + support::sha256_hex(v).substr(0, 16);
    }
    return tree;
  }
};

class Session {
 public:
  explicit Session(const Rig& rig, const std::string& database = "journal/tasks.db")
      : run_("qor_wyk_provider", rig.options(database)) {}

  std::string ask(const std::string& id, const std::string& method, const std::string& params) {
    run_.write_line(wire.request(id, method, params.empty() ? "" : R"(,"params":)" + params));
    const std::string marker = R"("frameId":")" + id + R"(","kind":"response")";
    while (auto line = run_.read_line(std::chrono::seconds(30))) {
      if (line->find(marker) != std::string::npos) return *line;
      seen_.push_back(*line);
    }
    return "";
  }
  // The task a command started ("" when refused).
  std::string start(const std::string& id, const std::string& method, const std::string& params) {
    static const std::regex task(R"re("taskId":"([^"]+)")re");
    const std::string accepted = ask(id, method, params);
    std::smatch m;
    if (!std::regex_search(accepted, m, task)) ADD_FAILURE() << method << " not accepted: " << accepted;
    return m.empty() ? "" : m[1].str();
  }
  // The completion of `task`, or "" when none came within kBound.
  std::string completion(const std::string& task) {
    return await_task_completion(run_, seen_, task, std::chrono::duration_cast<std::chrono::seconds>(kBound));
  }
  std::string run(const std::string& id, const std::string& method, const std::string& params) {
    return completion(start(id, method, params));
  }

  void subscribe(const Rig& rig) {
    EXPECT_NE(run("r", "packages.addRemoteRepo", R"({"url":")" + rig.repo_url() + R"(","name":"G"})")
                  .find(R"("kind":"repoReceipt")"),
              std::string::npos);
  }
  // Starts the install (or, with `remove`, the removal) of the package
  // after its preview: the task id.
  // (With `answer`, the apply's response goes there and nothing is awaited.)
  std::string start_change(const Rig& rig, bool remove = false, std::string* answer = nullptr) {
    const std::string where = R"({"projectPath":")" + rig.project().string() + "\",";
    const std::string what = remove ? R"("packageIds":[")" + kPackage + "\"]"
                                    : R"("packages":[{"packageId":")" + kPackage + R"(","version":null}])";
    const std::string preview = ask("pv", remove ? "packages.previewRemove" : "packages.previewInstall", where + what + "}");
    std::smatch m;
    if (!std::regex_search(preview, m, std::regex(R"re("digest":"([0-9a-f]+)")re"))) {
      ADD_FAILURE() << preview;
      return "";
    }
    const std::string apply = where + what + R"(,"confirmedDigest":")" + m[1].str() + "\"}";
    if (answer != nullptr) {
      *answer = ask("ap", remove ? "packages.applyRemove" : "packages.applyInstall", apply);
      return "";
    }
    return start("ap", remove ? "packages.applyRemove" : "packages.applyInstall", apply);
  }
  std::string change(const Rig& rig, bool remove = false) { return completion(start_change(rig, remove)); }
  // The install's answer: the apply's response when it was refused, else
  // its task's completion.
  std::string install_answer(const Rig& rig) {
    std::string response;
    start_change(rig, false, &response);
    static const std::regex task(R"re("taskId":"([^"]+)")re");
    std::smatch m;
    return std::regex_search(response, m, task) ? completion(m[1].str()) : response;
  }

  // Plans the import-copy of the project into Out/Copy and starts it.
  std::string start_import_copy(const Rig& rig) {
    const std::string copy = R"("sourcePath":")" + rig.project().string() + R"(","targetParentDirectory":")" +
                             rig.out().string() + R"(","targetProjectName":"Copy")";
    const std::string planned = run("p", "project.import-copy", R"({"phase":"plan",)" + copy + "}");
    std::smatch m;
    if (!std::regex_search(planned, m, std::regex(R"re("planDigest":"([0-9a-f]+)")re"))) {
      ADD_FAILURE() << planned;
      return "";
    }
    return start("a", "project.import-copy", R"({"phase":"apply","confirmedPlanDigest":")" + m[1].str() + "\"," + copy + "}");
  }

  // Closes the input: the provider must end within 5 s.
  int finish() {
    run_.close_stdin();
    return run_.wait(std::chrono::seconds(5));
  }

 private:
  ProgramRun run_;
  std::vector<std::string> seen_;
};

bool has(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }
std::string project_param(const Rig& rig) { return R"({"projectPath":")" + rig.project().string() + "\"}"; }

// Starts packages.createProject of Out/New from the default template.
std::string start_create_project(const Rig& rig, Session& s) {
  return s.start("c", "packages.createProject",
                 R"({"parent":")" + rig.out().string() + R"(","name":"New","template":null})");
}

// Replaces the file at `at` with a FIFO (`fifo`) or a link to /dev/zero.
void plant_non_regular(const fs::path& at, bool fifo) {
  std::error_code ec;
  fs::remove(at, ec);
  if (fifo) {
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
  } else {
    fs::create_symlink("/dev/zero", at);
  }
}

// The one repository cache in the user's Repos/, written by a refresh.
fs::path subscribed_cache(const Rig& rig, Session& s) {
  EXPECT_TRUE(has(s.run("rf", "packages.refreshRepo", R"({"repoId":"com.qor.goods"})"), R"("state":"succeeded")"));
  for (const auto& e : fs::directory_iterator(rig.vcc() / "Repos")) {
    if (e.path().extension() == ".json") return e.path();
  }
  return {};
}
bool succeeded(const std::string& done) { return has(done, R"("state":"succeeded")") && has(done, R"("kind":"receipt")"); }

// ".qor/project.lock" made a second name of the user's file.
void link_lock_to_users_file(const Rig& rig) {
  fs::create_directories(rig.project() / ".qor");
  std::error_code ec;
  fs::remove(rig.project() / ".qor/project.lock", ec);
  fs::create_hard_link(rig.users() / "notes.txt", rig.project() / ".qor/project.lock");
}

// The one ".qor-staging-*" folder of the project's Packages, or "".
std::string staging_name(const Rig& rig) {
  for (const auto& e : fs::directory_iterator(rig.project() / "Packages")) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".qor-staging-")) return name;
  }
  return "";
}

struct Case {
  const char* group;
  const char* name;
  std::function<void(Rig&, Session&)> act;  // runs the case and checks what is particular to it
};

const Case kCases[] = {
    // A hard link at the lock file: the lock takes a file of its own, the
    // change goes through, and the user's file keeps its 600 bytes.
    {"hard link at .qor/project.lock", "packages.applyInstall",
     [](Rig& rig, Session& s) {
       link_lock_to_users_file(rig);
       const std::string done = s.change(rig);
       EXPECT_TRUE(succeeded(done)) << done;
       EXPECT_EQ(read_file(rig.project() / "Packages" / kPackage / "Runtime/Good.cs"), "class Good {}\n");
     }},
    {"hard link at .qor/project.lock", "packages.applyRemove",
     [](Rig& rig, Session& s) {
       ASSERT_TRUE(succeeded(s.change(rig)));
       link_lock_to_users_file(rig);
       const std::string done = s.change(rig, /*remove=*/true);
       EXPECT_TRUE(succeeded(done)) << done;
       EXPECT_FALSE(fs::exists(rig.project() / "Packages" / kPackage));
     }},
    {"hard link at .qor/project.lock", "packages.listInstalled after a killed change",
     [](Rig& rig, Session& s) {
       // What a killed change leaves: its marker and a staging folder, which
       // the listing sweeps under the lock.
       write_file(rig.project() / ".qor/pending-mutation.json",
                  R"({"markerVersion":1,"mutationKind":"package_change","holder":{"channel":"provider",)"
                  R"("profile":"default","pid":1,"instanceId":"gone","acquiredAt":"x"}})");
       write_file(rig.project() / "Packages/.qor-staging-AbC123/package.json", "{}");
       link_lock_to_users_file(rig);
       const std::string listed =
           s.ask("l", "packages.listInstalled", R"({"projectPath":")" + rig.project().string() + "\"}");
       EXPECT_TRUE(has(listed, R"("mutationStatus":"leftover")")) << listed;
       EXPECT_FALSE(fs::exists(rig.project() / "Packages/.qor-staging-AbC123"));
     }},

    // Links swapped in while the operation runs, at a hold of the provider.
    {"link swapped in mid-operation", "import-copy: the copy's ProjectSettings made a link to another project's",
     [](Rig& rig, Session& s) {
       test_support::FifoHold hold(rig.holds() / "import-copy-copied");
       const std::string task = s.start_import_copy(rig);
       ASSERT_TRUE(hold.reached(std::chrono::duration_cast<std::chrono::seconds>(kBound)));
       const fs::path settings = rig.out() / "Copy/ProjectSettings";
       fs::remove_all(settings);
       fs::create_directory_symlink(rig.other() / "ProjectSettings", settings);
       hold.release();
       const std::string done = s.completion(task);
       EXPECT_TRUE(succeeded(done) || has(done, R"("guard":"execution_failed")")) << done;
     }},
    {"link swapped in mid-operation", "VPM install: the staging folder exchanged for a link to the user's folder",
     [](Rig& rig, Session& s) {
       test_support::FifoHold hold(rig.holds() / "vpm-staging-opened");
       const std::string task = s.start_change(rig);
       ASSERT_TRUE(hold.reached(std::chrono::duration_cast<std::chrono::seconds>(kBound)));
       const std::string staging = staging_name(rig);
       ASSERT_FALSE(staging.empty());
       fs::rename(rig.project() / "Packages" / staging, rig.project() / "Packages/moved-by-another");
       fs::create_directory_symlink(rig.users(), rig.project() / "Packages" / staging);
       hold.release();
       const std::string done = s.completion(task);
       EXPECT_TRUE(has(done, R"("kind":"rejected","guard":"execution_failed","code":"qor.packages.execution_failed",)"
                             R"("detail":"port code qor.vpm.apply_failed: errors.vpm.applyFailed")"))
           << done;
       EXPECT_FALSE(fs::is_symlink(rig.project() / "Packages" / kPackage));
       EXPECT_FALSE(fs::exists(fs::symlink_status(rig.project() / "Packages" / staging)));
     }},

    {"link swapped in mid-operation", "packages.createProject: the new project exchanged for a link to another project",
     [](Rig& rig, Session& s) {
       test_support::FifoHold hold(rig.holds() / "template-copying");
       const std::string task = start_create_project(rig, s);
       ASSERT_TRUE(hold.reached(std::chrono::duration_cast<std::chrono::seconds>(kBound)));
       fs::rename(rig.out() / "New", rig.out() / "New-moved");
       fs::create_directory_symlink(rig.other(), rig.out() / "New");
       hold.release();
       const std::string done = s.completion(task);
       EXPECT_TRUE(has(done, R"("state":"succeeded")") || has(done, R"("kind":"rejected")")) << done;
       // The copy went on in the folder the provider made.
       EXPECT_EQ(read_file(rig.out() / "New-moved/ProjectSettings/ProjectSettings.asset"),
                 "PlayerSettings:\n  productName: \"New\"\n");
     }},
    {"link swapped in mid-operation", "import-copy: the new project exchanged for a link to another project",
     [](Rig& rig, Session& s) {
       test_support::FifoHold hold(rig.holds() / "import-copy-copied");
       const std::string task = s.start_import_copy(rig);
       ASSERT_TRUE(hold.reached(std::chrono::duration_cast<std::chrono::seconds>(kBound)));
       fs::rename(rig.out() / "Copy", rig.out() / "Copy-moved");
       fs::create_directory_symlink(rig.other(), rig.out() / "Copy");
       hold.release();
       const std::string done = s.completion(task);
       EXPECT_TRUE(succeeded(done) || has(done, R"("guard":"execution_failed")")) << done;
       EXPECT_TRUE(fs::exists(rig.out() / "Copy-moved/.qor/project.json"));
     }},

    // FIFOs and devices where the listings read a file: each request is
    // answered at once (the entry left out, or the listing's error), and the
    // next one too.
    {"non-regular files", "FIFO at Packages/<id>/package.json: packages.listInstalled",
     [](Rig& rig, Session& s) {
       ASSERT_TRUE(succeeded(s.change(rig)));
       plant_non_regular(rig.project() / "Packages" / kPackage / "package.json", true);
       const std::string listed = s.ask("l", "packages.listInstalled", project_param(rig));
       EXPECT_TRUE(has(listed, R"("ok":true)") && !has(listed, kPackage)) << listed;
     }},
    {"non-regular files", "/dev/zero at Packages/<id>/package.json: packages.listInstalled",
     [](Rig& rig, Session& s) {
       ASSERT_TRUE(succeeded(s.change(rig)));
       plant_non_regular(rig.project() / "Packages" / kPackage / "package.json", false);
       const std::string listed = s.ask("l", "packages.listInstalled", project_param(rig));
       EXPECT_TRUE(has(listed, R"("ok":true)") && !has(listed, kPackage)) << listed;
     }},
    {"non-regular files", "FIFO at Packages/vpm-manifest.json: packages.listInstalled",
     [](Rig& rig, Session& s) {
       plant_non_regular(rig.project() / "Packages/vpm-manifest.json", true);
       const std::string listed = s.ask("l", "packages.listInstalled", project_param(rig));
       EXPECT_TRUE(has(listed, R"("ok":false)")) << listed;
     }},
    {"non-regular files", "/dev/zero at Packages/vpm-manifest.json: packages.listInstalled",
     [](Rig& rig, Session& s) {
       plant_non_regular(rig.project() / "Packages/vpm-manifest.json", false);
       const std::string listed = s.ask("l", "packages.listInstalled", project_param(rig));
       EXPECT_TRUE(has(listed, R"("ok":false)")) << listed;
     }},
    {"non-regular files", "FIFO at the repository cache: packages.listRepos",
     [](Rig& rig, Session& s) {
       const fs::path cache = subscribed_cache(rig, s);
       ASSERT_FALSE(cache.empty());
       plant_non_regular(cache, true);
       const std::string listed = s.ask("l", "packages.listRepos", "{}");
       EXPECT_TRUE(has(listed, R"("ok":true)") && has(listed, R"("cached":false)")) << listed;
     }},
    {"non-regular files", "/dev/zero at the repository cache: packages.listRepos",
     [](Rig& rig, Session& s) {
       const fs::path cache = subscribed_cache(rig, s);
       ASSERT_FALSE(cache.empty());
       plant_non_regular(cache, false);
       const std::string listed = s.ask("l", "packages.listRepos", "{}");
       EXPECT_TRUE(has(listed, R"("ok":true)") && has(listed, R"("cached":false)")) << listed;
     }},

    // Names as long as Linux allows arrive under their own bytes.
    {"longest names", "import-copy",
     [](Rig& rig, Session& s) {
       const std::string done = s.completion(s.start_import_copy(rig));
       EXPECT_TRUE(succeeded(done)) << done;
       EXPECT_EQ(read_file(rig.out() / "Copy/Assets" / kLongest), "longest asset");
       EXPECT_EQ(read_file(rig.out() / "Copy/Assets" / kCjk), "material asset");
       EXPECT_EQ(read_file(rig.out() / "Copy/ProjectSettings/ProjectSettings.asset"),
                 "PlayerSettings:\n  productName: \"Copy\"\n");
     }},
    {"longest names", "VPM install",
     [](Rig& rig, Session& s) {
       const std::string done = s.change(rig);
       EXPECT_TRUE(succeeded(done)) << done;
       EXPECT_EQ(read_file(rig.project() / "Packages" / kPackage / kLongest), "longest");
       EXPECT_EQ(read_file(rig.project() / "Packages" / kPackage / "Runtime" / kCjk), "material");
     }},

    // Markers that killed changes left aside (one of them a link to the
    // user's file) are gone once the change that superseded the last ends.
    {"superseded markers", "swept after the change",
     [](Rig& rig, Session& s) {
       const fs::path qor = rig.project() / ".qor";
       write_file(qor / "pending-mutation.json",
                  R"({"markerVersion":1,"mutationKind":"package_change","holder":{"channel":"provider",)"
                  R"("profile":"default","pid":1,"instanceId":"gone","acquiredAt":"x"}})");
       write_file(qor / "pending-mutation.json.superseded-1", "{}");
       fs::create_symlink(rig.users() / "notes.txt", qor / "pending-mutation.json.superseded-2");
       const std::string done = s.change(rig);
       EXPECT_TRUE(succeeded(done)) << done;
       std::vector<std::string> left;
       for (const auto& e : fs::directory_iterator(qor)) left.push_back(e.path().filename().string());
       std::sort(left.begin(), left.end());
       // The lock, and the record of what the change installed.
       EXPECT_EQ(left, (std::vector<std::string>{"installed-packages", "project.lock"}));
     }},
};

TEST(ProviderLockCopySafety, HostileLocksSwapsAndLongNamesLeaveTheOutsideAlone) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.group) + ": " + c.name);
    Rig rig;
    ASSERT_TRUE(rig.server.ok());
    const auto before = rig.outside();
    Session s(rig);
    s.subscribe(rig);
    c.act(rig, s);
    EXPECT_EQ(rig.outside(), before);
    EXPECT_EQ(read_file(rig.users() / "notes.txt").size(), kUsersBytes.size());
    EXPECT_EQ(fs::hard_link_count(rig.users() / "notes.txt"), 1u);
    EXPECT_NE(s.ask("t", "task.list", "").find(R"("ok":true)"), std::string::npos);
    EXPECT_EQ(s.finish(), 0);
  }
}

// A package change acts in the project folder it holds, its preview again
// included: the project moved aside and the other project put at its name
// once the change holds it, the package is installed in (or removed from)
// the held folder, and the other project keeps every file as it was.
TEST(ProviderLockCopySafety, AChangeActsInTheProjectItHolds) {
  for (const bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "removal" : "install");
    Rig rig;
    ASSERT_TRUE(rig.server.ok());
    const auto other_before = tree_contents(rig.other());
    Session s(rig);
    s.subscribe(rig);
    if (remove) {
      ASSERT_TRUE(succeeded(s.change(rig)));
    }
    test_support::FifoHold hold(rig.holds() / "package-change-held");
    const std::string task = s.start_change(rig, remove);
    ASSERT_TRUE(hold.reached(std::chrono::duration_cast<std::chrono::seconds>(kBound)));
    const fs::path aside = rig.dir.path() / "Projects/Avatar-aside";
    fs::rename(rig.project(), aside);
    fs::rename(rig.other(), rig.project());
    hold.release();
    const std::string done = s.completion(task);
    EXPECT_TRUE(succeeded(done)) << done;
    if (remove) {
      EXPECT_FALSE(fs::exists(aside / "Packages" / kPackage));
    } else {
      EXPECT_EQ(read_file(aside / "Packages" / kPackage / "Runtime/Good.cs"), "class Good {}\n");
    }
    EXPECT_EQ(tree_contents(rig.project()), other_before);
    EXPECT_EQ(s.finish(), 0);
  }
}

// What is made to stand at ".qor/project.lock" while provider 1 holds it;
// answers the path of another name whose bytes must stay as they are ("" for
// none).
struct HeldLockCase {
  const char* name;
  bool names_first;  // the refusal names the first provider's instance
  std::function<fs::path(const Rig&)> act;
};

const HeldLockCase kHeldLockCases[] = {
    // A backup of the project made with "cp -al": the lock file gains a name.
    {"a second name of the held lock file", true,
     [](const Rig& rig) {
       const fs::path backup = rig.dir.path() / "Backup/.qor/project.lock";
       fs::create_directories(backup.parent_path());
       fs::create_hard_link(rig.project() / ".qor/project.lock", backup);
       return backup;
     }},
    {"a link to the user's file in the held lock file's place", false,
     [](const Rig& rig) {
       fs::remove(rig.project() / ".qor/project.lock");
       fs::create_symlink(rig.users() / "notes.txt", rig.project() / ".qor/project.lock");
       return fs::path();
     }},
    {"a FIFO in the held lock file's place", false,
     [](const Rig& rig) {
       fs::remove(rig.project() / ".qor/project.lock");
       EXPECT_EQ(::mkfifo((rig.project() / ".qor/project.lock").c_str(), 0600), 0);
       return fs::path();
     }},
};

// Two providers of their own journals change one project: while the first
// holds its install (at a hold, past taking the lock), whatever is put at the
// lock's name, the second is refused as the lock's holder's, and the first's
// install ends as it would alone.
TEST(ProviderLockCopySafety, ASecondProviderIsRefusedWhateverStandsAtAHeldLocksName) {
  for (const HeldLockCase& c : kHeldLockCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.server.ok());
    const auto before = rig.outside();
    Session first(rig);
    first.subscribe(rig);
    test_support::FifoHold hold(rig.holds() / "vpm-staging-opened");
    const std::string task = first.start_change(rig);
    ASSERT_TRUE(hold.reached(std::chrono::duration_cast<std::chrono::seconds>(kBound)));
    const std::string staging = staging_name(rig);
    ASSERT_FALSE(staging.empty());
    const std::string document = read_file(rig.project() / ".qor/project.lock");
    EXPECT_TRUE(has(document, R"("channel": "provider")")) << document;
    const fs::path other_name = c.act(rig);

    Session second(rig, "journal2/tasks.db");
    const std::string refused = second.install_answer(rig);
    // The lock's refusal text: the first's document where it can be read at
    // the name, else "another instance".
    EXPECT_TRUE(has(refused, R"("kind":"rejected","guard":"execution_failed","code":"qor.packages.execution_failed",)"
                             R"("detail":"holding the project: project mutation lock held by )" +
                                 std::string(c.names_first ? "instance provider-" : "another instance\"")))
        << refused;
    // Nothing of the first's change was swept.
    EXPECT_TRUE(fs::is_directory(rig.project() / "Packages" / staging));
    EXPECT_TRUE(fs::exists(rig.project() / ".qor/pending-mutation.json"));

    hold.release();
    const std::string done = first.completion(task);
    EXPECT_TRUE(succeeded(done)) << done;
    EXPECT_EQ(read_file(rig.project() / "Packages" / kPackage / "Runtime/Good.cs"), "class Good {}\n");
    if (!other_name.empty()) {
      EXPECT_EQ(read_file(other_name), document);
    }
    EXPECT_EQ(rig.outside(), before);
    EXPECT_EQ(fs::hard_link_count(rig.users() / "notes.txt"), 1u);
    EXPECT_EQ(second.finish(), 0);
    EXPECT_EQ(first.finish(), 0);
  }
}

}  // namespace
}  // namespace qor::e2e::provider_lock_copy_safety_test
