// The distribution program against a loopback HTTPS server with a test CA:
// `check` finds the newer release on the feed, `stage` fetches only the
// changed wyk file by its range, and a "cancel" line on standard input ends
// a stalled staging with "cancelled".
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "harness.h"
#include "platform/child_process.h"
#include "support/digest.h"
#include "tests/support/loopback_server.h"

namespace qor::e2e::distribution_network_test {
namespace {

namespace fs = std::filesystem;
using test_support::LoopbackServer;

constexpr std::string_view kSeed = "5152535455565758595a5b5c5d5e5f606162636465666768696a6b6c6d6e6f70";

std::string read_text(const fs::path& p) {
  return test_support::read_file(p);
}

void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string last_line(const std::string& out) {
  std::string s = out;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1);
}

class DistributionNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    const fs::path src = dir_.path() / "src";
    for (auto [rel, text] : {std::pair{"dist/electron/main.js", "main"}, {"dist/electron/preload.js", "preload"},
                             {"dist/renderer/index.html", "<html></html>"},
                             {"provider/qor-orchestrator-provider.exe", "orchestrator"},
                             {"bootstrap/app.asar", "bootstrap archive"}}) {
      write_text(src / "host" / rel, text);
    }
    for (int v = 1; v <= 3; ++v) {
      write_text(src / fmt::format("wyk{}", v) / "ui/wyk-entry.js", fmt::format("entry version {}", v));
      write_text(src / fmt::format("wyk{}", v) / "ui/style.css", "body{}");
      write_text(src / fmt::format("wyk{}", v) / "provider/qor-wyk-provider.exe", "wyk provider");
    }
    write_text(src / "runtime/electron.exe", "#!/bin/sh\nexit 0\n");
    // Incompressible, so the archive is about 10 KB and a cut at 8000 bytes
    // falls inside it.
    std::string noise;
    std::uint32_t x = 12345;
    for (int i = 0; i < 10000; ++i) {
      x = x * 1103515245u + 12345u;
      noise.push_back(static_cast<char>(x >> 24));
    }
    write_text(src / "runtime/LICENSE", noise);
    write_text(src / "runtime/LICENSES.chromium.html", "<html>licences</html>");
    write_text(src / "runtime/resources/default_app.asar", "default app");
    make_release("rel1", "wyk1", "1.0.0", "https://downloads.qor.test/r1");
    make_release("rel2", "wyk2", "1.1.0", "https://downloads.qor.test/r2");
    make_release("rel3", "wyk3", "1.2.0", "https://downloads.qor.test/silent/r3");
    make_release("rel4", "wyk1", "1.0.0", "https://downloads.qor.test/cut/8000/r4");
    make_release("rel5", "wyk1", "1.0.0", "https://downloads.qor.test/norange/r4");
    fs::create_directories(server_.files() / "r4");
    fs::copy_file(dir_.path() / "rel4/runtime.zip", server_.files() / "r4/runtime.zip");
    fs::remove(dir_.path() / "rel4/runtime.zip");
    fs::remove(dir_.path() / "rel5/runtime.zip");
    fs::create_directories(server_.files() / "r2");
    fs::copy_file(dir_.path() / "rel2/wyk.bin", server_.files() / "r2/wyk.bin");
  }

  void make_release(const std::string& out, const std::string& wyk, const std::string& wyk_version,
                    const std::string& base) {
    const fs::path src = dir_.path() / "src";
    const auto o = run_program("qor-release-tool",
                               {.args = {"release", "--seed", std::string(kSeed), "--host", (src / "host").string(),
                                         "--wyk", (src / wyk).string(), "--runtime", (src / "runtime").string(),
                                         "--output", (dir_.path() / out).string(), "--version", "1.0.0",
                                         "--wyk-version", wyk_version, "--source-base", base}});
    ASSERT_EQ(o.status, 0) << o.err;
  }

  RunOptions options(std::vector<std::string> args) const {
    args.insert(args.begin() + 1, {"--root", root().string()});
    RunOptions o{.args = std::move(args)};
    o.env = {{"QOR_TEST_CONNECT_TO", server_.connect_to()}, {"QOR_TEST_CA_FILE", server_.ca_file().string()}};
    return o;
  }
  Outcome run(std::vector<std::string> args) { return run_program("qor_distribution", options(std::move(args))); }

  fs::path root() const { return dir_.path() / "root"; }

  TempDir dir_;
  LoopbackServer server_{dir_.path() / "server"};
};

TEST_F(DistributionNetwork, CheckThenStageFetchesOnlyTheChangedFile) {
  auto o = run({"install", "--headless", "--input", (dir_.path() / "rel1").string()});
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(server_.log(), "");  // the offline install asked nothing

  const std::string envelope = read_text(dir_.path() / "rel2/qor-release.json");
  const std::string id = support::sha256_hex(envelope);
  write_text(server_.files() / "qor/releases/latest/qor-release.json", envelope);
  o = run({"check"});
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, fmt::format(R"({{"schemaVersion":"0.1","kind":"result","value":{{"wykVersion":"1.1.0",)"
                               R"("hostVersion":"1.0.0","compatible":true,"newer":true,"downloadBytes":15,)"
                               R"("manifestId":"{}","releaseUrl":"https://www.qor.test/qor/releases/v1.0.0/"}}}})"
                               "\n",
                               id));
  EXPECT_EQ(read_text(root() / "manifests" / (id + ".json")), envelope);

  server_.clear_log();
  o = run({"stage", "--manifest", id});
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(last_line(o.out), R"({"schemaVersion":"0.1","kind":"result","value":{"staged":true}})");
  EXPECT_NE(o.out.find(R"("phase":"downloading","completed":15,"total":15)"), std::string::npos) << o.out;
  // Two files came from the installed version; one range was fetched.
  EXPECT_EQ(server_.log(), "/r2/wyk.bin bytes=18-32\n");
  EXPECT_NE(read_text(root() / "pending.json").find(R"("state":"staged")"), std::string::npos);
}

TEST_F(DistributionNetwork, CancelLineEndsAStalledStaging) {
  auto o = run({"install", "--headless", "--input", (dir_.path() / "rel1").string()});
  ASSERT_EQ(o.status, 0) << o.out;
  const std::string envelope = read_text(dir_.path() / "rel3/qor-release.json");
  const std::string id = support::sha256_hex(envelope);
  write_text(root() / "manifests" / (id + ".json"), envelope);

  ProgramRun run("qor_distribution", options({"stage", "--manifest", id}));
  // The range request to the silent source is under way once a file was staged.
  auto line = run.read_line();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"("phase":"staging")"), std::string::npos);
  ASSERT_TRUE(run.write_line("cancel"));
  std::string last;
  while (auto next = run.read_line(std::chrono::seconds(5))) last = *next;
  EXPECT_EQ(last, R"({"schemaVersion":"0.1","kind":"error","code":"cancelled"})");
  EXPECT_EQ(run.wait(), 1);
  EXPECT_NE(read_text(root() / "pending.json").find(R"("state":"interrupted")"), std::string::npos);
}

// An input folder without the runtime archive: it is downloaded from its
// source. A broken transfer leaves a partial file that the next run resumes.
TEST_F(DistributionNetwork, RuntimeArchiveDownloadResumes) {
  const std::string input = (dir_.path() / "rel4").string();
  auto o = run({"install", "--headless", "--input", input});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(last_line(o.out), R"({"schemaVersion":"0.1","kind":"error","code":"sources_failed_retry_or_offline"})");
  server_.clear_log();
  o = run({"install", "--headless", "--input", input});
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(last_line(o.out), R"({"schemaVersion":"0.1","kind":"result","value":{"installed":true}})");
  EXPECT_NE(server_.log().find("/cut/8000/r4/runtime.zip bytes=8000-\n"), std::string::npos) << server_.log();
}

// A server that ignores Range answers the resumed request with the whole
// archive; the partial file is started again from byte 0.
TEST_F(DistributionNetwork, IgnoredRangeRestartsTheDownload) {
  EXPECT_EQ(run({"install", "--headless", "--input", (dir_.path() / "missing").string()}).status, 1);
  const std::string sha = support::sha256_hex(read_text(server_.files() / "r4/runtime.zip"));
  write_text(root() / "cache" / (sha + ".partial"), std::string(8000, '?'));
  auto o = run({"install", "--headless", "--input", (dir_.path() / "rel5").string()});
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_NE(server_.log().find("/norange/r4/runtime.zip bytes=8000-\n"), std::string::npos) << server_.log();
  EXPECT_FALSE(fs::exists(root() / "cache" / (sha + ".partial")));
  EXPECT_EQ(read_text(root() / "cache" / (sha + ".zip")), read_text(server_.files() / "r4/runtime.zip"));
}

// The installer's window under a virtual display: while the runtime archive
// waits on a silent source, the window "Installing QOR" is on screen and can
// be captured.
TEST_F(DistributionNetwork, ProgressWindowUnderVirtualDisplay) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/xwd", X_OK) != 0) {
    GTEST_SKIP() << "Xvfb or xwd is not installed";
  }
  // Xvfb takes the first free display and names it on descriptor 3, so runs
  // side by side never share one. It listens on the abstract socket alone and
  // keeps no lock file, so nothing of it lands in /tmp.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  platform::SpawnRequest x;
  x.program = "/usr/bin/Xvfb";
  x.args = {"-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp", "-nolisten", "unix", "-nolock"};
  x.stdout_mode = platform::StdioMode::null;
  x.stderr_mode = platform::StdioMode::null;
  x.pass_fd3 = ready[1];
  auto xvfb = platform::spawn_child(x);
  ::close(ready[1]);
  ASSERT_TRUE(xvfb) << xvfb.error();
  // Stopped however the test ends: asked to end, then waited for.
  struct StopServer {
    pid_t pid;
    ~StopServer() {
      ::kill(pid, SIGTERM);
      platform::wait_child(pid);
    }
  } stop_server{xvfb->pid};
  std::string named;
  char c;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') named += c;
  ::close(ready[0]);
  ASSERT_FALSE(named.empty()) << "Xvfb named no display";
  const int display = std::stoi(named);
  // The server answers a first client before the installer tries its own
  // connection (a loaded machine can be slow even after it named itself).
  for (int i = 0; i < 300; ++i) {
    if (std::system(fmt::format("/usr/bin/xwd -display :{} -root -out /dev/null 2>/dev/null", display).c_str()) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  const fs::path set = dir_.path() / "rel3";
  fs::remove(set / "runtime.zip");
  RunOptions o = options({"install", "--input", set.string()});
  o.env["DISPLAY"] = fmt::format(":{}", display);
  {
    ProgramRun installer("qor_distribution", std::move(o));
    const std::string shot = (dir_.path() / "window.xwd").string();
    int rc = -1;
    // Polled until the window shows; a loaded machine can take many seconds.
    for (int i = 0; i < 300 && rc != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      rc = std::system(fmt::format("/usr/bin/xwd -display :{} -name 'Installing QOR' -out '{}' 2>/dev/null", display,
                                   shot)
                           .c_str());
    }
    EXPECT_EQ(rc, 0) << installer.stderr_text();
    EXPECT_GT(fs::file_size(shot), 520u * 230u);  // the window's pixels were captured
    EXPECT_EQ(installer.remaining_stdout(), "");  // no JSON lines in window mode
  }
}

}  // namespace
}  // namespace qor::e2e
