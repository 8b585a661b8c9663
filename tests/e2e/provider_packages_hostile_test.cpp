// The packages routes through the real wyk provider against hostile
// repositories on the loopback HTTPS server: archives that inflate far past
// what they declare or past any sensible size, a listing larger than any
// repository's, and a repository that never answers. The provider runs with
// a file-size limit of a few MiB, so an unbounded write would end it.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "harness.h"
#include "support/digest.h"
#include "tests/support/loopback_server.h"
#include "tests/support/tree_contents.h"
#include "tests/support/zip_craft.h"
#include "wire_lines.h"

namespace qor::e2e::provider_packages_hostile_test {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;
const wire_lines::Frames wire{};
using Clock = std::chrono::steady_clock;

constexpr rlim_t kFileSizeLimit = rlim_t{8} << 20;

// A listing of packages at 1.0.0, each with its archive (file name and
// bytes) served from the download host with its SHA-256.
struct Listed {
  std::string id;
  std::string file;
  std::string archive;
};
std::string listing(const std::string& repo_id, const std::string& url, const std::vector<Listed>& packages) {
  std::string body;
  for (const Listed& p : packages) {
    body += (body.empty() ? "\"" : ",\"") + p.id + R"(":{"versions":{"1.0.0":{"name":")" + p.id +
            R"(","version":"1.0.0","url":"https://downloads.qor.test/files/)" + p.file + R"(","zipSHA256":")" +
            support::sha256_hex(p.archive) + "\"}}}";
  }
  return R"({"id":")" + repo_id + R"(","name":")" + repo_id + R"(","url":")" + url + R"(","packages":{)" + body + "}}";
}

std::string digest_of(const std::string& line) {
  static const std::regex digest(R"re("digest":"([^"]*)")re");
  std::smatch m;
  return std::regex_search(line, m, digest) ? m[1].str() : "";
}

// The peak resident set of `pid` in KiB (VmHWM), 0 when unknown.
long peak_resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

// The largest file below `root` in bytes.
std::uintmax_t largest_file(const fs::path& root) {
  std::uintmax_t most = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
    if (e.is_regular_file(ec)) most = std::max(most, e.file_size(ec));
  }
  return most;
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
                                          {"QOR_TEST_CA_FILE", server.ca_file().string()}}}) {
    const rlimit limit{kFileSizeLimit, kFileSizeLimit};
    EXPECT_EQ(::prlimit(run_.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
  }

  std::string ask(const std::string& id, const std::string& method, const std::string& params) {
    return lines_.answer(id, wire.request(id, method, params.empty() ? "" : R"(,"params":)" + params));
  }

  // The completion line of the task a command starts.
  std::string run_task(const std::string& id, const std::string& method, const std::string& params) {
    static const std::regex task(R"re("taskId":"([^"]*)")re");
    const std::string accepted = ask(id, method, params);
    std::smatch m;
    if (!std::regex_search(accepted, m, task)) return "not accepted: " + accepted;
    // A task may be quiet for longer than one read waits (the oversized
    // listing streams 64 MiB first).
    for (int tries = 0; tries < 12; ++tries) {
      std::string done = lines_.wait_for(R"("taskId":")" + m[1].str() + R"(","revision":4)");
      if (!done.empty()) return done;
    }
    return "";
  }

  pid_t pid() const { return run_.pid(); }
  int finish() {
    run_.close_stdin();
    return run_.wait();
  }
  std::string err() { return run_.stderr_text(); }

 private:
  ProgramRun run_;
  ResponseLines lines_{run_};
};

TEST(ProviderPackagesHostile, BombsOversizedListingsAndSilentRepositories) {
  TempDir dir;
  test_support::LoopbackServer server(dir.path() / "server");
  ASSERT_TRUE(server.ok());
  // An entry that declares 8 bytes and inflates to 64 MiB; one that
  // declares its 65 MiB honestly from an archive of a few KiB.
  const std::string liar = test_support::craft_zip(
      {{.name = "package.json", .data = R"({"name":"com.qor.liar","version":"1.0.0"})"},
       {.name = "big.bin", .data = std::string(std::size_t{64} << 20, '\0'), .declared_size = 8}});
  const std::string honest = test_support::zip_bytes(
      {{"package.json", R"({"name":"com.qor.honest","version":"1.0.0"})"}, {"big.bin", std::string(std::size_t{65} << 20, '\0')}});
  write_file(server.files() / "liar.zip", liar);
  write_file(server.files() / "honest.zip", honest);
  const std::string bombs_url = "https://www.qor.test/files/bombs.json";
  const std::string bombs = listing("com.qor.bombs", bombs_url,
                                    {{"com.qor.liar", "liar.zip", liar}, {"com.qor.honest", "honest.zip", honest}});
  write_file(server.files() / "bombs.json", bombs);
  const std::string quiet_url = "https://www.qor.test/files/quiet.json";
  write_file(server.files() / "quiet.json",
             R"({"id":"com.qor.quiet","name":"Quiet","url":")" + quiet_url + R"(","packages":{}})");

  const fs::path vcc = dir.path() / "xdg/VRChatCreatorCompanion";
  const fs::path project = dir.path() / "Projects/Avatar";
  write_file(vcc / "settings.json", R"({"userProjects":[")" + project.string() +
                                        R"("],"hideOfficialRepo":true,"hideCuratedRepo":true})");
  write_file(project / "ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
  write_file(project / "Packages/vpm-manifest.json", R"({"dependencies":{},"locked":{}})");
  fs::create_directories(dir.path() / "tmp");
  const std::string project_param = R"("projectPath":")" + project.string() + "\"";

  Session s(dir.path(), server);
  for (const auto& [id, url] : {std::pair{"1", bombs_url}, std::pair{"2", quiet_url}}) {
    EXPECT_NE(s.run_task(id, "packages.addRemoteRepo", R"({"url":")" + url + R"(","name":"R"})").find(R"("kind":"repoReceipt")"),
              std::string::npos);
  }
  for (const auto& [id, repo] : {std::pair{"3", "com.qor.bombs"}, std::pair{"4", "com.qor.quiet"}}) {
    EXPECT_NE(s.run_task(id, "packages.refreshRepo", std::string(R"({"repoId":")") + repo + "\"}").find(R"("cacheUpdated":true)"),
              std::string::npos);
  }

  // Both archives are refused as failed applies; nothing is installed and
  // nothing of them is left in the project.
  int n = 10;
  for (const char* id : {"com.qor.liar", "com.qor.honest"}) {
    const std::string packages = std::string(R"([{"packageId":")") + id + R"(","version":null}])";
    const std::string digest =
        digest_of(s.ask(std::to_string(n++), "packages.previewInstall", "{" + project_param + R"(,"packages":)" + packages + "}"));
    ASSERT_FALSE(digest.empty()) << id;
    const std::string done = s.run_task(std::to_string(n++), "packages.applyInstall",
                                        "{" + project_param + R"(,"packages":)" + packages + R"(,"confirmedDigest":")" +
                                            digest + "\"}");
    EXPECT_NE(done.find(R"("kind":"rejected","guard":"execution_failed","code":"qor.packages.execution_failed",)"
                        R"("detail":"port code qor.vpm.apply_failed: errors.vpm.applyFailed")"),
              std::string::npos)
        << id << ": " << done;
    EXPECT_FALSE(fs::exists(project / "Packages" / id)) << id;
  }
  EXPECT_LT(largest_file(dir.path() / "Projects"), std::uintmax_t{1} << 20);
  for (const auto& e : fs::directory_iterator(project / "Packages")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".qor-")) << e.path();
  }

  // A listing past the limit is a failed fetch, read no further than the
  // limit: the provider's peak memory stays far below the body's size.
  // 1.5 GiB of a sparse file: nothing on disk, all of it on the wire.
  std::ofstream(server.files() / "huge.bin").close();
  fs::resize_file(server.files() / "huge.bin", std::uintmax_t{3} << 29);
  server.set_script({"www.qor.test\t/files/huge.json\tbody-file=huge.bin"});
  const std::string huge = s.run_task("20", "packages.addRemoteRepo", R"({"url":"https://www.qor.test/files/huge.json","name":"H"})");
  EXPECT_NE(huge.find(R"("detail":"port code qor.vpm.repo_fetch_failed: errors.vpm.repoFetchFailed")"), std::string::npos)
      << huge;
  EXPECT_LT(peak_resident_kib(s.pid()), 1024L * 1024) << "KiB at the peak";

  // A repository that never answers: the listing comes from the cache
  // within the refresh bound (5 s; the refresh used to wait 30 s), and the
  // next request is answered at once.
  // What a killed apply leaves: its marker and a staging folder. Opening
  // the project sweeps the folder; the listing tells the marker.
  write_file(project / ".qor/pending-mutation.json",
             R"({"markerVersion":1,"mutationKind":"package_change","holder":{"channel":"provider",)"
             R"("profile":"default","pid":1,"instanceId":"gone","acquiredAt":"x"}})");
  write_file(project / "Packages/.qor-staging-AbC123/package.json", "{}");
  server.set_script({"www.qor.test\t/files/quiet.json\tsilent"});
  const auto asked = Clock::now();
  const std::string listed = s.ask("21", "packages.listInstalled", "{" + project_param + "}");
  const auto listing_took = Clock::now() - asked;
  EXPECT_NE(listed.find(R"("packages":[],"cacheSourced":true,)"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("mutationStatus":"leftover")"), std::string::npos) << listed;
  EXPECT_FALSE(fs::exists(project / "Packages/.qor-staging-AbC123"));
  EXPECT_LT(listing_took, std::chrono::seconds(15));
  const auto next = Clock::now();
  EXPECT_NE(s.ask("22", "task.list", "").find(R"("ok":true)"), std::string::npos);
  EXPECT_LT(Clock::now() - next, std::chrono::seconds(3));

  EXPECT_EQ(s.finish(), 0) << s.err();
}


// Links another program planted in a package project: at ".qor" (where the
// project's lock and its pending-change marker go) and at "Packages". The
// folders they point at stay byte for byte as they were; the change is
// refused, and the provider goes on answering.
TEST(ProviderPackagesHostile, LinksInAPackageProjectLeaveTheirTargetsAlone) {
  TempDir dir;
  test_support::LoopbackServer server(dir.path() / "server");
  ASSERT_TRUE(server.ok());
  const std::string good = test_support::zip_bytes({{"package.json", R"({"name":"com.qor.good","version":"1.0.0"})"}});
  write_file(server.files() / "good.zip", good);
  const std::string repo_url = "https://www.qor.test/files/good.json";
  write_file(server.files() / "good.json", listing("com.qor.goods", repo_url, {{"com.qor.good", "good.zip", good}}));
  const fs::path project = dir.path() / "Projects/Avatar";
  write_file(dir.path() / "xdg/VRChatCreatorCompanion/settings.json",
             R"({"userProjects":[")" + project.string() + R"("],"hideOfficialRepo":true,"hideCuratedRepo":true})");
  write_file(project / "ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
  write_file(project / "Packages/vpm-manifest.json", R"({"dependencies":{},"locked":{}})");
  fs::create_directories(dir.path() / "tmp");
  const fs::path outside = dir.path() / "outside";
  write_file(outside / "keep.txt", "the user's own file\n");
  write_file(outside / "vpm-manifest.json", R"({"dependencies":{},"locked":{}})");
  const auto before = test_support::tree_contents(outside);
  const std::string project_param = R"("projectPath":")" + project.string() + "\"";
  const std::string packages = R"([{"packageId":"com.qor.good","version":null}])";

  Session s(dir.path(), server);
  ASSERT_NE(s.run_task("1", "packages.addRemoteRepo", R"({"url":")" + repo_url + R"(","name":"G"})").find(R"("kind":"repoReceipt")"),
            std::string::npos);
  struct Case {
    const char* link;  // below the project, pointing at the outside folder
  };
  int n = 10;
  for (const Case& c : {Case{".qor"}, Case{"Packages"}}) {
    SCOPED_TRACE(c.link);
    const fs::path at = project / c.link;
    const fs::path aside = dir.path() / "aside";
    if (fs::exists(fs::symlink_status(at))) fs::rename(at, aside);
    fs::create_directory_symlink(outside, at);
    const std::string digest =
        digest_of(s.ask(std::to_string(n++), "packages.previewInstall", "{" + project_param + R"(,"packages":)" + packages + "}"));
    if (!digest.empty()) {
      const std::string done = s.run_task(std::to_string(n++), "packages.applyInstall",
                                          "{" + project_param + R"(,"packages":)" + packages +
                                              R"(,"confirmedDigest":")" + digest + "\"}");
      EXPECT_NE(done.find(R"("kind":"rejected")"), std::string::npos) << done;
    }
    EXPECT_EQ(test_support::tree_contents(outside), before);
    EXPECT_NE(s.ask(std::to_string(n++), "task.list", "").find(R"("ok":true)"), std::string::npos);
    fs::remove(at);
    if (fs::exists(fs::symlink_status(aside))) fs::rename(aside, at);
  }
  EXPECT_EQ(s.finish(), 0) << s.err();
}

}  // namespace
}  // namespace qor::e2e::provider_packages_hostile_test
