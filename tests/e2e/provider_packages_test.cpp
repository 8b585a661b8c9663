// The packages routes through the real wyk provider and its real VPM
// backend: a fixture Creator Companion folder under the test's
// XDG_DATA_HOME that lists one project and hides the official and curated
// listings, and the loopback HTTPS server serving one repository of two
// small packages. A remote repository is added and refreshed (kept, then
// unchanged on 304), its catalog listed, a package previewed, installed,
// listed, previewed for removal, refused on a stale digest and removed; a
// project is created from the fixture template.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>

#include <signal.h>

#include "harness.h"
#include "support/digest.h"
#include "tests/support/fifo_hold.h"
#include "tests/support/loopback_server.h"
#include "tests/support/zip_craft.h"
#include "wire_lines.h"

namespace qor::e2e::provider_packages_test {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;
using wire_lines::event_line;
const wire_lines::Frames wire{};

const std::string LISTING_URL = "https://www.qor.test/files/remote.json";

// The repository listing: com.qor.tool 1.0.0 needs com.qor.dep ^1.0.0;
// each archive is served beside it with its SHA-256.
void write_repository(const test_support::LoopbackServer& server) {
  std::string packages;
  const auto add = [&](const std::string& id, const std::string& display, const std::string& deps) {
    const std::string archive = test_support::zip_bytes(
        {{"package.json", R"({"name":")" + id + R"(","version":"1.0.0","vpmDependencies":)" + deps + "}"},
         {"Runtime/" + id + ".cs", "// " + id + "\n"}});
    write_file(server.files() / (id + "-1.0.0.zip"), archive);
    packages += (packages.empty() ? "" : ",") + ("\"" + id + R"(":{"versions":{"1.0.0":{"name":")" + id +
                                                R"(","displayName":")" + display + R"(","version":"1.0.0",)" +
                                                R"("vpmDependencies":)" + deps +
                                                R"(,"url":"https://downloads.qor.test/files/)" + id +
                                                R"(-1.0.0.zip","zipSHA256":")" + support::sha256_hex(archive) +
                                                "\"}}}");
  };
  add("com.qor.tool", "QOR Tool", R"({"com.qor.dep":"^1.0.0"})");
  add("com.qor.dep", "QOR Dependency", "{}");
  const std::string listing =
      R"({"id":"com.qor.fixture","name":"Fixture","url":")" + LISTING_URL + R"(","packages":{)" + packages + "}}";
  write_file(server.files() / "remote.json", listing);
}

class Session {
 public:
  Session(const fs::path& root, const test_support::LoopbackServer& server)
      : run_("qor_wyk_provider", {.args = {"--database", (root / "journal/tasks.db").string()},
                                  .env = {{"HOME", root.string()},
                                          {"XDG_DATA_HOME", (root / "xdg").string()},
                                          {"TMPDIR", (root / "tmp").string()},
                                          {"QOR_PROVIDER_DATA", (root / "data").string()},
                                          {"QOR_TEST_CONNECT_TO", server.connect_to()},
                                          {"QOR_TEST_CA_FILE", server.ca_file().string()},
                                          {"QOR_TEST_HOLD_FOLDER", (root / "holds").string()}}}),
        masks_(root.string()) {}

  // The response to `method`, made comparable.
  std::string ask(const std::string& id, const std::string& method, const std::string& params) {
    return masks_.masked(lines_.answer(id, request(id, method, params)));
  }

  // The accepted reply of a command; remembers its task id as `task` for
  // the lines that follow.
  std::string command(const std::string& id, const std::string& method, const std::string& params,
                      const std::string& task) {
    const std::string line = lines_.answer(id, request(id, method, params));
    tasks_[task] = masks_.name_task(line, task);
    return masks_.masked(line);
  }

  // Every event line of `task` up to its completion. A change of thousands
  // of files prints nothing while it works, and under ThreadSanitizer that
  // can take well over the harness's usual ten seconds of quiet.
  std::vector<std::string> events(const std::string& task) {
    const std::string id = tasks_[task];
    EXPECT_NE(lines_.wait_for(R"("taskId":")" + id + R"(","revision":4)", std::chrono::minutes(2)), "");
    std::vector<std::string> out;
    for (const auto& line : lines_.seen) {
      if (line.find(R"("taskId":")" + id + "\"") != std::string::npos) out.push_back(masks_.masked(line));
    }
    return out;
  }

  // The completion event of `task` ("" when it never came).
  std::string completion(const std::string& task) {
    const auto all = events(task);
    return all.empty() ? "" : all.back();
  }

  // Names a provider-made text in the lines that follow.
  void mark(const std::string& text, const std::string& name) { masks_.name(text, name); }

  int finish() {
    run_.close_stdin();
    return run_.wait();
  }
  // Ends the provider with SIGKILL, wherever it is.
  void kill() {
    ::kill(run_.pid(), SIGKILL);
    (void)run_.wait();
  }
  std::string err() { return run_.stderr_text(); }

 private:
  static std::string request(const std::string& id, const std::string& method, const std::string& params) {
    return wire.request(id, method, R"(,"params":)" + params);
  }

  ProgramRun run_;
  ResponseLines lines_{run_};
  wire_lines::LineMasks masks_;
  std::map<std::string, std::string> tasks_;  // name, provider-made task id ("" when none)
};

std::string accepted(const std::string& id, const std::string& version, const std::string& method,
                     const std::string& task) {
  return wire.ok(id, R"({"schemaVersion":")" + version + R"(","operation":")" + method + R"(","taskId":")" + task +
                         R"(","correlationId":"c-)" + id + "\"}");
}

// The four events of a package task: accepted, preparing, running, and its
// completion carrying the job's PackageOpsResult.
std::vector<std::string> task_events(const std::string& id, const std::string& task, const std::string& result) {
  std::vector<std::string> out;
  const char* kinds[] = {"task.accepted", "task.stateChanged", "task.stateChanged", "task.completed"};
  const char* states[] = {"queued", "preparing", "running", "succeeded"};
  for (int r = 1; r <= 4; ++r) {
    out.push_back(event_line(task, r, "T", "c-" + id, kinds[r - 1], states[r - 1], r == 4 ? result : "null"));
  }
  return out;
}

// The completion event alone.
std::string completed(const std::string& id, const std::string& task, const std::string& result) {
  return task_events(id, task, result).back();
}

std::string digest_of(const std::string& line) {
  static const std::regex digest(R"re("digest":"([^"]*)")re");
  std::smatch m;
  return std::regex_search(line, m, digest) ? m[1].str() : "";
}

TEST(ProviderPackages, RepositoriesPackagesAndProjectsEndToEnd) {
  TempDir dir;
  test_support::LoopbackServer server(dir.path() / "server");
  ASSERT_TRUE(server.ok());
  write_repository(server);
  server.set_etag("remote.json", "\"v1\"");
  const fs::path vcc = dir.path() / "xdg/VRChatCreatorCompanion";
  const fs::path project = dir.path() / "Projects/Avatar";
  write_file(vcc / "settings.json", R"({"userProjects":[")" + project.string() +
                                        R"("],"hideOfficialRepo":true,"hideCuratedRepo":true})");
  write_file(vcc / "Templates/Avatar/ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
  write_file(project / "ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
  write_file(project / "Packages/vpm-manifest.json", R"({"dependencies":{},"locked":{}})");
  fs::create_directories(dir.path() / "tmp");
  fs::create_directories(dir.path() / "New");
  const std::string P = R"("projectPath":"$D/Projects/Avatar")";
  const std::string project_param = R"("projectPath":")" + project.string() + "\"";

  Session s(dir.path(), server);
  EXPECT_EQ(s.ask("1", "packages.listRepos", "{}"),
            wire.ok("1", R"({"schemaVersion":"0.1","operation":"packages.listRepos","result":{"repos":[],)"
                         R"("schemaVersion":"qor.packages-repos/v0.2"}})"));

  // Adding the remote repository: its task ends with the repoReceipt.
  EXPECT_EQ(s.command("2", "packages.addRemoteRepo", R"({"url":")" + LISTING_URL + R"(","name":"Fixture"})", "T2"),
            accepted("2", "0.4", "packages.addRemoteRepo", "T2"));
  EXPECT_EQ(s.events("T2"),
            task_events("2", "T2",
                        R"({"schemaVersion":"0.4","operation":"packages.addRemoteRepo","result":{"schemaVersion":)"
                        R"("qor.packages-ops/v0.4","kind":"repoReceipt","repoType":"remote","url":")" +
                            LISTING_URL + R"(","name":"Fixture"}})"));
  EXPECT_EQ(
      s.ask("3", "packages.listRepos", "{}"),
      wire.ok("3", R"({"schemaVersion":"0.1","operation":"packages.listRepos","result":{"repos":[{"repoId":)"
                   R"("com.qor.fixture","name":"Fixture","url":")" +
                       LISTING_URL +
                       R"(","localPath":"$D/xdg/VRChatCreatorCompanion/Repos/1405be864628a50c.json","cached":false,)"
                       R"("enabled":true}],"schemaVersion":"qor.packages-repos/v0.2"}})"));

  // Refreshing: adding kept no listing, so the first refresh fetches and
  // keeps it with its etag; the second is answered 304.
  s.command("4", "packages.refreshRepo", R"({"repoId":"com.qor.fixture"})", "T4");
  const std::string refreshed =
      R"({"schemaVersion":"0.6","operation":"packages.refreshRepo","result":{"schemaVersion":"qor.packages-ops/v0.6",)"
      R"("kind":"refreshed","repoId":"com.qor.fixture","cacheUpdated":)";
  EXPECT_EQ(s.completion("T4"), completed("4", "T4", refreshed + "true}}"));
  s.command("5", "packages.refreshRepo", R"({"repoId":"com.qor.fixture"})", "T5");
  EXPECT_EQ(s.completion("T5"), completed("5", "T5", refreshed + "false}}"));

  EXPECT_EQ(s.ask("6", "packages.repoCatalog", R"({"repoId":null,"packageIds":null})"),
            wire.ok("6", R"({"schemaVersion":"0.1","operation":"packages.repoCatalog","result":{"repos":[{"repoId":)"
                         R"("com.qor.fixture","name":"Fixture","cached":true,"packages":[)"
                         R"({"packageId":"com.qor.tool","displayName":"QOR Tool","description":null,)"
                         R"("latestVersion":"1.0.0","versionCount":1},)"
                         R"({"packageId":"com.qor.dep","displayName":"QOR Dependency","description":null,)"
                         R"("latestVersion":"1.0.0","versionCount":1}]}],"cacheSourced":false,)"
                         R"("schemaVersion":"qor.packages-repo-catalog/v0.1"}})"));

  // Install: the preview's nine keys, then the apply with its digest.
  const std::string tool = R"([{"packageId":"com.qor.tool","version":null}])";
  const std::string install_digest =
      digest_of(s.ask("7", "packages.previewInstall", "{" + project_param + R"(,"packages":)" + tool + "}"));
  s.mark(install_digest, "INSTALL-DIGEST");
  EXPECT_EQ(s.ask("8", "packages.previewInstall", "{" + project_param + R"(,"packages":)" + tool + "}"),
            wire.ok("8", R"({"schemaVersion":"0.2","operation":"packages.previewInstall","result":{"items":[)"
                         R"({"kind":"install","packageId":"com.qor.dep","version":"1.0.0","reason":null},)"
                         R"({"kind":"install","packageId":"com.qor.tool","version":"1.0.0","reason":null}],)"
                         R"("conflicts":[],"removeLegacyFiles":[],"removeLegacyFolders":[],"destructive":false,)"
                         R"("digest":"INSTALL-DIGEST","schemaVersion":"qor.packages-ops/v0.2","kind":"plan",)" +
                             P + "}}"));
  s.command("9", "packages.applyInstall",
            "{" + project_param + R"(,"packages":)" + tool + R"(,"confirmedDigest":")" + install_digest + "\"}", "T9");
  const std::string both_installed =
      R"([{"kind":"install","packageId":"com.qor.dep","version":"1.0.0","reason":null},)"
      R"({"kind":"install","packageId":"com.qor.tool","version":"1.0.0","reason":null}])";
  EXPECT_EQ(s.completion("T9"),
            completed("9", "T9",
                      R"({"schemaVersion":"0.2","operation":"packages.applyInstall","result":{"schemaVersion":)"
                      R"("qor.packages-ops/v0.2","kind":"receipt",)" +
                          P + R"(,"confirmedDigest":"INSTALL-DIGEST","requestedPackages":)" + tool +
                          R"(,"appliedItems":)" + both_installed + "}}"));
  EXPECT_TRUE(fs::exists(project / "Packages/com.qor.tool/Runtime/com.qor.tool.cs"));

  EXPECT_EQ(s.ask("10", "packages.listInstalled", "{" + project_param + "}"),
            wire.ok("10", R"({"schemaVersion":"0.1","operation":"packages.listInstalled","result":{"packages":[)"
                          R"({"packageId":"com.qor.dep","version":"1.0.0","dependencies":[],"latestVersion":"1.0.0",)"
                          R"("updateAvailable":false},)"
                          R"({"packageId":"com.qor.tool","version":"1.0.0","dependencies":["com.qor.dep"],)"
                          R"("latestVersion":"1.0.0","updateAvailable":false}],"cacheSourced":false,)" +
                              P + R"(,"schemaVersion":"qor.packages-installed/v0.2"}})"));

  // Removal: a stale digest is refused inside the task, the right one removes.
  // The dependency nothing else needs goes with the package.
  const std::string tool_id = R"(["com.qor.tool"])";
  const std::string both_removed =
      R"([{"kind":"remove","packageId":"com.qor.dep","version":null,"reason":"Unused"},)"
      R"({"kind":"remove","packageId":"com.qor.tool","version":null,"reason":"Requested"}])";
  const std::string remove_digest =
      digest_of(s.ask("11", "packages.previewRemove", "{" + project_param + R"(,"packageIds":)" + tool_id + "}"));
  s.mark(remove_digest, "REMOVE-DIGEST");
  EXPECT_EQ(
      s.ask("12", "packages.previewRemove", "{" + project_param + R"(,"packageIds":)" + tool_id + "}"),
      wire.ok("12", R"({"schemaVersion":"0.1","operation":"packages.previewRemove","result":{"items":)" + both_removed +
                        R"(,"conflicts":[],"removeLegacyFiles":[],"removeLegacyFolders":[],"destructive":false,)"
                        R"("digest":"REMOVE-DIGEST","schemaVersion":"qor.packages-ops/v0.1","kind":"plan",)" +
                        P + "}}"));
  EXPECT_EQ(s.command("13", "packages.applyRemove",
                      "{" + project_param + R"(,"packageIds":)" + tool_id + R"(,"confirmedDigest":")" + install_digest +
                          "\"}",
                      "T13"),
            accepted("13", "0.1", "packages.applyRemove", "T13"));
  const std::string remove_head =
      R"({"schemaVersion":"0.1","operation":"packages.applyRemove","result":{"schemaVersion":"qor.packages-ops/v0.1",)";
  EXPECT_EQ(s.completion("T13"),
            completed("13", "T13",
                      remove_head + R"("kind":"rejected","guard":"preview_drift","code":"qor.packages.preview_drift",)"
                                    R"("detail":"confirmed digest INSTALL-DIGEST does not match the re-computed )"
                                    R"(preview digest REMOVE-DIGEST"}})"));
  EXPECT_TRUE(fs::exists(project / "Packages/com.qor.tool"));
  s.command("14", "packages.applyRemove",
            "{" + project_param + R"(,"packageIds":)" + tool_id + R"(,"confirmedDigest":")" + remove_digest + "\"}",
            "T14");
  EXPECT_EQ(s.completion("T14"),
            completed("14", "T14",
                      remove_head + R"("kind":"receipt",)" + P +
                          R"(,"confirmedDigest":"REMOVE-DIGEST","requestedPackageIds":)" + tool_id +
                          R"(,"removedItems":)" + both_removed + "}}"));
  EXPECT_FALSE(fs::exists(project / "Packages/com.qor.tool"));
  EXPECT_FALSE(fs::exists(project / "Packages/com.qor.dep"));

  // Templates and a project made from the default one.
  EXPECT_EQ(s.ask("15", "packages.listTemplates", "{}"),
            wire.ok("15", R"({"schemaVersion":"0.1","operation":"packages.listTemplates","result":{"schemaVersion":)"
                          R"("qor.packages-templates/v0.1","templates":[{"id":"Avatar","name":"Avatar"}]}})"));
  EXPECT_EQ(s.command("16", "packages.createProject",
                      R"({"parent":")" + (dir.path() / "New").string() + R"(","name":"Made","template":null})", "T16"),
            accepted("16", "0.5", "packages.createProject", "T16"));
  EXPECT_EQ(s.completion("T16"),
            completed("16", "T16",
                      R"({"schemaVersion":"0.5","operation":"packages.createProject","result":{"schemaVersion":)"
                      R"("qor.packages-ops/v0.5","kind":"created","projectId":"proj-Made","projectPath":"$D/New/Made"}})"));
  EXPECT_TRUE(fs::exists(dir.path() / "New/Made/ProjectSettings/ProjectVersion.txt"));
  EXPECT_EQ(s.finish(), 0) << s.err();
}

// The user's own local package, registered and installed, then edited in
// the project: a preview of the same package and version lists nothing, and
// the edit stays. Once the package's folder changes, the preview lists the
// install, and the apply puts the new content there and keeps the user's
// edited copy below the project's .qor/kept-packages/, naming it in the
// receipt.
TEST(ProviderPackages, AnEditOfTheUsersOwnPackageIsNeverDiscarded) {
  TempDir dir;
  test_support::LoopbackServer server(dir.path() / "server");
  ASSERT_TRUE(server.ok());
  const fs::path vcc = dir.path() / "xdg/VRChatCreatorCompanion";
  const fs::path project = dir.path() / "Projects/Avatar";
  const fs::path widget = dir.path() / "mine/widget";
  write_file(vcc / "settings.json", R"({"userProjects":[")" + project.string() +
                                        R"("],"hideOfficialRepo":true,"hideCuratedRepo":true})");
  write_file(project / "ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
  write_file(project / "Packages/vpm-manifest.json", R"({"dependencies":{},"locked":{}})");
  write_file(widget / "package.json", R"({"name":"com.user.widget","version":"1.0.0"})");
  write_file(widget / "Runtime/w.cs", "// 1\n");
  fs::create_directories(dir.path() / "tmp");
  const std::string P = R"("projectPath":"$D/Projects/Avatar")";
  const std::string project_param = R"("projectPath":")" + project.string() + "\"";
  const std::string request = R"([{"packageId":"com.user.widget","version":"1.0.0"}])";
  const std::string install_item = R"([{"kind":"install","packageId":"com.user.widget","version":"1.0.0","reason":null}])";

  Session s(dir.path(), server);
  s.command("1", "packages.registerLocalPackage", R"({"packageRoot":")" + widget.string() + "\"}", "T1");
  EXPECT_NE(s.completion("T1").find(R"("kind":"registered")"), std::string::npos) << s.completion("T1");
  int n = 1;
  // Previews, and applies when the preview lists anything: the preview's
  // items and the apply's receipt.
  const auto install = [&](std::string& receipt) {
    const std::string id = std::to_string(++n);
    const std::string preview = s.ask(id, "packages.previewInstall", "{" + project_param + R"(,"packages":)" + request + "}");
    const std::size_t at = preview.find(R"("items":)");
    const std::string items = at == std::string::npos ? preview : preview.substr(at + 8, preview.find(R"(,"conflicts")") - at - 8);
    receipt.clear();
    if (items == "[]") return items;
    const std::string task = "T" + id + "a";
    s.command(id + "a", "packages.applyInstall",
              "{" + project_param + R"(,"packages":)" + request + R"(,"confirmedDigest":")" + digest_of(preview) + "\"}",
              task);
    receipt = s.completion(task);
    return items;
  };
  std::string receipt;
  EXPECT_EQ(install(receipt), install_item);
  EXPECT_NE(receipt.find(R"("appliedItems":)" + install_item + "}}"), std::string::npos) << receipt;
  const fs::path copy = project / "Packages/com.user.widget";
  ASSERT_EQ(test_support::read_file(copy / "Runtime/w.cs"), "// 1\n");

  write_file(copy / "Runtime/w.cs", "// mine\n");
  EXPECT_EQ(install(receipt), "[]");
  EXPECT_EQ(test_support::read_file(copy / "Runtime/w.cs"), "// mine\n");

  write_file(widget / "Runtime/w.cs", "// 2\n");
  EXPECT_EQ(install(receipt), install_item);
  EXPECT_EQ(test_support::read_file(copy / "Runtime/w.cs"), "// 2\n");
  static const std::regex kept_re(
      R"re(,"appliedItems":\[[^\]]*\],"keptCopies":\[\{"packageId":"com.user.widget","folder":"\$D/Projects/Avatar/(\.qor/kept-packages/copy-[A-Za-z0-9]{6}/com.user.widget)"\}\]\}\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(receipt, m, kept_re)) << receipt;
  EXPECT_EQ(test_support::read_file(project / m[1].str() / "Runtime/w.cs"), "// mine\n");
  EXPECT_EQ(s.finish(), 0) << s.err();
}

// Every entry below `folder` (links not followed) with what it is: a
// file's bytes, a link's target, a folder.
std::map<std::string, std::string> entries_below(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(folder).generic_string();
    if (it->is_symlink()) {
      out[name] = "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[name] = "folder";
    } else {
      out[name] = "file " + test_support::read_file(it->path());
    }
  }
  return out;
}

// The user's own package, registered and installed in project Avatar, for
// the tests below: previews and applies it through the provider.
struct WidgetRig {
  WidgetRig() {
    write_file(vcc / "settings.json", R"({"userProjects":[")" + project.string() +
                                          R"("],"hideOfficialRepo":true,"hideCuratedRepo":true})");
    write_file(project / "ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
    write_file(project / "Packages/vpm-manifest.json", R"({"dependencies":{},"locked":{}})");
    fs::create_directories(project / "Assets/Shared");
    write_file(widget / "package.json", R"({"name":"com.user.widget","version":"1.0.0"})");
    write_file(widget / "Runtime/w.cs", "// 1\n");
    fs::create_directories(dir.path() / "tmp");
    fs::create_directories(dir.path() / "holds");
  }
  void start() {
    s.emplace(dir.path(), server);
    const std::string id = std::to_string(++n);
    s->command("r" + id, "packages.registerLocalPackage", R"({"packageRoot":")" + widget.string() + "\"}", "R" + id);
    EXPECT_NE(s->completion("R" + id).find(R"("kind":"registered")"), std::string::npos);
  }
  // The preview's items; when they list anything, the apply is started (and
  // its task answered in `task`).
  std::string preview_and_apply(std::string& task) {
    const std::string id = std::to_string(++n);
    const std::string preview =
        s->ask(id, "packages.previewInstall", "{" + project_param + R"(,"packages":)" + request + "}");
    const std::size_t at = preview.find(R"("items":)");
    const std::string items =
        at == std::string::npos ? preview : preview.substr(at + 8, preview.find(R"(,"conflicts")") - at - 8);
    task.clear();
    if (items == "[]") return items;
    task = "T" + id;
    s->command(id + "a", "packages.applyInstall",
               "{" + project_param + R"(,"packages":)" + request + R"(,"confirmedDigest":")" + digest_of(preview) + "\"}",
               task);
    return items;
  }
  // The same, waiting for the receipt (in `receipt`).
  std::string install(std::string& receipt) {
    std::string task;
    const std::string items = preview_and_apply(task);
    receipt = task.empty() ? "" : s->completion(task);
    return items;
  }
  // The kept folders a receipt names.
  std::vector<fs::path> kept(const std::string& receipt) const {
    static const std::regex kept_re(
        R"re(\{"packageId":"com.user.widget","folder":"\$D/Projects/Avatar/(\.qor/kept-packages/copy-[A-Za-z0-9]{6}/com.user.widget)"\})re");
    std::vector<fs::path> out;
    for (auto it = std::sregex_iterator(receipt.begin(), receipt.end(), kept_re); it != std::sregex_iterator(); ++it)
      out.push_back(project / (*it)[1].str());
    return out;
  }

  TempDir dir;
  test_support::LoopbackServer server{dir.path() / "server"};
  const fs::path vcc = dir.path() / "xdg/VRChatCreatorCompanion";
  const fs::path project = dir.path() / "Projects/Avatar";
  const fs::path widget = dir.path() / "mine/widget";
  const fs::path copy = project / "Packages/com.user.widget";
  const std::string project_param = R"("projectPath":")" + project.string() + "\"";
  const std::string request = R"([{"packageId":"com.user.widget","version":"1.0.0"}])";
  const std::string install_item =
      R"([{"kind":"install","packageId":"com.user.widget","version":"1.0.0","reason":null}])";
  std::optional<Session> s;
  int n = 0;
};

// A link the user added to the installed copy and a rewrite of the
// registered folder with its own bytes: the preview lists nothing, the
// copy keeps the link. Once the registered folder gains a file, the new
// build is installed and the user's copy, link included, is kept and named
// in the receipt.
TEST(ProviderPackages, ALinkTheUserAddedIsKeptAndARewriteInstallsNothing) {
  WidgetRig rig;
  ASSERT_TRUE(rig.server.ok());
  rig.start();
  std::string receipt;
  ASSERT_EQ(rig.install(receipt), rig.install_item);
  ASSERT_TRUE(fs::exists(rig.copy / "Runtime/w.cs"));
  fs::create_directory_symlink("../../../Assets/Shared", rig.copy / "Runtime/Shared");
  const auto users = entries_below(rig.copy);

  write_file(rig.widget / "Runtime/w.cs", "// 1\n");
  write_file(rig.widget / "package.json", R"({"name":"com.user.widget","version":"1.0.0"})");
  EXPECT_EQ(rig.install(receipt), "[]");
  EXPECT_EQ(entries_below(rig.copy), users);

  write_file(rig.widget / "Runtime/more.cs", "// more\n");
  EXPECT_EQ(rig.install(receipt), rig.install_item);
  EXPECT_EQ(test_support::read_file(rig.copy / "Runtime/more.cs"), "// more\n");
  const auto kept = rig.kept(receipt);
  ASSERT_EQ(kept.size(), 1u) << receipt;
  EXPECT_EQ(entries_below(kept[0]), users);
  EXPECT_EQ(rig.s->finish(), 0) << rig.s->err();
}

// An apply killed right after the exchange that put the new build in
// place, the user's edited copy then in its slot: after a restart the next
// answer on the project (an apply with nothing to install) names the kept
// copy, and the one after names nothing more.
TEST(ProviderPackages, AKillAfterTheExchangeLeavesTheEditNamedByTheNextAnswer) {
  WidgetRig rig;
  ASSERT_TRUE(rig.server.ok());
  for (int i = 0; i < 2000; ++i) write_file(rig.widget / "Runtime/Many" / ("f" + std::to_string(i) + ".cs"), "// f\n");
  rig.start();
  std::string receipt;
  ASSERT_EQ(rig.install(receipt), rig.install_item);
  write_file(rig.copy / "Runtime/w.cs", "// mine\n");
  const auto users = entries_below(rig.copy);
  write_file(rig.widget / "Runtime/more.cs", "// more\n");
  {
    test_support::FifoHold hold(rig.dir.path() / "holds/vpm-package-replaced");
    std::string task;
    ASSERT_EQ(rig.preview_and_apply(task), rig.install_item);
    ASSERT_TRUE(hold.reached());
    rig.s->kill();
  }
  EXPECT_EQ(test_support::read_file(rig.copy / "Runtime/more.cs"), "// more\n");
  rig.s.reset();
  rig.start();
  // Nothing to install; the apply of the empty plan names the copy.
  std::string task;
  const std::string preview = rig.s->ask("p", "packages.previewInstall",
                                         "{" + rig.project_param + R"(,"packages":)" + rig.request + "}");
  ASSERT_NE(preview.find(R"("items":[])"), std::string::npos) << preview;
  rig.s->command("a", "packages.applyInstall",
                 "{" + rig.project_param + R"(,"packages":)" + rig.request + R"(,"confirmedDigest":")" +
                     digest_of(preview) + "\"}",
                 "TA");
  receipt = rig.s->completion("TA");
  const auto kept = rig.kept(receipt);
  ASSERT_EQ(kept.size(), 1u) << receipt;
  EXPECT_EQ(entries_below(kept[0]), users);
  rig.s->command("b", "packages.applyInstall",
                 "{" + rig.project_param + R"(,"packages":)" + rig.request + R"(,"confirmedDigest":")" +
                     digest_of(preview) + "\"}",
                 "TB");
  receipt = rig.s->completion("TB");
  EXPECT_NE(receipt.find(R"("kind":"receipt")"), std::string::npos) << receipt;
  EXPECT_EQ(receipt.find("keptCopies"), std::string::npos) << receipt;
  EXPECT_EQ(rig.s->finish(), 0) << rig.s->err();
}

}  // namespace
}  // namespace qor::e2e::provider_packages_test
