#include "project-manager/deployment/unity_install.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "project-manager/named_test_util.h"
#include "project-manager/deployment/deployment_test_util.h"
#include "project-manager/deployment/unity_editor_install.h"
#include "support/digest.h"
#include "tests/support/temp_dir.h"

namespace qor::pm::unity_install_test {
namespace {

namespace fs = std::filesystem;
using orchestrator::ChildProcessOutput;
using orchestrator::DeploymentInstaller;
using orchestrator::DeploymentTarget;
using orchestrator::InstallerKind;
using test::StandInTool;

// The map sorts LOCALAPPDATA before UNITY_CLI_HOME, so the expected order, with the UNITY_CLI_HOME
// path first, can only come from the function's own order of reads. With no variable set the list
// is empty.
TEST(UnityInstallRules, CandidatesComeFromTwoVariablesInOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<fs::path> expected;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{{"UNITY_CLI_HOME", "/u"}}, {"/u/bin/unity.exe"}},
      {{{"LOCALAPPDATA", "/l"}}, {"/l/Unity/bin/unity.exe"}},
      {{{"LOCALAPPDATA", "/l"}, {"UNITY_CLI_HOME", "/u"}}, {"/u/bin/unity.exe", "/l/Unity/bin/unity.exe"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unity_cli_candidates([&](std::string_view name) -> std::optional<std::string> {
                auto it = c.env.find(std::string(name));
                return it == c.env.end() ? std::nullopt : std::optional(it->second);
              }),
              c.expected);
  }
}

TEST(UnityInstallRules, SameWindowsPath) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // In the first pair both sides become the same eight characters apart from case. The Ünity pair
  // has equal byte lengths and matching ASCII letters, so the accented letter alone makes it
  // differ. The last pair shows that a text of separators only shrinks to nothing and equals the
  // empty text.
  const Case cases[] = {
      {"D:\\Unity", "d:/unity\\", true},   {"D:\\Unity\\\\", "D:/Unity", true}, {"D:\\Unity", "D:\\Unity2", false},
      {"D:\\Ünity", "D:\\üNITY", false},   {"D:\\a\\b", "D:/a/b/", true},       {"", "\\", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_windows_path(c.a, c.b), c.same) << c.a << " " << c.b;
}

// root_join takes its separator from the form of the root: a drive root gets backslashes, also
// inside the joined part, so "D:/Unity/" and "Editor/Data" give "D:/Unity/Editor\Data", while a
// root that starts with "/" keeps slashes. A separator already at the end of the root is not
// doubled.
TEST(UnityInstallRules, EditorRootsInEitherForm) {
  EXPECT_EQ(root_join("D:\\Unity", "2022.3.22f1"), "D:\\Unity\\2022.3.22f1");
  EXPECT_EQ(root_join("D:/Unity/", "Editor/Data"), "D:/Unity/Editor\\Data");
  EXPECT_EQ(root_join("/home/u/Unity", "Editor/Data"), "/home/u/Unity/Editor/Data");
  EXPECT_EQ(root_join("/", "a"), "/a");
  // The drive letter is matched without case, as d: finds the entry for D. A drive without an
  // entry and a relative path both give none, which find_usable_unity_cli turns into no tool at
  // all.
  const auto host = host_path_from({{'D', "/drives/d"}});
  EXPECT_EQ(host("d:\\Unity\\x"), fs::path("/drives/d/Unity/x"));
  EXPECT_EQ(host("/home/u/Unity"), fs::path("/home/u/Unity"));
  EXPECT_EQ(host("E:\\Unity"), std::nullopt);
  EXPECT_EQ(host("Unity"), std::nullopt);
}

TEST(UnityInstallRules, HashFileContentsTakesOneByteTo256MiB) {
  test_support::TempDir dir;
  EXPECT_EQ(hash_file_contents(dir.write("one", "a")), support::sha256_hex("a"));
  EXPECT_EQ(hash_file_contents(dir.write("empty", "")), std::nullopt);
  const fs::path big = dir.write("big", "");
  // One byte above the limit: 256 * 1024 * 1024 = 268435456, plus 1. Growing the file with
  // truncate avoids writing that much data.
  ASSERT_EQ(::truncate(big.c_str(), 268435457), 0);
  EXPECT_EQ(hash_file_contents(big), std::nullopt);
  EXPECT_EQ(hash_file_contents(dir / "absent"), std::nullopt);
}

// Sets process_tree_ended because both result functions refuse a run whose process tree has not
// ended; without it the success cases would fail whatever their text says.
ChildProcessOutput output(std::optional<int> exit_code, std::string stdout_text) {
  ChildProcessOutput o;
  o.exit_code = exit_code;
  o.stdout_text = std::move(stdout_text);
  o.process_tree_ended = true;
  return o;
}

TEST(UnityInstallRules, CliResultMapping) {
  const std::string ok = R"({"success":true,"command":"install-modules","errors":[],"extra":1})";
  const std::string failed = R"({"success":false,"command":"install-modules","errors":[{"code":"INSTALL_FAILED","x":2}]})";
  const std::string other = R"({"success":false,"command":"install-modules","errors":[{"code":"NETWORK"}]})";
  struct Case {
    ChildProcessOutput out;
    DeploymentTarget target;
    std::optional<std::string> code;
  };
  // These three carry a text that would map to success, so the flag alone causes the expected
  // code. The timeout also shows the order of the checks: it gives process_failed, although its
  // missing exit code would give install_failed.
  auto timed_out = output(std::nullopt, ok);
  timed_out.timed_out = true;
  auto tree_alive = output(0, ok);
  tree_alive.process_tree_ended = false;
  auto truncated = output(0, ok);
  truncated.output_truncated = true;
  // The same INSTALL_FAILED text gives the vendor code with exit code 6 and the plain
  // install_failed with exit code 1. Exit code 0 does not save a result that lists errors, and a
  // result of the command install is a success for the editor but unreadable for the modules. A
  // repeated success key, a wrong type and a missing key all fail the decoding.
  const std::vector<Case> cases = {
      {output(0, ok), DeploymentTarget::android_modules, std::nullopt},
      {output(6, failed), DeploymentTarget::android_modules, "qor.deployment.vendor_install_failed"},
      {output(1, failed), DeploymentTarget::android_modules, "qor.deployment.install_failed"},
      {output(6, other), DeploymentTarget::android_modules, "qor.deployment.install_failed"},
      {output(std::nullopt, ok), DeploymentTarget::android_modules, "qor.deployment.install_failed"},
      {output(0, R"({"success":true,"command":"install-modules","errors":[{"code":"W"}]})"),
       DeploymentTarget::android_modules, "qor.deployment.install_failed"},
      {output(0, R"({"success":true,"command":"install","errors":[]})"), DeploymentTarget::android_modules,
       "qor.deployment.vendor_result_unreadable"},
      {output(0, R"({"success":true,"command":"install","errors":[]})"), DeploymentTarget::unity_editor, std::nullopt},
      {output(0, ok), DeploymentTarget::steam, "qor.deployment.action_refused"},
      {output(0, R"({"success":true,"success":true,"command":"install-modules","errors":[]})"),
       DeploymentTarget::android_modules, "qor.deployment.vendor_result_unreadable"},
      {output(0, R"({"success":"yes","command":"install-modules","errors":[]})"), DeploymentTarget::android_modules,
       "qor.deployment.vendor_result_unreadable"},
      {output(0, R"({"command":"install-modules","errors":[]})"), DeploymentTarget::android_modules,
       "qor.deployment.vendor_result_unreadable"},
      {output(0, "not json"), DeploymentTarget::android_modules, "qor.deployment.vendor_result_unreadable"},
      {timed_out, DeploymentTarget::android_modules, "qor.deployment.process_failed"},
      {tree_alive, DeploymentTarget::android_modules, "qor.deployment.process_failed"},
      {truncated, DeploymentTarget::android_modules, "qor.deployment.vendor_result_unreadable"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(map_cli_install_result(cases[i].out, cases[i].target), cases[i].code) << "case " << i;
  }

  const std::string registered = R"({"success":true,"command":"editors","errors":[]})";
  EXPECT_EQ(check_editor_registration_result(output(0, registered)), std::nullopt);
  // One difference from the good result per entry: the exit code, the command name, a non-empty
  // error list, and a text that is not JSON at all.
  for (const auto& bad : {output(1, registered), output(0, R"({"success":true,"command":"editor","errors":[]})"),
                          output(0, R"({"success":true,"command":"editors","errors":[1]})"), output(0, "")}) {
    EXPECT_EQ(check_editor_registration_result(bad), "qor.deployment.editor_registration_failed");
  }
}

class UnityToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "D" / "Unity");
    ctx_.runner = std::make_shared<orchestrator::SystemProcessRunner>();
    ctx_.signer_check = test::accepting({}, true);
    ctx_.host_path = host_path_from({{'D', dir_ / "D"}});
    ctx_.pins.global_signers = {"Unity Test Publisher"};
    ctx_.pins.cli_checksum = "md5-dGVzdA==";
    tool_.log = dir_ / "runs.log";
  }
  fs::path cli() const { return dir_ / "tools" / "bin" / "unity.exe"; }
  std::optional<DeploymentInstaller> write_and_probe(InstallerKind kind = InstallerKind::unity_cli) {
    test::write_stand_in_tool(cli(), tool_);
    return probe_unity_cli(ctx_, cli(), kind, "D:\\Unity");
  }
  std::string runs() const { return fs::exists(tool_.log) ? test_support::read_file(tool_.log) : ""; }

  test_support::TempDir dir_;
  UnityToolContext ctx_;
  StandInTool tool_;
};

TEST_F(UnityToolTest, TheProbeQualifiesAToolThatInstallsIntoTheRoot) {
  auto found = write_and_probe();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (DeploymentInstaller{InstallerKind::unity_cli, cli().string(), "1.0.0-beta.11",
                                         *hash_file_contents(cli()), "D:\\Unity"}));
  // Exactly four runs in the order of the probe, one log line each. This has to be compared before
  // observe_unity_cli, which probes again and adds its own lines.
  EXPECT_EQ(runs(), "--version\ninstall --help\ninstall-modules --help\ninstall-path --get\n");
  EXPECT_EQ(observe_unity_cli(ctx_, {dir_ / "absent.exe", cli()}, "D:\\Unity"),
            (orchestrator::DeploymentObservation{"unity_cli", orchestrator::ComponentPresence::verified,
                                                 cli().string(), "1.0.0-beta.11"}));

  // Other letter case, "/" separators and a trailing backslash: the same root.
  tool_.install_path = "d:/unity\\";
  EXPECT_TRUE(write_and_probe());

  // The Hub's command-line mode: its help, its install path, its version text.
  auto hub = write_and_probe(InstallerKind::hub_cli);
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->version, "legacy-hub-cli");
}

TEST_F(UnityToolTest, ToolsThatFailAnyCheckAreNotUsable) {
  struct Case {
    const char* name;
    std::function<void(StandInTool&, UnityToolContext&)> change;
  };
  const std::vector<Case> cases = {
      {"another version", [](StandInTool& t, UnityToolContext&) { t.version = "1.0.0-beta.12"; }},
      {"another root", [](StandInTool& t, UnityToolContext&) { t.install_path = "D:\\Unity\\Other"; }},
      {"help without --dry-run", [](StandInTool& t, UnityToolContext&) { t.install_help = "Usage: unity install"; }},
      {"signer refused", [](StandInTool&, UnityToolContext& c) { c.signer_check = test::accepting({}); }},
  };
  for (const auto& c : cases) {
    // Each case changes one thing on copies, so the fixture's own tool keeps qualifying and no
    // case can pass because of the one before it.
    StandInTool tool = tool_;
    UnityToolContext ctx = ctx_;
    c.change(tool, ctx);
    test::write_stand_in_tool(cli(), tool);
    EXPECT_EQ(probe_unity_cli(ctx, cli(), InstallerKind::unity_cli, "D:\\Unity"), std::nullopt) << c.name;
  }
  // An existing tool that does not qualify is unsuitable; no tool is missing.
  StandInTool old_version = tool_;
  old_version.version = "0.9.0";
  test::write_stand_in_tool(cli(), old_version);
  EXPECT_EQ(observe_unity_cli(ctx_, {cli()}, "D:\\Unity"),
            (orchestrator::DeploymentObservation{"unity_cli", orchestrator::ComponentPresence::unsuitable,
                                                 cli().string(), std::nullopt}));
  EXPECT_EQ(observe_unity_cli(ctx_, {}, "D:\\Unity"),
            (orchestrator::DeploymentObservation{"unity_cli", orchestrator::ComponentPresence::missing, std::nullopt,
                                                 std::nullopt}));

  // The planner never gets a bootstrap record from the probe.
  test::write_stand_in_tool(cli(), tool_);
  EXPECT_EQ(probe_unity_cli(ctx_, cli(), InstallerKind::unity_cli_bootstrap, "D:\\Unity"), std::nullopt);

  // Reached through a link (a junction on Windows): refused, though it runs.
  fs::create_directory_symlink(dir_ / "tools", dir_ / "linked");
  EXPECT_EQ(probe_unity_cli(ctx_, dir_ / "linked" / "bin" / "unity.exe", InstallerKind::unity_cli, "D:\\Unity"),
            std::nullopt);

  // An empty program has no digest.
  test::write_stand_in_tool(cli(), tool_);
  const fs::path empty = dir_ / "tools" / "bin" / "empty.exe";
  test_support::write_file(empty, "");
  fs::permissions(empty, fs::perms::owner_all);
  EXPECT_EQ(probe_unity_cli(ctx_, empty, InstallerKind::unity_cli, "D:\\Unity"), std::nullopt);

  // Found only when the root is a plain folder chain here; the Hub after the CLIs.
  EXPECT_EQ(find_usable_unity_cli(ctx_, {cli()}, std::nullopt, "E:\\Unity"), std::nullopt);
  EXPECT_TRUE(find_usable_unity_cli(ctx_, {cli()}, std::nullopt, "D:\\Unity"));
  auto hub = find_usable_unity_cli(ctx_, {dir_ / "absent.exe"}, cli().string(), "D:\\Unity");
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->kind, InstallerKind::hub_cli);
}

TEST_F(UnityToolTest, ModuleInstallsAndTheirResults) {
  // A default policy will do: the policy and the data root are used only on the editor path of the
  // CLI, not for modules.
  const orchestrator::EditorDownloadPolicy policy;
  struct Case {
    const char* name;
    std::string printed;
    int exit_code;
    InstallerKind kind;
    std::optional<std::string> code;
  };
  // The Hub's printed text is not read, so arbitrary output with exit code 0 is a success and exit
  // code 2 gives install_failed. The CLI cases need both a fitting text and a fitting exit code.
  const std::vector<Case> cases = {
      {"done", R"({"success":true,"command":"install-modules","errors":[]})", 0, InstallerKind::unity_cli, std::nullopt},
      {"vendor failure", R"({"success":false,"command":"install-modules","errors":[{"code":"INSTALL_FAILED"}]})", 6,
       InstallerKind::unity_cli, "qor.deployment.vendor_install_failed"},
      {"exit 1", R"({"success":false,"command":"install-modules","errors":[{"code":"INSTALL_FAILED"}]})", 1,
       InstallerKind::unity_cli, "qor.deployment.install_failed"},
      {"command install", R"({"success":true,"command":"install","errors":[]})", 0, InstallerKind::unity_cli,
       "qor.deployment.vendor_result_unreadable"},
      {"hub done", "whatever the hub prints", 0, InstallerKind::hub_cli, std::nullopt},
      {"hub exit 2", "", 2, InstallerKind::hub_cli, "qor.deployment.install_failed"},
  };
  for (const auto& c : cases) {
    tool_.modules = c.printed;
    tool_.modules_exit = c.exit_code;
    auto installer = write_and_probe(c.kind);
    ASSERT_TRUE(installer) << c.name;
    // Drops the planning probe's lines. The re-probe inside run_unity_cli_install still logs its
    // own, which is why the command line is compared with ends_with.
    fs::remove(tool_.log);
    test::RecordingSink sink;
    EXPECT_EQ(run_unity_cli_install(ctx_, DeploymentTarget::android_modules, *installer, named(dir_ / "data"), policy, sink),
              c.code)
        << c.name;
    EXPECT_EQ(sink.lines, std::vector<std::string>{"installing"}) << c.name;
    const std::string modules_run =
        c.kind == InstallerKind::unity_cli
            ? "--no-log-proxy --format json install-modules --editor-version 2022.3.22f1 --module android "
              "android-sdk-ndk-tools android-open-jdk\n"
            : "-- --headless install-modules --version 2022.3.22f1 --module android android-sdk-ndk-tools "
              "android-open-jdk --errors\n";
    EXPECT_TRUE(runs().ends_with(modules_run)) << c.name << ": " << runs();
  }
}

// Puts another program at the tool's name just before the first run whose
// arguments start with `at`, then runs as the real runner: the moment between
// the checks and a start, held by the test rather than timed.
class SwappingRunner final : public orchestrator::ProcessRunner {
 public:
  SwappingRunner(fs::path program, fs::path other, std::string at)
      : program_(std::move(program)), other_(std::move(other)), at_(std::move(at)) {}
  // Goes through run_with so the swap happens whichever of the two entry points the code calls.
  orchestrator::ProcessResult run(const orchestrator::ChildProcessOptions& options) const override {
    return run_with(options, [] { return false; });
  }
  orchestrator::ProcessResult run_with(const orchestrator::ChildProcessOptions& options,
                                       const std::function<bool()>& should_cancel) const override {
    std::string args;
    for (const auto& a : options.args) args += (args.empty() ? "" : " ") + a;
    // Done once only: the rename uses up the other file, so a second attempt would throw. The flag
    // is mutable because the runner's interface is const.
    if (!swapped_ && args.starts_with(at_)) {
      swapped_ = true;
      // A rename replaces the name in one step and leaves the old file in existence while a
      // descriptor to it is open. The run that follows therefore finds the other program under
      // options.program, but the checked one behind options.program_fd.
      fs::rename(other_, program_);
    }
    return real_.run_with(options, should_cancel);
  }

 private:
  fs::path program_;
  fs::path other_;
  std::string at_;
  mutable bool swapped_ = false;
  orchestrator::SystemProcessRunner real_;
};

// The file that passed the checks is the file started: a program put at the
// tool's name after them (one that leaves a mark) never runs, at the probe's
// first run or at the install's run after the re-probe.
TEST_F(UnityToolTest, TheCheckedToolIsTheOneStarted) {
  tool_.modules = R"({"success":true,"command":"install-modules","errors":[]})";
  const orchestrator::EditorDownloadPolicy policy;
  const fs::path mark = dir_ / "swapped-ran";
  const fs::path other = dir_ / "tools" / "bin" / "other.exe";
  struct Case {
    const char* name;
    std::string at;
    bool install;
  };
  // The second prefix passes over the re-probe's own "install-modules --help" run, which lacks the
  // leading options, so the swap waits for the real install. The first prefix matches the first
  // run of a CLI probe.
  const std::vector<Case> cases = {
      {"at the probe's first run", "--version", false},
      {"at the install after the re-probe", "--no-log-proxy --format json install-modules", true},
  };
  for (const auto& c : cases) {
    // Written anew for each case, since the swap of the case before left the other program at this
    // name.
    test::write_stand_in_tool(cli(), tool_);
    const auto planned = probe_unity_cli(ctx_, cli(), InstallerKind::unity_cli, "D:\\Unity");
    ASSERT_TRUE(planned) << c.name;
    test_support::write_file(other, "#!/bin/sh\necho ran >> " + test::shell_quoted(mark.string()) + "\nexit 0\n");
    fs::permissions(other, fs::perms::owner_all);
    UnityToolContext ctx = ctx_;
    ctx.runner = std::make_shared<SwappingRunner>(cli(), other, c.at);
    if (c.install) {
      test::RecordingSink sink;
      EXPECT_EQ(run_unity_cli_install(ctx, DeploymentTarget::android_modules, *planned, named(dir_ / "data"), policy,
                                      sink),
                std::nullopt)
          << c.name;
    } else {
      // Equal to the plan, digest included, although the name holds another program by the end:
      // the digest is taken after the runs, from the file opened at the start.
      EXPECT_EQ(probe_unity_cli(ctx, cli(), InstallerKind::unity_cli, "D:\\Unity"), planned) << c.name;
    }
    // The rename moved the other file away, so its absence proves that the swap took place.
    // Without this check a prefix that never matched would let the test pass for nothing.
    EXPECT_FALSE(fs::exists(other)) << c.name << ": the swap was made";
    EXPECT_FALSE(fs::exists(mark)) << c.name;
    fs::remove(mark);
  }
}

TEST_F(UnityToolTest, TheEditorRoadStopsBeforeTheInstaller) {
  const auto policy = orchestrator::editor_download_policy(orchestrator::DetectedRegion::other, false);
  const std::string dry = "--no-log-proxy --format json install 2022.3.22f1 --changeset 887be4894c44 --architecture "
                          "x86_64 --force --dry-run\n";
  auto result = [](const std::string& architecture, const std::string& checksum) {
    return R"({"success":true,"command":"install","errors":[],"data":{"editor":{"version":"2022.3.22f1","architecture":")" +
           architecture + R"(","checksum":")" + checksum + R"("}}})";
  };
  struct Case {
    const char* name;
    std::string printed;
    int exit_code;
    std::string answer_at;  // the report the sink answers cancelled
    std::optional<std::string> code;
    std::vector<std::string> lines;
    bool dry_run_ran;
  };
  // An empty answer_at lets the reports pass. A mismatch in the dry run gives the caller
  // hub_fallback_required, while the cause, editor_source_changed, stands only in the
  // source_failed line. A dry run with exit code 1 gets the cause install_failed, since its result
  // is mapped before the document is looked at. In both cancelled cases the sink's own code is
  // returned instead, and the first one stops before the dry run is started.
  const std::vector<Case> cases = {
      {"cancelled at resolving_source", result("x86_64", "md5-dGVzdA=="), 0, "resolving_source official",
       "qor.deployment.cancelled", {"resolving_source official"}, false},
      {"another architecture", result("arm64", "md5-dGVzdA=="), 0, "", "qor.deployment.hub_fallback_required",
       {"resolving_source official", "source_failed official qor.deployment.editor_source_changed"}, true},
      {"another checksum", result("x86_64", "md5-b3RoZXI="), 0, "", "qor.deployment.hub_fallback_required",
       {"resolving_source official", "source_failed official qor.deployment.editor_source_changed"}, true},
      {"dry run failed", R"({"success":false,"command":"install","errors":[]})", 1, "",
       "qor.deployment.hub_fallback_required",
       {"resolving_source official", "source_failed official qor.deployment.install_failed"}, true},
      {"cancelled at source_failed", result("arm64", "md5-dGVzdA=="), 0,
       "source_failed official qor.deployment.editor_source_changed", "qor.deployment.cancelled",
       {"resolving_source official", "source_failed official qor.deployment.editor_source_changed"}, true},
  };
  for (const auto& c : cases) {
    tool_.dry_run = c.printed;
    tool_.dry_run_exit = c.exit_code;
    auto installer = write_and_probe();
    ASSERT_TRUE(installer) << c.name;
    fs::remove(tool_.log);
    test::RecordingSink sink;
    sink.answer_at = c.answer_at;
    EXPECT_EQ(run_unity_cli_install(ctx_, DeploymentTarget::unity_editor, *installer, named(dir_ / "data"), policy, sink),
              c.code)
        << c.name;
    EXPECT_EQ(sink.lines, c.lines) << c.name;
    EXPECT_EQ(runs().ends_with(dry), c.dry_run_ran) << c.name << ": " << runs();
  }

  // A tool that changed since the plan (another digest), or a bootstrap
  // record, is refused before anything runs.
  auto installer = write_and_probe();
  ASSERT_TRUE(installer);
  auto changed = *installer;
  changed.file_sha256 = std::string(64, '0');
  test::RecordingSink sink;
  EXPECT_EQ(run_unity_cli_install(ctx_, DeploymentTarget::unity_editor, changed, named(dir_ / "data"), policy, sink),
            "qor.deployment.plan_changed");
  changed = *installer;
  changed.kind = InstallerKind::unity_cli_bootstrap;
  EXPECT_EQ(run_unity_cli_install(ctx_, DeploymentTarget::unity_editor, changed, named(dir_ / "data"), policy, sink),
            "qor.deployment.plan_changed");
  EXPECT_EQ(run_unity_cli_install(ctx_, DeploymentTarget::steam, *installer, named(dir_ / "data"), policy, sink),
            "qor.deployment.action_refused");
  EXPECT_TRUE(sink.lines.empty());
}

TEST_F(UnityToolTest, TheEditorRoadInstallsFromTheInstallerAndRegisters) {
  const char* bin = std::getenv("QOR_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  ctx_.runner = std::make_shared<orchestrator::SystemProcessRunner>(
      nullptr, orchestrator::installer_host_launcher(std::string(bin) + "/qor-installer-host"), nullptr);
  // These bytes stand for the installer. Their MD5 is pinned and the file is put at the
  // installer's path in the data folder beforehand, so the reports go straight to verifying and
  // show no download.
  const std::string setup = "QOR test editor setup";
  ctx_.pins.editor_md5_global = support::md5_hex(setup);
  test_support::write_file(editor_installer_path(dir_ / "data", orchestrator::EditorEdition::global), setup);
  const fs::path editor = dir_ / "D" / "Unity" / "2022.3.22f1" / "Editor";
  // Describes what the installer's run should leave behind: the Editor folder, Unity.exe and a
  // version resource naming 2022.3.22f1, the same version the reports below carry.
  test_support::write_file(dir_ / "scenario", "create=" + editor.string() + "\nfile=" + (editor / "Unity.exe").string() +
                                                  "=editor\nfile=" + (editor / "Unity.exe").string() +
                                                  R"(.version-resource.json={"strings":{"040904b0":{"ProductVersion":"2022.3.22f1"}}})"
                                                  "\n");
  ::setenv("QOR_INSTALLER_HOST_SCENARIO", (dir_ / "scenario").c_str(), 1);
  tool_.dry_run = R"({"success":true,"command":"install","errors":[],"data":{"editor":{"version":"2022.3.22f1","architecture":"x86_64","checksum":"md5-dGVzdA=="}}})";
  auto installer = write_and_probe();
  ASSERT_TRUE(installer);
  fs::remove(tool_.log);
  test::RecordingSink sink;
  EXPECT_EQ(run_unity_cli_install(ctx_, DeploymentTarget::unity_editor, *installer, named(dir_ / "data"),
                                  orchestrator::editor_download_policy(orchestrator::DetectedRegion::other, false), sink),
            std::nullopt);
  ::unsetenv("QOR_INSTALLER_HOST_SCENARIO");
  // The text has 21 bytes, so the two verifying lines read 0/21 and 21/21.
  const std::string size = std::to_string(setup.size());
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"resolving_source official", "verifying 2022.3.22f1 0/" + size,
                                                  "verifying 2022.3.22f1 " + size + "/" + size, "installing 2022.3.22f1",
                                                  "inspecting 2022.3.22f1", "registering 2022.3.22f1"}));
  // Four lines of the re-probe, then the dry run, then the registration. The CLI gets no install
  // command without --dry-run, as the editor came from the installer. The registered path is in
  // the D: form of the root, not the temporary folder it maps to.
  EXPECT_EQ(runs(),
            "--version\ninstall --help\ninstall-modules --help\ninstall-path --get\n"
            "--no-log-proxy --format json install 2022.3.22f1 --changeset 887be4894c44 --architecture x86_64 --force "
            "--dry-run\n--no-log-proxy --format json editors add D:\\Unity\\2022.3.22f1\\Editor\\Unity.exe\n");
}

}  // namespace
}  // namespace qor::pm::unity_install_test
