/*
 * Runs the editor, project-settings and package-client checks against a temporary home folder and
 * compares their results with exact JSON text or single fields. A test derives the locations from
 * that home, puts files below it, then calls the check again to see the result follow the disk.
 * The client check is driven twice: with a runner that returns prepared results, which also shows
 * the options it was given, and with the system runner on small shell scripts.
 */
#include "orchestrator/environment/create_checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orchestrator/task_store/task_store_test_util.h"

namespace qor::orchestrator::create_checks_test {
namespace {

namespace fs = std::filesystem;

// The framework builds a new fixture for each test, so temp_ and the files below it are not shared
// between tests.
class CreateChecks : public ::testing::Test {
 protected:
  EnvironmentLocations locations() const {
    return install_locations_for({{"HOME", temp_.path().string()}}, LocationLayout::linux_host, nullptr);
  }
  // Comparing the whole item as text makes the key order and the null fields part of the
  // expectation.
  std::string line(const EnvironmentCheckItemV1& item) const {
    return support::json::write_compact(environment_check_item_json(item));
  }
  std::string home() const { return temp_.path().string(); }
  testing::TempDir temp_;
};

TEST_F(CreateChecks, UnityEditors) {
  const std::string root = home() + "/Unity/Hub/Editor";
  // Nothing exists below the home yet: an absent editors folder is reported without an error code,
  // and the facts still name the folder that was looked at.
  EXPECT_EQ(line(observe_unity_editors(locations())),
            R"({"schemaVersion":1,"checkId":"unity_editors","zone":"create","presence":"not_detected",)"
            R"("errorCode":null,"facts":{"root":")" + root + R"("}})");
  // The older version is made first and also sorts first by name, so the expected 2022-before-2019
  // order can only come from the newest-first sort.
  for (const char* version : {"2019.4.31f1", "2022.3.22f1"}) fs::create_directories(root + "/" + version + "/Editor");
  const auto item = observe_unity_editors(locations());
  EXPECT_EQ(item.presence, Presence::detected);
  // The guidance code is a view of static text, so it stays valid after the temporary optional it
  // was read from is gone.
  const auto production = classify_editor_target_text("2022.3.22f1")->guidance_code;
  const auto migration = classify_editor_target_text("2019.4.31f1")->guidance_code;
  EXPECT_EQ(support::json::write_compact(item.facts),
            R"({"root":")" + root + R"(","productionTarget":"2022.3.22f1","editors":[)"
            R"({"version":"2022.3.22f1","path":")" + root + R"(/2022.3.22f1","classification":"production_target",)"
            R"("guidanceCode":")" + std::string(production) + R"("},)"
            R"({"version":"2019.4.31f1","path":")" + root + R"(/2019.4.31f1","classification":"migration_source",)"
            R"("guidanceCode":")" + std::string(migration) + R"("}]})");
}

TEST_F(CreateChecks, CreatorCompanionProjects) {
  const auto reader = file_vcc_settings_reader();
  // With no settings file yet, the paths are null and the counts zero, and this is not treated as
  // an error.
  EXPECT_EQ(line(observe_vcc_projects(locations(), *reader)),
            R"({"schemaVersion":1,"checkId":"vcc","zone":"create","presence":"not_detected","errorCode":null,)"
            R"("facts":{"settingsPath":null,"projectsSource":null,"registeredProjects":0,"registeredFolders":0,)"
            R"("diagnostics":[]}})");

  const std::string settings = home() + "/.local/share/VRChatCreatorCompanion/settings.json";
  fs::create_directories(fs::path(settings).parent_path());
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next check reads it. Of the three userProjects entries the number 1 is skipped, which gives
  // registeredProjects 2 and one warning.
  std::ofstream(settings) << R"({"userProjects": ["/a", 1, "/b"], "localProjectFolders": ["/f"]})";
  EXPECT_EQ(line(observe_vcc_projects(locations(), *reader)),
            R"({"schemaVersion":1,"checkId":"vcc","zone":"create","presence":"detected","errorCode":null,)"
            R"("facts":{"settingsPath":")" + settings + R"(","projectsSource":"userProjects","registeredProjects":2,)"
            R"("registeredFolders":1,"diagnostics":[{"code":"qor.env_managers.vcc_settings_schema_unexpected",)"
            R"("severity":"warning","detail":")" + settings + R"(: userProjects carries 1 non-string entries; they )"
            R"(were skipped and their projects are not discoverable"}]}})");

  // Opening the stream truncates the previous settings. This is valid JSON with neither project
  // list: the item stays detected but carries an error code. The same reader is used throughout,
  // so it has to see each rewrite.
  std::ofstream(settings) << R"({"other": 1})";
  auto item = observe_vcc_projects(locations(), *reader);
  EXPECT_EQ(item.presence, Presence::detected);
  EXPECT_EQ(item.error_code, "qor.env_managers.vcc_settings_schema_unexpected");
  EXPECT_EQ(item.facts["diagnostics"].size(), 1u);

  // Text that is not JSON gives the same error code as the case before; the presence and the
  // severity tell the two apart.
  std::ofstream(settings) << "{";
  item = observe_vcc_projects(locations(), *reader);
  EXPECT_EQ(item.presence, Presence::detection_failed);
  EXPECT_EQ(item.error_code, "qor.env_managers.vcc_settings_schema_unexpected");
  EXPECT_EQ(item.facts["diagnostics"][0]["severity"], "error");
}

// Answers every run with one canned result and keeps the options it got.
class CannedRunner final : public ProcessRunner {
 public:
  explicit CannedRunner(ProcessResult result) : result_(std::move(result)) {}
  ProcessResult run(const ChildProcessOptions& options) const override {
    seen = options;
    return result_;
  }
  // The callback is never called; going through run() records the options on this path too.
  ProcessResult run_with(const ChildProcessOptions& options, const std::function<bool()>&) const override {
    return run(options);
  }
  // Mutable because run() is const in the interface.
  mutable ChildProcessOptions seen;

 private:
  ProcessResult result_;
};

// An empty code stands for a child that ended without an exit code, such as one killed by a
// signal.
ChildProcessOutput exited(std::optional<std::int32_t> code, std::string out = {}) {
  ChildProcessOutput o;
  o.exit_code = code;
  o.stdout_text = std::move(out);
  return o;
}

TEST_F(CreateChecks, VpmClient) {
  ChildProcessOutput timed_out;
  timed_out.timed_out = true;
  // Left open on purpose: each case appends its own standaloneCli object and the closing brace.
  const std::string embedded = R"({"embedded":{"library":"qor-vpm","version":"1.0.0"},"standaloneCli":)";
  // The version is the trimmed first line, so "  1.2.3\r\nmore" gives "1.2.3", and empty output
  // with exit code 0 still counts as detected. A non-zero exit discards the printed version. A
  // client that cannot be started has no exitCode key, while one that ended without a code has the
  // key with null.
  const std::pair<ProcessResult, std::string> cases[] = {
      {exited(0, "  1.2.3\r\nmore"), R"({"state":"detected","exe":"vpm","version":"1.2.3"})"},
      {exited(0, " 4.5 "), R"({"state":"detected","exe":"vpm","version":"4.5"})"},
      {exited(0), R"({"state":"detected","exe":"vpm","version":""})"},
      {exited(2, "1.2.3\n"), R"({"state":"not_detected","exe":"vpm","exitCode":2})"},
      {exited(std::nullopt), R"({"state":"not_detected","exe":"vpm","exitCode":null})"},
      {timed_out, R"({"state":"detection_failed","exe":"vpm"})"},
      {std::unexpected(ProcessError{ProcessError::Kind::os, 2, "No such file or directory"}),
       R"({"state":"not_detected","exe":"vpm"})"},
  };
  for (const auto& [result, cli] : cases) {
    const CannedRunner runner(result);
    const auto item = observe_vpm_client(locations(), runner, "qor-vpm", "1.0.0", {0, 500000000});
    // The item is detected even when the client is not, since the embedded library is reported
    // either way; the client's own state shows only in standaloneCli.
    EXPECT_EQ(item.presence, Presence::detected);
    EXPECT_EQ(item.zone, CheckZone::create);
    EXPECT_EQ(support::json::write_compact(item.facts), embedded + cli + "}");
    EXPECT_EQ(runner.seen.program, "vpm");
    EXPECT_EQ(runner.seen.args, std::vector<std::string>{"--version"});
    EXPECT_EQ(runner.seen.time_limit, (RunDuration{0, 500000000}));
    EXPECT_EQ(runner.seen.max_output_bytes, 65536u);
    EXPECT_EQ(runner.seen.remove_env, default_child_process_options().remove_env);
  }
}

// The stand-alone client through the provider's own runner: real programs,
// a missing one, the time limit (shrunk here) and the output limit.
TEST_F(CreateChecks, VpmClientThroughTheSystemRunner) {
  const SystemProcessRunner runner;
  struct Case {
    std::string script;  // none: no program at that path
    std::string cli;
  };
  // The fifth case has no script and so no program. In the third the shell kills itself, which
  // leaves no exit code, and in the fourth the sleep outlasts the time limit.
  const Case cases[] = {
      {"printf '  1.2.3\\r\\nmore'", R"({"state":"detected","exe":"<exe>","version":"1.2.3"})"},
      {"echo 1.2.3; exit 2", R"({"state":"not_detected","exe":"<exe>","exitCode":2})"},
      {"kill -9 $$", R"({"state":"not_detected","exe":"<exe>","exitCode":null})"},
      {"sleep 20", R"({"state":"detection_failed","exe":"<exe>"})"},
      {"", R"({"state":"not_detected","exe":"<exe>"})"},
      // One line longer than the limit: its kept part is the version.
      {"printf '%070000d' 0", R"({"state":"detected","exe":"<exe>","version":")" + std::string(65536, '0') + R"("})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto l = locations();
    // A path of its own for each case keeps the case without a script from finding an earlier
    // script.
    l.vpm_cli_command = home() + "/bin/vpm-" + std::to_string(n++);
    if (!c.script.empty()) {
      fs::create_directories(home() + "/bin");
      // The file must be closed before it is run, since Linux refuses to execute a file that is
      // still open for writing; the temporary stream sees to that.
      std::ofstream(l.vpm_cli_command) << "#!/bin/sh\n" << c.script << "\n";
      // A newly written file has no execute permission.
      fs::permissions(l.vpm_cli_command, fs::perms::owner_all);
    }
    const auto item = observe_vpm_client(l, runner, "qor-vpm", "1.0.0", {0, 300000000});
    EXPECT_EQ(item.presence, Presence::detected) << c.script;
    std::string cli = c.cli;
    // The path is known only at run time, so it replaces the five characters of the placeholder
    // here.
    cli.replace(cli.find("<exe>"), 5, l.vpm_cli_command);
    EXPECT_EQ(support::json::write_compact(item.facts["standaloneCli"]), cli) << c.script;
  }
}

}  // namespace
}  // namespace qor::orchestrator
