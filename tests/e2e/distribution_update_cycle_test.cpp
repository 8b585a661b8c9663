// The distribution program end to end, offline: releases made by the release
// tool are installed from an input folder, a newer wyk module is staged from
// a local pack, activated on request and launched through a stand-in shell,
// rolled back, found damaged, repaired and removed. Every output line and
// exit status is compared exactly.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "harness.h"
#include "support/digest.h"
#include "support/json/json.h"
#include "tests/support/fifo_hold.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_craft.h"
#include "wire_lines.h"

namespace qor::e2e::distribution_update_cycle_test {
namespace {

namespace fs = std::filesystem;
using Json = support::json::Value;

constexpr std::string_view kSeed = "5152535455565758595a5b5c5d5e5f606162636465666768696a6b6c6d6e6f70";

std::string read_text(const fs::path& p) {
  return test_support::read_file(p);
}

void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

using wire_lines::lines_of;

std::string progress(std::string_view phase, std::uint64_t completed, std::uint64_t total, std::uint64_t reused) {
  return fmt::format(
      R"({{"schemaVersion":"0.1","kind":"progress","progress":{{"phase":"{}","completed":{},"total":{},"bytesPerSecond":0,"reusedBytes":{},"fullPack":false}}}})",
      phase, completed, total, reused);
}
std::string result(std::string_view value) {
  return fmt::format(R"({{"schemaVersion":"0.1","kind":"result","value":{}}})", value);
}
std::string error(std::string_view code) {
  return fmt::format(R"({{"schemaVersion":"0.1","kind":"error","code":"{}"}})", code);
}

// "staging" lines of one component: cumulative sizes; `reused` files add
// to reusedBytes as they are taken from the installed version.
std::vector<std::string> staging_lines(const Json& files, std::uint64_t& reused,
                                       const std::set<std::string>& reused_paths = {}) {
  std::uint64_t total = 0;
  for (const Json& f : files) total += f["bytes"].get<std::uint64_t>();
  std::vector<std::string> out;
  std::uint64_t done = 0;
  for (const Json& f : files) {
    done += f["bytes"].get<std::uint64_t>();
    if (reused_paths.contains(f["path"].get<std::string>())) reused += f["bytes"].get<std::uint64_t>();
    out.push_back(progress("staging", done, total, reused));
  }
  return out;
}

// Whether `pid` is blocked in a timed pause, as the kernel names the call a
// blocked process is in.
bool pausing(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return false;  // "running"
#ifdef SYS_nanosleep
  if (number == SYS_nanosleep) return true;
#endif
  return number == SYS_clock_nanosleep;
}

class DistributionUpdateCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path shell = test_support::fixture_path("distribution/smoke-shell.sh");
    const fs::path src = dir_.path() / "src";
    for (auto [rel, text] : {std::pair{"dist/electron/main.js", "main"}, {"dist/electron/preload.js", "preload"},
                             {"dist/renderer/index.html", "<html></html>"},
                             {"provider/qor-orchestrator-provider.exe", "orchestrator"},
                             {"bootstrap/app.asar", "bootstrap archive"}}) {
      write_text(src / "host" / rel, text);
    }
    for (auto [rel, text] : {std::pair{"ui/wyk-entry.js", "entry v1"}, {"ui/style.css", "body{}"},
                             {"provider/qor-wyk-provider.exe", "wyk provider"}}) {
      write_text(src / "wyk1" / rel, text);
      write_text(src / "wyk2" / rel, std::string_view(rel) == "ui/wyk-entry.js" ? "entry v2, longer" : text);
    }
    write_text(src / "runtime/electron.exe", read_text(shell));
    fs::permissions(src / "runtime/electron.exe", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    write_text(src / "runtime/resources/default_app.asar", "default app");
    write_text(src / "runtime/LICENSE", "licence");
    write_text(src / "runtime/LICENSES.chromium.html", "<html>licences</html>");
    make_release("rel1", "wyk1", "1.0.0");
    make_release("rel2", "wyk2", "1.1.0");
  }

  void make_release(const std::string& out, const std::string& wyk, const std::string& wyk_version) {
    const fs::path src = dir_.path() / "src";
    const auto o = run_program("qor-release-tool",
                               {.args = {"release", "--seed", std::string(kSeed), "--host", (src / "host").string(),
                                         "--wyk", (src / wyk).string(), "--runtime", (src / "runtime").string(),
                                         "--output", (dir_.path() / out).string(), "--version", "1.0.0",
                                         "--wyk-version", wyk_version}});
    ASSERT_EQ(o.status, 0) << o.err;
  }

  Json manifest(const std::string& release) {
    return support::json::parse(read_text(dir_.path() / release / "manifest.json")).value();
  }

  // Replaces the runtime archive of `release` with one holding `entries`,
  // its listed files unchanged, and signs the release again.
  void replace_runtime_archive(const std::string& release, const std::vector<test_support::CraftedEntry>& entries) {
    const fs::path set = dir_.path() / release;
    const std::string archive = test_support::craft_zip(entries);
    write_text(set / "runtime.zip", archive);
    Json m = manifest(release);
    m["runtime"]["archive"]["bytes"] = archive.size();
    m["runtime"]["archive"]["sha256"] = support::sha256_hex(archive);
    write_text(set / "manifest.json", support::json::write_compact(m));
    const auto o = run_program("qor-release-tool", {.args = {"sign", "--seed", std::string(kSeed), "--payload",
                                                             (set / "manifest.json").string(), "--output",
                                                             (set / "qor-release.json").string()}});
    ASSERT_EQ(o.status, 0) << o.err;
  }

  Outcome run(std::vector<std::string> args, const std::string& input = "") {
    // After the command word, so an option left without value stays so.
    const auto at = args.empty() ? args.begin() : args.begin() + 1;
    args.insert(at, {"--root", root().string()});
    RunOptions options{.args = std::move(args)};
    options.env = {{"QOR_PROVIDER_DATA", "/tmp/x"}, {"QOR_", "bare"}, {"ELECTRON_RUN_AS_NODE", "1"},
                   {"NODE_OPTIONS", "--inspect"}, {"NODE_PATH", "/n"}, {"NODE_PATHS", "/kept"},
                   {"qor_lower", "kept"}, {"electron_lower", "kept"}};
    if (!holds_.empty()) options.env["QOR_TEST_HOLD_FOLDER"] = holds_.string();
    return run_program("qor_distribution", std::move(options), input);
  }

  fs::path root() const { return dir_.path() / "root"; }
  fs::path smoke(std::string_view name) const { return dir_.path() / "smoke" / name; }
  std::string smoke_arg(std::string_view name) const { return "--qor-smoke-test=" + smoke(name).string(); }

  TempDir dir_;
  fs::path holds_;  // QOR_TEST_HOLD_FOLDER for the runs, when set
};

TEST_F(DistributionUpdateCycle, InstallStageActivateLaunchRollbackRepairRemove) {
  const Json m1 = manifest("rel1");
  const Json m2 = manifest("rel2");

  // A fresh root is installed offline from the input folder.
  auto o = run({"install", "--headless", "--input", (dir_.path() / "rel1").string()});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  {
    std::uint64_t reused = 0;
    std::vector<std::string> expected = staging_lines(m1["host"]["files"], reused);
    for (auto& l : staging_lines(m1["wyk"]["files"], reused)) expected.push_back(l);
    const std::size_t entries = m1["runtime"]["files"].size();
    for (std::size_t i = 1; i <= entries; ++i) expected.push_back(progress("extracting", i, entries, 0));
    expected.push_back(progress("ready", 1, 1, 0));
    expected.push_back(result(R"({"installed":true})"));
    EXPECT_EQ(lines_of(o.out), expected);
  }
  EXPECT_FALSE(fs::exists(root() / "previous.json"));

  // The newer release is stored as `check` would store it, then staged from
  // a local pack; unchanged files come from the installed version.
  const std::string envelope2 = read_text(dir_.path() / "rel2/qor-release.json");
  const std::string id2 = support::sha256_hex(envelope2);
  write_text(root() / "manifests" / (id2 + ".json"), envelope2);
  o = run({"stage", "--manifest", id2, "--pack", (dir_.path() / "rel2/wyk.bin").string()});
  ASSERT_EQ(o.status, 0) << o.out;
  {
    std::uint64_t reused = 0;
    std::vector<std::string> expected =
        staging_lines(m2["wyk"]["files"], reused, {"ui/style.css", "provider/qor-wyk-provider.exe"});
    expected.push_back(progress("ready", 1, 1, reused));
    expected.push_back(result(R"({"staged":true})"));
    EXPECT_EQ(lines_of(o.out), expected);
  }

  // Activation waits for the user's choice.
  o = run({"apply-update", smoke_arg("a")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, error("activation_requires_choice") + "\n");
  EXPECT_EQ(o.err, "");  // no start-failure text with a smoke-test argument
  o = run({"request-activation"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, result(R"({"requested":true})") + "\n");

  o = run({"apply-update", smoke_arg("a")});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, result(R"({"launched":true})") + "\n");
  EXPECT_EQ(read_text(smoke("a") / "args"), smoke_arg("a") + "\n");
  EXPECT_EQ(read_text(smoke("a") / "cwd"), root().string() + "\n");
  const std::string env = read_text(smoke("a") / "env");
  for (std::string_view gone : {"QOR_PROVIDER_DATA\n", "QOR_\n", "ELECTRON_RUN_AS_NODE\n", "NODE_OPTIONS\n",
                                "NODE_PATH\n"}) {
    EXPECT_EQ(env.find(gone), std::string::npos) << gone;
  }
  for (std::string_view kept : {"NODE_PATHS\n", "qor_lower\n", "electron_lower\n", "HOME\n"}) {
    EXPECT_NE(env.find(kept), std::string::npos) << kept;
  }
  EXPECT_FALSE(fs::exists(root() / "pending.json"));

  o = run({"snapshot"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            result(R"({"schemaVersion":"0.1","hostVersion":"1.0.0","wykVersion":"1.1.0","runtimeVersion":"33.0.0",)"
                   R"("pending":null,"targetWykVersion":null,"rollbackAvailable":true,"pendingManifestId":null})") +
                "\n");

  o = run({"rollback-launch", smoke_arg("b")});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, result(R"({"launched":true})") + "\n");
  EXPECT_EQ(read_text(smoke("b") / "args"), smoke_arg("b") + "\n");
  o = run({"snapshot"});
  EXPECT_EQ(o.out,
            result(R"({"schemaVersion":"0.1","hostVersion":"1.0.0","wykVersion":"1.0.0","runtimeVersion":"33.0.0",)"
                   R"("pending":null,"targetWykVersion":null,"rollbackAvailable":true,"pendingManifestId":null})") +
                "\n");

  // One changed byte in an installed payload file stops the launch.
  const fs::path host_dir = root() / "payloads/host" / m1["host"]["pack"]["sha256"].get<std::string>();
  std::string main_js = read_text(host_dir / "dist/electron/main.js");
  main_js[0] ^= 1;
  write_text(host_dir / "dist/electron/main.js", main_js);
  o = run({"launch", smoke_arg("c")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, error("installed_files_need_repair") + "\n");
  EXPECT_FALSE(fs::exists(smoke("c")));

  // Installing the active release again repairs it.
  // Installing the active release again repairs it: the damaged file is cut
  // from the input pack, everything else verifies in place.
  o = run({"install", "--headless", "--input", (dir_.path() / "rel1").string()});
  EXPECT_EQ(o.status, 0) << o.out;
  {
    std::set<std::string> intact;
    for (const Json& f : m1["host"]["files"]) intact.insert(f["path"].get<std::string>());
    intact.erase("dist/electron/main.js");
    std::uint64_t reused = 0;
    std::vector<std::string> expected = staging_lines(m1["host"]["files"], reused, intact);
    std::set<std::string> all_wyk;
    for (const Json& f : m1["wyk"]["files"]) all_wyk.insert(f["path"].get<std::string>());
    for (auto& l : staging_lines(m1["wyk"]["files"], reused, all_wyk)) expected.push_back(l);
    expected.push_back(progress("runtime-reused", 1, 1, reused));
    expected.push_back(progress("ready", 1, 1, reused));
    expected.push_back(result(R"({"installed":true})"));
    EXPECT_EQ(lines_of(o.out), expected);
  }
  o = run({"launch", smoke_arg("d")});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, result(R"({"launched":true})") + "\n");

  o = run({"remove"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, result(R"({"removed":true})") + "\n");
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(root())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"qor-installation.json", "operation.lock", "running.lock"}));
}

// The shell started is the file that was checked: one put in its place
// after the check (a program that marks the smoke folder) never runs.
TEST_F(DistributionUpdateCycle, TheCheckedShellIsTheOneStarted) {
  auto o = run({"install", "--headless", "--input", (dir_.path() / "rel1").string()});
  ASSERT_EQ(o.status, 0) << o.out;
  const fs::path alias =
      root() / "runtime" / manifest("rel1")["runtime"]["archive"]["sha256"].get<std::string>() / "QOR.Runtime.exe";
  holds_ = dir_.path() / "holds";
  Outcome launched;
  {
    test_support::FifoHold hold(holds_ / "runtime-checked");
    std::thread runner([&] { launched = run({"launch", smoke_arg("swap")}); });
    const bool reached = hold.reached();
    EXPECT_TRUE(reached);
    if (reached) {
      const fs::path other = dir_.path() / "other.sh";
      write_text(other, "#!/bin/sh\nmkdir -p '" + smoke("swap").string() + "' && echo swapped > '" +
                            smoke("swap").string() + "/swapped'\n");
      fs::permissions(other, fs::perms::owner_all);
      fs::rename(other, alias);
    }
    hold.release();
    runner.join();
  }
  EXPECT_EQ(launched.status, 0) << launched.out << launched.err;
  EXPECT_EQ(launched.out, result(R"({"launched":true})") + "\n");
  EXPECT_FALSE(fs::exists(smoke("swap") / "swapped"));
  EXPECT_EQ(read_text(smoke("swap") / "args"), smoke_arg("swap") + "\n");
}

TEST_F(DistributionUpdateCycle, FailingLaunchShowsTheStartFailureTextOnlyWithoutSmokeTest) {
  auto o = run({"install", "--headless", "--input", (dir_.path() / "rel1").string()});
  ASSERT_EQ(o.status, 0) << o.out;
  write_text(smoke("e") / "exit-status", "3");
  o = run({"launch", smoke_arg("e")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, error("installed_application_failed") + "\n");
  EXPECT_EQ(o.err, "");
  fs::remove(root() / "runtime" / manifest("rel1")["runtime"]["archive"]["sha256"].get<std::string>() / "QOR.Runtime.exe");
  o = run({});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, error("runtime_launch_alias_needs_repair") + "\n");
  EXPECT_EQ(o.err,
            "QOR could not start (runtime_launch_alias_needs_repair).\nRun the QOR installer again to repair program "
            "files. Personal data will be retained.\n");
  o = run({"rollback-launch"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "");
}

// A second operation on the same root while one holds its lock is refused at
// once; only the shell's lock is waited for by apply-update.
TEST_F(DistributionUpdateCycle, ConcurrentOperationIsBusy) {
  auto o = run({"install", "--headless", "--input", (dir_.path() / "rel1").string()});
  ASSERT_EQ(o.status, 0) << o.out;
  const int fd = ::open((root() / "operation.lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"install", "--headless", "--input", (dir_.path() / "rel1").string()},
        std::vector<std::string>{"rollback"}, std::vector<std::string>{"remove"},
        std::vector<std::string>{"request-activation"}}) {
    o = run(args);
    EXPECT_EQ(o.status, 1) << args[0];
    EXPECT_EQ(o.out, error("installation_busy") + "\n") << args[0];
  }
  ::close(fd);
  o = run({"snapshot"});  // takes no lock
  EXPECT_EQ(o.status, 0) << o.out;
}

// apply-update waits while a running shell holds the running lock, then
// activates and launches; a plain rollback does not wait. The first shell is
// held until the test lets it go, so it holds the lock for as long as the
// test needs, and is let go only once apply-update has been refused.
TEST_F(DistributionUpdateCycle, ApplyUpdateWaitsForTheRunningShell) {
  auto o = run({"install", "--headless", "--input", (dir_.path() / "rel1").string()});
  ASSERT_EQ(o.status, 0) << o.out;
  const std::string envelope2 = read_text(dir_.path() / "rel2/qor-release.json");
  const std::string id2 = support::sha256_hex(envelope2);
  write_text(root() / "manifests" / (id2 + ".json"), envelope2);
  ASSERT_EQ(run({"stage", "--manifest", id2, "--pack", (dir_.path() / "rel2/wyk.bin").string()}).status, 0);
  ASSERT_EQ(run({"request-activation"}).status, 0);

  write_text(smoke("first") / "hold", "");
  RunOptions first{.args = {"launch", "--root", root().string(), smoke_arg("first")}};
  ProgramRun shell("qor_distribution", std::move(first));
  ASSERT_TRUE(eventually([&] { return fs::exists(smoke("first") / "held"); }, std::chrono::seconds(60)));
  o = run({"rollback"});
  EXPECT_EQ(o.out, error("installation_busy") + "\n");

  RunOptions update{.args = {"apply-update", "--root", root().string(), smoke_arg("second")}};
  ProgramRun updating("qor_distribution", std::move(update));
  // Refused, it pauses before it tries again: only then is the shell let go.
  ASSERT_TRUE(eventually([&] { return pausing(updating.pid()); }, std::chrono::seconds(60)))
      << "apply-update never waited for the running shell";
  EXPECT_FALSE(fs::exists(smoke("second")));
  write_text(smoke("first") / "release", "");
  EXPECT_EQ(updating.read_line(std::chrono::seconds(60)), result(R"({"launched":true})"));
  EXPECT_EQ(updating.wait(), 0);
  EXPECT_TRUE(fs::exists(smoke("first") / "ended"));  // activation waited for the first shell
  EXPECT_TRUE(fs::exists(smoke("second") / "ended"));
  EXPECT_EQ(shell.read_line(), result(R"({"launched":true})"));
  EXPECT_EQ(shell.wait(), 0);
}

// While a shell runs, whatever becomes of the name running.lock (a regular
// file moved over it, the name taken away), installing another release
// meets the running lock held on the installation root itself and is
// refused as before: the active installation stays. Once the shell has
// ended, the same install goes ahead.
TEST_F(DistributionUpdateCycle, RunningLockHoldsWhateverBecomesOfItsName) {
  auto o = run({"install", "--headless", "--input", (dir_.path() / "rel1").string()});
  ASSERT_EQ(o.status, 0) << o.out;
  const fs::path lock = root() / "running.lock";
  const struct {
    const char* name;
    std::function<void()> act;
  } cases[] = {
      {"a regular file moved over the name",
       [&] {
         write_text(dir_.path() / "other.lock", "");
         fs::rename(dir_.path() / "other.lock", lock);
       }},
      {"the name taken away", [&] { fs::remove(lock); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string held = "held-" + std::to_string(++n);
    write_text(smoke(held) / "hold", "");
    ProgramRun shell("qor_distribution", RunOptions{.args = {"launch", "--root", root().string(), smoke_arg(held)}});
    ASSERT_TRUE(eventually([&] { return fs::exists(smoke(held) / "held"); }, std::chrono::seconds(60)));
    c.act();
    const std::string active = read_text(root() / "active.json");
    o = run({"install", "--headless", "--input", (dir_.path() / "rel2").string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, error("installation_busy") + "\n");
    EXPECT_EQ(read_text(root() / "active.json"), active);
    write_text(smoke(held) / "release", "");
    EXPECT_EQ(shell.read_line(), result(R"({"launched":true})"));
    EXPECT_EQ(shell.wait(), 0);
  }
  o = run({"install", "--headless", "--input", (dir_.path() / "rel2").string()});
  EXPECT_EQ(o.status, 0) << o.out;
}

// The installer without --headless shows its progress on standard error and
// writes no JSON line; the installation is the same.
TEST_F(DistributionUpdateCycle, WindowModeInstall) {
  auto o = run({"install", "--input", (dir_.path() / "rel1").string(), "--lang", "1041"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.substr(0, o.err.find('\n')), "QOR をインストール");
  o = run({"snapshot"});
  EXPECT_EQ(o.status, 0);
  o = run({"install", "--input", (dir_.path() / "missing").string(), "--lang", "1041"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("QOR: インストールできませんでした。"), std::string::npos) << o.err;
}

// A link entry stops the unpacking before anything of it is written; a
// repeated name is written again in its turn, and what stays is then found
// not to be the listed file.
TEST_F(DistributionUpdateCycle, RuntimeArchiveLinksAndRepeatedNames) {
  const fs::path runtime = dir_.path() / "src/runtime";
  const auto entry = [&](const std::string& name) {
    return test_support::CraftedEntry{.name = name, .data = read_text(runtime / name), .unix_mode = 0100755};
  };
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  struct Case {
    std::string label;
    std::vector<test_support::CraftedEntry> entries;
    std::size_t unpacked;  // entries reported before the error
    std::string code;
  };
  const std::vector<Case> cases = {
      {"link to a file outside",
       {{.name = "LICENSE", .data = (outside / "LICENSE").string(), .unix_mode = 0120777}, entry("electron.exe")},
       0, "runtime_archive_link"},
      {"link to a folder outside",
       {entry("LICENSE"), {.name = "resources", .data = outside.string(), .unix_mode = 0120777},
        entry("resources/default_app.asar")},
       1, "runtime_archive_link"},
      {"repeated name",
       {entry("LICENSE"), entry("LICENSES.chromium.html"), entry("electron.exe"), entry("resources/default_app.asar"),
        {.name = "LICENSE", .data = "LICENCE", .unix_mode = 0100644}},
       5, "installed_files_need_repair"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root());
    replace_runtime_archive("rel1", c.entries);
    const Json m = manifest("rel1");
    std::uint64_t reused = 0;
    std::vector<std::string> expected = staging_lines(m["host"]["files"], reused);
    for (auto& l : staging_lines(m["wyk"]["files"], reused)) expected.push_back(l);
    for (std::size_t i = 1; i <= c.unpacked; ++i) expected.push_back(progress("extracting", i, c.entries.size(), 0));
    expected.push_back(error(c.code));
    const auto o = run({"install", "--headless", "--input", (dir_.path() / "rel1").string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(lines_of(o.out), expected);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(root() / "active.json"));
  }
}

// The release tool applies the installer's release-path rule to every file it
// packs: a path the installer takes (up to 240 bytes) makes a release that
// installs, one it would refuse as invalid_release_file (241 bytes, a device
// name, a name ending in a dot) stops the tool before it writes anything.
TEST_F(DistributionUpdateCycle, ReleaseToolRefusesThePathsInstallRefuses) {
  struct Case {
    std::string folder;  // the source folder that gains the file
    std::string path;
    bool made;
  };
  const std::vector<Case> cases = {
      {"host", "dist/" + std::string(235, 'a'), true},
      {"host", "dist/" + std::string(236, 'a'), false},
      {"wyk1", "ui/" + std::string(120, 'b') + "/" + std::string(117, 'c'), false},
      {"runtime", "resources/" + std::string(230, 'd'), true},
      {"runtime", "resources/" + std::string(231, 'd'), false},
      {"wyk1", "ui/aux.js", false},
      {"host", "dist/trailing.", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {} ({} bytes)", c.folder, c.path.substr(0, 24), c.path.size()));
    const fs::path src = dir_.path() / fmt::format("case{}", n++);
    fs::copy(dir_.path() / "src", src, fs::copy_options::recursive);
    write_text(src / c.folder / c.path, "extra");
    const fs::path out = src / "out";
    const auto tool = run_program(
        "qor-release-tool", {.args = {"release", "--seed", std::string(kSeed), "--host", (src / "host").string(),
                                      "--wyk", (src / "wyk1").string(), "--runtime", (src / "runtime").string(),
                                      "--output", out.string()}});
    if (!c.made) {
      EXPECT_EQ(tool.status, 1);
      EXPECT_NE(tool.err.find("not a valid release path"), std::string::npos) << tool.err;
      EXPECT_NE(tool.err.find(c.path), std::string::npos) << tool.err;
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    ASSERT_EQ(tool.status, 0) << tool.err;
    fs::remove_all(root());
    const auto o = run({"install", "--headless", "--input", out.string()});
    EXPECT_EQ(o.status, 0) << o.out;
    const auto lines = lines_of(o.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), result(R"({"installed":true})"));
  }
}

// Files that someone else placed in an installed release's folders. An
// installed file replaced by a hard link to a user's file is repaired by
// `install` as a new file under the name: the user's file keeps its bytes and
// its mode. A FIFO at a state file or at the marker is refused at once as an
// unreadable file (the read's own text, "distribution_failed"), never waited
// on: each run has a generous watchdog that fails the case and kills the
// program should it block. Nothing here depends on permissions, so a run as
// root meets the same refusals.
TEST_F(DistributionUpdateCycle, HostileFilesInTheRoot) {
  auto o = run({"install", "--headless", "--input", (dir_.path() / "rel1").string()});
  ASSERT_EQ(o.status, 0) << o.out;
  const Json m1 = manifest("rel1");
  const fs::path host = root() / "payloads/host" / m1["host"]["pack"]["sha256"].get<std::string>();
  const fs::path wyk = root() / "payloads/wyk" / m1["wyk"]["pack"]["sha256"].get<std::string>();
  const fs::path runtime = root() / "runtime" / m1["runtime"]["archive"]["sha256"].get<std::string>();

  // A run whose end is awaited for a minute at most: longer means it blocked.
  const auto guarded = [&](std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"--root", root().string()});
    ProgramRun program("qor_distribution", RunOptions{.args = std::move(args)});
    Outcome out;
    out.status = program.wait(std::chrono::seconds(60));
    out.out = program.remaining_stdout();
    out.err = program.stderr_text();
    return out;
  };

  struct Linked {
    std::string label;
    fs::path installed;  // replaced by a hard link to the user's file
  };
  const std::vector<Linked> linked = {
      {"host payload file (cut from the pack)", host / "dist/electron/main.js"},
      {"wyk payload file (cut from the pack)", wyk / "ui/style.css"},
      {"runtime file (unpacked from the archive)", runtime / "LICENSE"},
      {"runtime executable (unpacked from the archive)", runtime / "electron.exe"},
      {"bootstrap copy in the runtime", runtime / "resources/app.asar"},
      {"launch alias", runtime / "QOR.Runtime.exe"},
  };
  for (const Linked& c : linked) {
    SCOPED_TRACE(c.label);
    const fs::path user_file = dir_.path() / "home" / (std::to_string(&c - linked.data()) + ".bashrc");
    const std::string user_bytes = "alias ll='ls -l'\nexport EDITOR=vi\n";
    write_text(user_file, user_bytes);
    ASSERT_EQ(::chmod(user_file.c_str(), 0600), 0);
    const std::string installed_bytes = read_text(c.installed);
    fs::remove(c.installed);
    fs::create_hard_link(user_file, c.installed);

    o = guarded({"install", "--headless", "--input", (dir_.path() / "rel1").string()});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(lines_of(o.out).back(), result(R"({"installed":true})"));
    EXPECT_EQ(read_text(user_file), user_bytes);
    struct stat st {};
    ASSERT_EQ(::stat(user_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u) << "the installed name still shares the user's file";
    EXPECT_EQ(read_text(c.installed), installed_bytes);
  }
  o = guarded({"launch", smoke_arg("repaired")});
  EXPECT_EQ(o.out, result(R"({"launched":true})") + "\n");

  struct Fifo {
    std::string file;  // below the root
    std::string launch_out, snapshot_out;  // the one line each prints
  };
  const std::string failed = error("distribution_failed") + "\n";
  const std::string launched = result(R"({"launched":true})") + "\n";
  const std::vector<Fifo> fifos = {
      {"active.json", failed, failed},
      {"qor-installation.json", failed, failed},
      {"pending.json", launched, failed},  // launch never reads it
      // Without a readable previous installation there is no rollback.
      {"previous.json", launched,
       result(R"({"schemaVersion":"0.1","hostVersion":"1.0.0","wykVersion":"1.0.0","runtimeVersion":"33.0.0",)"
              R"("pending":null,"targetWykVersion":null,"rollbackAvailable":false,"pendingManifestId":null})") +
           "\n"},
  };
  for (const Fifo& c : fifos) {
    SCOPED_TRACE(c.file);
    const fs::path at = root() / c.file;
    const bool existed = fs::exists(at);
    const std::string kept = existed ? read_text(at) : "";
    fs::remove(at);
    ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
    o = guarded({"launch", smoke_arg("fifo-" + c.file)});
    EXPECT_EQ(o.out, c.launch_out);
    o = guarded({"snapshot"});
    EXPECT_EQ(o.out, c.snapshot_out);
    EXPECT_EQ(o.status, c.snapshot_out == failed ? 1 : 0);
    fs::remove(at);
    if (existed) write_text(at, kept);
  }
}

TEST_F(DistributionUpdateCycle, CommandLineRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Without an installation the root is refused before the command word.
  EXPECT_EQ(run({"-x"}).out, error("unowned_install_root") + "\n");
  auto o = run({"install", "--headless", "--input", (dir_.path() / "rel1").string()});
  ASSERT_EQ(o.status, 0) << o.out;
  // The installed release's identity in upper case: the stored envelope is
  // found, but its digest is not the identity as given.
  std::string upper = support::sha256_hex(read_text(dir_.path() / "rel1/qor-release.json"));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {{"-x"}, error("unknown_distribution_command")},
      {{"stage", "--manifest", upper}, error("manifest_integrity_failed")},
      {{"stage", "--manifest"}, error("missing_update_identity")},
      {{"stage", "--manifest", std::string(64, 'a')}, error("distribution_failed")},
      {{"install", "--headless"}, error("missing_install_input")},
      {{"request-activation"}, error("update_not_staged")},
      {{"rollback"}, error("distribution_failed")},  // no previous.json: the read's own text
      {{"launch", "--qor-smoke-test=relative"}, error("invalid_smoke_directory")},
  };
  for (const Case& c : cases) {
    o = run(c.args);
    EXPECT_EQ(o.status, 1) << c.args[0];
    EXPECT_EQ(o.out, c.out + "\n") << c.args[0];
  }
}

}  // namespace
}  // namespace qor::e2e
