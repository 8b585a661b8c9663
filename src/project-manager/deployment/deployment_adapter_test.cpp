/*
 * Drives DeploymentAdapter through its public calls inside a temporary folder, with the runner,
 * signer check, drive mapping, waits and core-software observation replaced by the fixture. An
 * adapter takes its own copy of config_, but the fake runner and the callbacks in that copy still
 * lead back to the fixture, so a test can change answers after building the adapter. The install
 * tests follow one path: take the lock, run the installer, then observe until the component is
 * verified. One test uses the real runner with a helper program, and the last checks settings from
 * a made-up environment.
 */
#include "project-manager/deployment/deployment_adapter.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "project-manager/named_test_util.h"
#include "project-manager/deployment/deployment_lock.h"
#include "project-manager/deployment/deployment_test_util.h"
#include "project-manager/installers/installer_test_util.h"
#include "tests/support/temp_dir.h"
#include "tests/support/source_texts.h"

namespace qor::pm::deployment_adapter_test {
namespace {

namespace fs = std::filesystem;
using orchestrator::ComponentPresence;
using orchestrator::DeploymentIntent;
using orchestrator::DeploymentObservation;
using orchestrator::DeploymentPurpose;
using orchestrator::DeploymentTarget;
using orchestrator::EnvironmentCheckItemV1;
using orchestrator::Presence;

// Answers every run with what the test sets.
class FakeRunner final : public orchestrator::ProcessRunner {
 public:
  orchestrator::ProcessResult run(const orchestrator::ChildProcessOptions& o) const override {
    // Counted before answering, so a run that times out counts as well; the tests read this to
    // prove that a refused action started nothing.
    ++runs;
    return answer(o);
  }
  orchestrator::ProcessResult run_with(const orchestrator::ChildProcessOptions& o,
                                       const std::function<bool()>&) const override {
    // The callback is ignored and the call goes through run(), so one counter covers both entry
    // points.
    return run(o);
  }
  // Must be set before the first run, since calling an empty std::function throws; the fixture
  // sets a default that exits with 0.
  std::function<orchestrator::ProcessResult(const orchestrator::ChildProcessOptions&)> answer;
  // Mutable because the runner interface is const.
  mutable int runs = 0;
};

// A process that ended by itself with `code` and left nothing of its tree running, as opposed to
// the timed-out output built further down.
orchestrator::ChildProcessOutput exited(int code) {
  orchestrator::ChildProcessOutput o;
  o.exit_code = code;
  o.process_tree_ended = true;
  return o;
}

EnvironmentCheckItemV1 item(std::string id, Presence presence, support::json::Value facts) {
  EnvironmentCheckItemV1 i;
  i.check_id = std::move(id);
  i.presence = presence;
  i.facts = std::move(facts);
  return i;
}

// The default root lies on drive D, which the fixture maps into the temporary folder, so
// "D:\\Unity" is read from dir_/D/Unity.
DeploymentIntent intent(std::vector<DeploymentPurpose> purposes, std::string root = "D:\\Unity") {
  return DeploymentIntent{std::move(purposes), std::move(root), true, std::nullopt};
}

// Tests set steam_from_ and the runner's answer at any time, but must change config_ before they
// build an adapter, because the adapter keeps a copy.
class DeploymentAdapterTest : public ::testing::Test {
 protected:
  DeploymentAdapterTest() {
    fs::create_directories(dir_ / "D" / "Unity");
    fs::create_directories(dir_ / "steam");
    config_.data_root = support::RootName::named(dir_ / "data");
    config_.mutex_folder = test::lock_folder_at(dir_ / "locks");
    config_.tools.runner = runner_;
    // Accepts the signer, so the self-made installer file can pass as a signed one.
    config_.tools.signer_check = test::accepting({}, true);
    config_.tools.host_path = host_path_from({{'D', dir_ / "D"}});
    // Captures the fixture, so the counter and steam_from_ stay live inside the adapter's copy of
    // the configuration.
    config_.observe_core = [this](const orchestrator::EnvironmentLocations&) {
      ++observations_;
      // With steam_from_ = 4, observations 1 to 3 report Steam as not detected and the fourth
      // onwards as detected; with 0 the first condition fails and Steam never appears.
      const bool seen = steam_from_ > 0 && observations_ >= steam_from_;
      // The file is written in the same observation that first reports the folder, so the reported
      // path has content behind it from that moment.
      if (seen) test_support::write_file(dir_ / "steam" / "steam.sh", "steam");
      return std::vector<EnvironmentCheckItemV1>{
          seen ? item("steam", Presence::detected, {{"path", (dir_ / "steam").string()}})
               : item("steam", Presence::not_detected, support::json::Value::object())};
    };
    // Records the wait instead of sleeping, so even the full run of fifteen waits costs no time.
    config_.sleep = [this](std::chrono::seconds s) { sleeps_.push_back(s.count()); };
    // The configuration requires a detector that is not null, even in tests that never ask for a
    // region.
    config_.region_detector = std::make_shared<DownloadRegionDetector>();
    runner_->answer = [](const orchestrator::ChildProcessOptions&) { return exited(0); };
  }

  // A verified Steam installer already in its folder: no download happens.
  void cache_steam_installer() {
    // Placed below the data root, where the adapter looks before downloading; the path and the
    // file name must match what the Steam installer code expects.
    test_support::write_file(config_.data_root->path() / "environment" / "steam" / "SteamSetup.exe",
                             test::signed_pe(dir_.path(), "QOR test Steam setup", test::steam_signer()));
  }

  // Folder name and version are separate arguments so that a test can put the wrong version into a
  // correctly named folder.
  void editor(const std::string& folder, const std::string& version) {
    const fs::path exe = dir_ / "D" / "Unity" / folder / "Editor" / "Unity.exe";
    test_support::write_file(exe, "editor");
    // The version is given by a JSON file beside the executable, because the executable here is
    // plain text and has no version resource of its own.
    test_support::write_file(exe.string() + ".version-resource.json",
                             R"({"strings":{"040904b0":{"ProductVersion":")" + version + R"("}}})");
  }

  void android_player(const std::string& folder) {
    const fs::path player = dir_ / "D" / "Unity" / folder / "Editor/Data/PlaybackEngines/AndroidPlayer";
    // Together these four files make a player folder that counts as complete; their content is a
    // mere placeholder.
    for (const char* f : {"SDK/platform-tools/adb.exe", "NDK/source.properties", "OpenJDK/bin/java.exe",
                          "UnityEditor.Android.Extensions.dll"}) {
      test_support::write_file(player / f, "x");
    }
  }

  // Declared first and therefore destroyed last, after the configuration and the runner that refer
  // to paths inside it.
  test_support::TempDir dir_;
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  DeploymentAdapterConfig config_;
  // Counts across all adapters of one test, so a test with a second phase sets it back to 0 first.
  int observations_ = 0;
  int steam_from_ = 0;  // the observation from which Steam is there (0: never)
  std::vector<long> sleeps_;
};

TEST_F(DeploymentAdapterTest, SteamSeenOnTheFourthObservationAfterThreeWaits) {
  cache_steam_installer();
  steam_from_ = 4;
  DeploymentAdapter adapter(config_);
  test::RecordingSink sink;
  EXPECT_EQ(adapter.execute_intent(intent({DeploymentPurpose::desktop_play}), DeploymentTarget::steam, std::nullopt,
                                   sink),
            std::nullopt);
  // The installer runs once; a failed verification attempt repeats the observation, not the
  // installation.
  EXPECT_EQ(runner_->runs, 1);
  EXPECT_EQ(observations_, 4);
  // Waits fall between attempts: after the first, second and third observation, and none after the
  // successful fourth.
  EXPECT_EQ(sleeps_, (std::vector<long>{1, 1, 1}));
  // The run's own inspecting report, then one per verification attempt.
  ASSERT_GE(sink.lines.size(), 6u);
  // The size check above keeps this iterator in range. Six lines are one installing report, the
  // run's own inspecting report and four attempts; whatever was reported earlier is left open.
  const std::vector<std::string> tail(sink.lines.end() - 6, sink.lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"installing official", "inspecting official", "inspecting official",
                                            "inspecting official", "inspecting official", "inspecting official"}));
}

TEST_F(DeploymentAdapterTest, SteamNeverSeenFailsAfterSixteenObservations) {
  cache_steam_installer();
  DeploymentAdapter adapter(config_);
  test::RecordingSink sink;
  EXPECT_EQ(adapter.execute_intent(intent({DeploymentPurpose::desktop_play}), DeploymentTarget::steam, std::nullopt,
                                   sink),
            "qor.deployment.verification_failed");
  EXPECT_EQ(observations_, 16);
  // One fewer than the observations, because nothing is waited for after the sixteenth and last
  // attempt.
  EXPECT_EQ(sleeps_.size(), 15u);

  // A sink that answers during the waits stops the verification at once.
  observations_ = 0;
  test::RecordingSink cancelling;
  // Makes the sink answer with its cancel code at the first inspecting report.
  cancelling.answer_at = "inspecting official";
  EXPECT_EQ(adapter.verify_component_with_retries("steam", cancelling, intent({DeploymentPurpose::desktop_play})),
            "qor.deployment.cancelled");
  // Zero shows that an attempt reports first and observes afterwards, so a cancelled verification
  // does not look at the machine at all.
  EXPECT_EQ(observations_, 0);
}

TEST_F(DeploymentAdapterTest, RefusalsBeforeAndAfterTheLock) {
  DeploymentAdapter adapter(config_);
  test::RecordingSink sink;
  const auto desktop = intent({DeploymentPurpose::desktop_play});
  const auto avatar = intent({DeploymentPurpose::pc_avatar});
  const orchestrator::DeploymentInstaller installer{orchestrator::InstallerKind::unity_cli, "/x/unity.exe",
                                                    "1.0.0-beta.11", std::string(64, 'a'), "d:/unity/"};
  auto other_root = installer;
  // The intent's root is D:\Unity, so an installer record made for D:\Editors no longer belongs to
  // the plan and must be refused.
  other_root.editor_root = "D:\\Editors";
  struct Case {
    const char* name;
    DeploymentIntent intent;
    DeploymentTarget target;
    std::optional<orchestrator::DeploymentInstaller> installer;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"retain", desktop, static_cast<DeploymentTarget>(0), std::nullopt, "qor.deployment.action_refused"},
      {"inspect", desktop, static_cast<DeploymentTarget>(2), std::nullopt, "qor.deployment.action_refused"},
      {"editor without installer", avatar, DeploymentTarget::unity_editor, std::nullopt,
       "qor.deployment.installer_unavailable"},
      {"cli without installer", avatar, DeploymentTarget::unity_cli, std::nullopt,
       "qor.deployment.installer_unavailable"},
      {"modules for another root", avatar, DeploymentTarget::android_modules, other_root, "qor.deployment.plan_changed"},
      {"cli for another root", avatar, DeploymentTarget::unity_cli, other_root, "qor.deployment.plan_changed"},
      {"pico without region", desktop, DeploymentTarget::pico_runtime, std::nullopt, "qor.deployment.invalid_intent"},
      {"invalid root", intent({DeploymentPurpose::desktop_play}, "C:\\"), DeploymentTarget::steam, std::nullopt,
       "qor.deployment.invalid_location"},
      {"no purpose", intent({}), DeploymentTarget::steam, std::nullopt, "qor.deployment.invalid_intent"},
  };
  // One adapter serves all cases, so a refusal that kept the lock would show up as
  // "qor.deployment.busy" in a later case.
  for (const auto& c : cases) {
    EXPECT_EQ(adapter.execute_intent(c.intent, c.target, c.installer, sink), c.code) << c.name;
  }
  // The sink is shared too: not one of the refusals reported any progress before answering.
  EXPECT_TRUE(sink.lines.empty());
  EXPECT_EQ(runner_->runs, 0);

  // An invalid intent is refused before the lock is touched: with the lock
  // folder unusable only valid intents see it.
  test_support::write_file(dir_ / "not-a-folder", "");
  // A plain file stands where the folder should be. The adapter built above still has the old
  // folder in its copy, hence the second adapter.
  config_.mutex_folder = test::lock_folder_at(dir_ / "not-a-folder");
  DeploymentAdapter no_lock(config_);
  EXPECT_EQ(no_lock.execute_intent(intent({}), DeploymentTarget::steam, std::nullopt, sink),
            "qor.deployment.invalid_intent");
  EXPECT_EQ(no_lock.execute_intent(desktop, DeploymentTarget::steam, std::nullopt, sink),
            "qor.deployment.lock_unavailable");
}

TEST_F(DeploymentAdapterTest, AnotherHolderMakesEveryInstallBusy) {
  cache_steam_installer();
  steam_from_ = 1;
  DeploymentAdapter adapter(config_);
  test::RecordingSink sink;
  const auto desktop = intent({DeploymentPurpose::desktop_play});
  {
    // Taken in this same process, which shows that the lock also excludes a second holder within
    // one process. It is let go at the end of the block.
    auto held = DeploymentLock::try_acquire(config_.mutex_folder);
    ASSERT_TRUE(held);
    EXPECT_EQ(adapter.execute_intent(desktop, DeploymentTarget::steam, std::nullopt, sink), "qor.deployment.busy");
    // This target is refused as an action when the lock is free; busy here shows that the lock is
    // taken before the target is judged.
    EXPECT_EQ(adapter.execute_intent(desktop, static_cast<DeploymentTarget>(0), std::nullopt, sink),
              "qor.deployment.busy");
  }
  EXPECT_EQ(runner_->runs, 0);
  // Succeeds at the first try because the holder cleared its owner record on release; a record
  // left behind would have read as abandoned and answered busy once more.
  EXPECT_EQ(adapter.execute_intent(desktop, DeploymentTarget::steam, std::nullopt, sink), std::nullopt);
}

TEST_F(DeploymentAdapterTest, AnInstallerPastItsLimitKeepsTheLockUntilItEnds) {
  cache_steam_installer();
  steam_from_ = 1;
  auto held = std::make_shared<test::HeldInstaller>();
  runner_->answer = [held](const orchestrator::ChildProcessOptions& o) {
    // The configured limit must reach the runner unchanged.
    EXPECT_EQ(o.time_limit, (orchestrator::RunDuration{0, 5'000'000}));
    orchestrator::ChildProcessOutput out;
    out.timed_out = true;
    // Hands over the process that outlived its limit; the adapter needs this handle to keep the
    // lock until the process ends.
    out.still_running = held;
    return orchestrator::ProcessResult(out);
  };
  config_.installer_run_limit = {0, 5'000'000};
  DeploymentAdapter adapter(config_);
  test::RecordingSink sink;
  const auto desktop = intent({DeploymentPurpose::desktop_play});
  EXPECT_EQ(adapter.execute_intent(desktop, DeploymentTarget::steam, std::nullopt, sink),
            "qor.deployment.installer_timed_out");
  // The first call has already returned, so the lock is now held by the waiter on its own thread
  // and not by any caller.
  EXPECT_EQ(adapter.execute_intent(desktop, DeploymentTarget::steam, std::nullopt, sink), "qor.deployment.busy");
  EXPECT_EQ(runner_->runs, 1);

  // Once the installer has ended, the waiter lets the lock go.
  runner_->answer = [](const orchestrator::ChildProcessOptions&) { return exited(0); };
  // The new answer has to be in place before this, or the next run would time out again.
  held->end();
  // Repeated while busy, because the waiter lets the lock go on its own thread, some time after
  // end() returns.
  EXPECT_EQ(test::while_busy([&] { return adapter.execute_intent(desktop, DeploymentTarget::steam, std::nullopt, sink); }),
            std::nullopt);
  // The busy attempts in between never reached the runner, so however many there were, the count
  // grows by one.
  EXPECT_EQ(runner_->runs, 2);
}

TEST_F(DeploymentAdapterTest, TheInstallerHostPastItsLimitHoldsTheLockUntilItEnds) {
  // The folder with the built helper programs; without it the test fails here, before it has
  // changed the environment.
  const char* bin = std::getenv("QOR_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  cache_steam_installer();
  steam_from_ = 1;
  // Each host reads the scenario its start was given.
  test_support::write_file(dir_ / "slow", "wait_file=" + (dir_ / "let-it-end").string() + "\nrecord=" +
                                              (dir_ / "first-ended").string() + "\n");
  // Names no file to wait for, so this host ends by itself and leaves its record as proof that it
  // ran.
  test_support::write_file(dir_ / "quick", "record=" + (dir_ / "second").string() + "\n");
  ::setenv("QOR_INSTALLER_HOST_SCENARIO", (dir_ / "slow").c_str(), 1);
  // Replaces the fake with the real runner, whose launcher starts the helper program as the
  // installer host.
  config_.tools.runner = std::make_shared<orchestrator::SystemProcessRunner>(
      nullptr, orchestrator::installer_host_launcher(std::string(bin) + "/qor-installer-host"), nullptr);
  config_.installer_run_limit = {3, 0};
  DeploymentAdapter adapter(config_);
  test::RecordingSink sink;
  const auto desktop = intent({DeploymentPurpose::desktop_play});
  EXPECT_EQ(adapter.execute_intent(desktop, DeploymentTarget::steam, std::nullopt, sink),
            "qor.deployment.installer_timed_out");
  ::setenv("QOR_INSTALLER_HOST_SCENARIO", (dir_ / "quick").c_str(), 1);
  EXPECT_EQ(adapter.execute_intent(desktop, DeploymentTarget::steam, std::nullopt, sink), "qor.deployment.busy");
  // The scenario was already switched to the quick one, so a host started by the busy call would
  // have been able to write this record.
  EXPECT_FALSE(fs::exists(dir_ / "second"));
  // The slow host waits for this file; until it exists the host outlasts any limit, which keeps
  // the timeout from depending on machine speed.
  test_support::write_file(dir_ / "let-it-end", "");
  EXPECT_EQ(test::while_busy([&] { return adapter.execute_intent(desktop, DeploymentTarget::steam, std::nullopt, sink); }),
            std::nullopt);
  // The lock came free only once the first installer had ended.
  EXPECT_TRUE(fs::exists(dir_ / "first-ended"));
  EXPECT_TRUE(fs::exists(dir_ / "second"));
  ::unsetenv("QOR_INSTALLER_HOST_SCENARIO");
}

TEST_F(DeploymentAdapterTest, ObservationsOfEditorsModulesAndTheCli) {
  DeploymentAdapter adapter(config_);
  // Expected paths keep their Windows form although the files are read from the temporary folder.
  const std::string player_c1 = "D:\\Unity\\2022.3.22f1c1\\Editor\\Data\\PlaybackEngines\\AndroidPlayer";
  const std::string player_f1 = "D:\\Unity\\2022.3.22f1\\Editor\\Data\\PlaybackEngines\\AndroidPlayer";

  // Nothing there: both folders missing, the first chosen; no CLI for play.
  auto seen = adapter.observe_global(intent({DeploymentPurpose::desktop_play}));
  EXPECT_EQ(seen, (std::vector<DeploymentObservation>{
                      {"steam", ComponentPresence::missing, std::nullopt, std::nullopt},
                      {"android_modules", ComponentPresence::missing, player_f1, "2022.3.22f1"},
                      {"unity_editor", ComponentPresence::missing, "D:\\Unity\\2022.3.22f1", "2022.3.22f1"}}));
  // Play alone involves no editor work, so there is no installer to name.
  EXPECT_EQ(adapter.observe_targets(intent({DeploymentPurpose::desktop_play})), std::nullopt);

  // The plain folder holds no editor, the China one does: the modules are
  // looked for under the China editor.
  fs::create_directories(dir_ / "D" / "Unity" / "2022.3.22f1");
  editor("2022.3.22f1c1", "2022.3.22f1c1");
  android_player("2022.3.22f1c1");
  // An avatar purpose adds the Unity CLI as a fourth observation after the three seen for play.
  seen = adapter.observe_global(intent({DeploymentPurpose::quest_avatar}));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1], (DeploymentObservation{"android_modules", ComponentPresence::verified, player_c1, "2022.3.22f1c1"}));
  EXPECT_EQ(seen[2], (DeploymentObservation{"unity_editor", ComponentPresence::verified, "D:\\Unity\\2022.3.22f1c1",
                                            "2022.3.22f1c1"}));
  EXPECT_EQ(seen[3], (DeploymentObservation{"unity_cli", ComponentPresence::missing, std::nullopt, std::nullopt}));

  // A complete player folder under an unsuitable editor is still missing.
  fs::remove_all(dir_ / "D" / "Unity");
  // The folder name fits but the product version inside does not, and it is the version that
  // decides.
  editor("2022.3.22f1", "2021.3.1f1");
  android_player("2022.3.22f1");
  seen = adapter.observe_global(intent({DeploymentPurpose::desktop_play}));
  // The modules carry the version of the editor found, 2021.3.1f1, and not the wanted one.
  EXPECT_EQ(seen[1], (DeploymentObservation{"android_modules", ComponentPresence::missing, player_f1, "2021.3.1f1"}));
  EXPECT_EQ(seen[2].presence, ComponentPresence::unsuitable);
}

TEST_F(DeploymentAdapterTest, TheEditorWorkFallsBackToTheBootstrapRecord) {
  DeploymentAdapter adapter(config_);
  auto installer = adapter.observe_targets(intent({DeploymentPurpose::pc_avatar}));
  ASSERT_TRUE(installer);
  EXPECT_EQ(installer->kind, orchestrator::InstallerKind::unity_cli_bootstrap);
  // No file was placed at this path: the record tells where the bootstrap CLI belongs, not that it
  // is already there.
  EXPECT_EQ(installer->location,
            (config_.data_root->path() / "environment/unity-cli/1.0.0-beta.11/bin/unity.exe").string());
  EXPECT_EQ(installer->editor_root, "D:\\Unity");
}

TEST(DeploymentAdapterSettings, TheDataRootAndTheCandidates) {
  struct Case {
    std::map<std::string, std::string> env;
    fs::path data_root;
    std::size_t candidates;
  };
  // LOCALAPPDATA and UNITY_CLI_HOME each add a second candidate. In the first case /p wins as the
  // data root, yet LOCALAPPDATA still contributes its candidate, which gives 2.
  const std::vector<Case> cases = {
      {{{"QOR_PROVIDER_DATA", "/p"}, {"LOCALAPPDATA", "/l"}}, "/p", 2},
      {{{"QOR_PROVIDER_DATA", ""}}, "", 1},
      {{{"LOCALAPPDATA", "/l"}, {"HOME", "/h"}}, "/l/QOR", 2},
      // Neither: the XDG data folder stands in.
      {{{"HOME", "/h"}}, "/h/.local/share/qor", 1},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/x/"}}, "/x/qor", 1},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}}, "/h/.local/share/qor", 1},
      {{{"UNITY_CLI_HOME", "/u"}, {"HOME", "/h"}}, "/h/.local/share/qor", 2},
  };
  for (const auto& c : cases) {
    const auto config = provider_adapter_config({}, support::testing::SourceTexts::environment([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      // An unset name gives nothing, which the settings treat differently from a name set to an
      // empty text.
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    }));
    ASSERT_TRUE(config.data_root);
    EXPECT_EQ(config.data_root->path(), support::RootName::named(c.data_root).path());
    // Stops the case on a wrong count, so that reading the first candidate below stays in range.
    ASSERT_EQ(config.unity_cli_candidates.size(), c.candidates);
    // The bootstrap CLI must come first, because candidates are probed in order.
    EXPECT_EQ(config.unity_cli_candidates[0],
              support::RootName::named(c.data_root).path() / "environment/unity-cli/1.0.0-beta.11/bin/unity.exe");
  }
  // No variable gives an absolute folder: no data root (never a relative one).
  for (const std::map<std::string, std::string>& env :
       {std::map<std::string, std::string>{}, {{"HOME", "h"}}, {{"HOME", "h"}, {"XDG_DATA_HOME", "x"}}}) {
    const auto bare = provider_adapter_config({}, support::testing::SourceTexts::environment([&](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::nullopt : std::optional(it->second);
    }));
    EXPECT_FALSE(bare.data_root);
    // Without a data root there is no place for a bootstrap CLI, and no variable here names
    // another candidate.
    EXPECT_TRUE(bare.unity_cli_candidates.empty());
    // The lock folder: the user's, unless the lookup names one (test builds).
    EXPECT_EQ(bare.mutex_folder.string(), platform::default_named_mutex_folder().string());
  }
  for (const auto& [named, want] : {std::pair{"/m/locks/", "/m/locks"}, std::pair{"", ""}}) {
    const auto config = provider_adapter_config({}, support::testing::SourceTexts::environment([&](std::string_view name) -> std::optional<std::string> {
      return name == "QOR_TEST_NAMED_MUTEX_FOLDER" ? std::optional<std::string>(named) : std::nullopt;
    }));
    // The trailing slash of "/m/locks/" is dropped. An empty wanted text stands for the user's
    // default folder.
    EXPECT_EQ(config.mutex_folder.string(), *want ? want : platform::default_named_mutex_folder().string()) << named;
  }
}

}  // namespace
}  // namespace qor::pm::deployment_adapter_test
