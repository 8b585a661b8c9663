// The adapter's shared rules over real files and the real stand-in editor:
// the open-project test and refusal, the interactive launch, the editor
// gate, the work project's editor package, and the operations' first checks.

#include "provider-host/wyk_production_adapter/adapter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "orchestrator/process/runner.h"
#include "support/json/json.h"
#include "tests/support/temp_dir.h"
#include "unity-bridge/editor_package.h"
#include "provider-host/routes/environment/unity_license_test_util.h"
#include "provider-host/wyk_production_adapter/library_test_util.h"

namespace qor::host::adapter_test {
namespace {

namespace fs = std::filesystem;
using support::json::Value;
using test_support::TempDir;

std::string detail(const orchestrator::AppErrorV1& error) { return std::get<std::string>(error.params->at("detail")); }

class SilentRelay final : public orchestrator::UnityProgressRelay {
 public:
  void report(const orchestrator::UnityProgress&) override {}
  bool is_cancel_requested() override { return false; }
  std::string_view step_key() const override { return "inspect"; }
};

// `dir` as the data folder that holds the work projects, and as the warehouse.
ProductionTrees trees_of(const TempDir& dir) {
  return {support::RootName::named(dir.path()), support::RootName::named(dir.path())};
}

std::shared_ptr<WykProductionAdapter> adapter_over(const TempDir& dir) {
  return std::make_shared<WykProductionAdapter>(trees_of(dir),
                                                std::vector<std::string>{(dir.path() / "Editors").string()},
                                                std::nullopt, nullptr, nullptr);
}

// Waits up to 20 s for `open` to become `wanted`.
bool settles(const fs::path& root, bool wanted) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (host::testing::unity_project_open_at(root) != wanted && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return host::testing::unity_project_open_at(root) == wanted;
}

std::vector<Value> runs_of(const fs::path& root) {
  std::vector<Value> runs;
  const std::string text = test_support::read_file(root / ".qor" / "standin" / "runs.jsonl");
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    runs.push_back(*support::json::parse(text.substr(start, end - start)));
  return runs;
}

TEST(WykProductionAdapter, OpenProjectTest) {
  TempDir dir;
  const fs::path root = dir.path() / "Work";
  fs::create_directories(root);
  EXPECT_FALSE(host::testing::unity_project_open_at(root));  // no Temp folder
  const fs::path lock = dir.write("Work/Temp/UnityLockfile", "");
  EXPECT_FALSE(host::testing::unity_project_open_at(root));  // nobody holds it
  EXPECT_TRUE(fs::exists(lock));
  // Held by another descriptor of this process: flock sees it as an editor's.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(host::testing::unity_project_open_at(root));
  ::close(fd);
  EXPECT_FALSE(host::testing::unity_project_open_at(root));
  EXPECT_TRUE(fs::exists(lock));
  // A lock file that cannot be opened counts as held; a dangling link as missing.
  fs::remove(lock);
  fs::create_symlink(dir.path() / "nowhere", lock);
  EXPECT_FALSE(host::testing::unity_project_open_at(root));
}

TEST(WykProductionAdapter, InteractiveLaunchAndTheOpenProjectRefusal) {
  TempDir dir;
  const fs::path editors = dir.path() / "Editors";
  const fs::path editor_root = testing::install_standin_editor(editors, "2022.3.22f1");
  const auto adapter = adapter_over(dir);
  orchestrator::ProductionRun line;
  line.editor = {(editor_root / "Editor" / "Unity").string(), "2022.3.22f1"};
  line.project_root = (dir.path() / "My Work").string();
  dir.write("My Work/Assets/QOR/Production.unity", "scene");
  dir.write("My Work/.qor/standin/interactive.json", R"({"untilQuit": true})");

  // Every removed credential variable is set in the provider's environment.
  const auto removed = orchestrator::default_child_process_options().remove_env;
  for (const auto& name : removed) ::setenv(name.c_str(), "secret", 1);
  const auto launched = adapter->launch_unity_editor(line);
  for (const auto& name : removed) ::unsetenv(name.c_str());
  ASSERT_TRUE(launched) << detail(launched.error());
  ASSERT_TRUE(settles(line.project_root, true));
  EXPECT_TRUE(adapter->is_project_open(line.project_root));

  // The editor takes its lock before it notes its run.
  auto runs = runs_of(line.project_root);
  for (int i = 0; i < 1000 && runs.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    runs = runs_of(line.project_root);
  }
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["args"], Value::array({"-projectPath", line.project_root}));
  EXPECT_EQ(runs[0]["credentials"], Value::array());

  // While it is open: a second launch starts nothing and succeeds, and the
  // operations that change the project refuse it without touching it.
  EXPECT_TRUE(adapter->launch_unity_editor(line));
  const auto reset = adapter->reset_work_scene(line);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().code, "qor.wyk_production.project_open");
  EXPECT_EQ(detail(reset.error()), "Close this project's Unity Editor, then reinspect before production.");
  EXPECT_EQ(test_support::read_file(dir.path() / "My Work/Assets/QOR/Production.unity"), "scene");
  for (const auto& refused : {adapter->project_fingerprint(line.project_root).error(),
                              adapter->project_fingerprint_v1(line.project_root).error(),
                              adapter->protect_project(line).error(),
                              adapter->restore_snapshot(line, "n3-x").error()})
    EXPECT_EQ(refused.code, "qor.wyk_production.project_open");

  dir.write("My Work/.qor/standin/quit", "");
  ASSERT_TRUE(settles(line.project_root, false));
  EXPECT_EQ(runs_of(line.project_root).size(), 1u);
  EXPECT_TRUE(fs::exists(fs::path(line.project_root) / "Temp" / "UnityLockfile"));
  // Closed again: the refusal gives way to the operation itself.
  EXPECT_TRUE(adapter->reset_work_scene(line));
  EXPECT_FALSE(fs::exists(dir.path() / "My Work/Assets/QOR"));
}

TEST(WykProductionAdapter, LaunchFailureIsOpenFailed) {
  TempDir dir;
  const auto adapter = adapter_over(dir);
  orchestrator::ProductionRun line;
  line.editor = {(dir.path() / "no-editor").string(), "2022.3.22f1"};
  line.project_root = (dir.path() / "Work").string();
  std::filesystem::create_directories(line.project_root);
  const auto launched = adapter->launch_unity_editor(line);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().code, "qor.wyk_production.open_failed");
  EXPECT_NE(detail(launched.error()).find("No such file or directory"), std::string::npos) << detail(launched.error());
}

TEST(WykProductionAdapter, EditorsGateAndOperationsToCome) {
  TempDir dir;
  const fs::path editor_root = testing::install_standin_editor(dir.path() / "Editors", "2022.3.22f1");
  const std::string exe = (editor_root / "Editor" / "Unity").string();
  const auto adapter = adapter_over(dir);
  EXPECT_EQ(adapter->list_production_editors(),
            (std::vector<orchestrator::ProductionEditor>{{exe, "2022.3.22f1"}}));
  EXPECT_EQ(adapter->verify_editor(editor_root.string())->path, exe);
  // Nothing anywhere: an empty list, not an error.
  TempDir empty;
  EXPECT_TRUE(adapter_over(empty)->list_production_editors().empty());
  // The default roots are this host's Hub editors folder.
  EXPECT_EQ(WykProductionAdapter(trees_of(dir), {}, std::nullopt, nullptr, nullptr).editors_roots().size(), 1u);

  orchestrator::ProductionRun good;
  good.editor = {exe, "2022.3.22f1"};
  good.project_root = (dir.path() / "Work").string();
  orchestrator::ProductionRun stale = good;
  stale.editor.path = (dir.path() / "gone").string();
  orchestrator::TaskContext task;
  SilentRelay relay;
  // The editor gate comes first; past it, a line without an avatar has
  // nothing to hand to an editor.
  for (const orchestrator::ProductionRun* line : {&good, &stale}) {
    const std::string expected = line == &good ? "result_invalid" : "editor_unavailable";
    std::vector<orchestrator::AppErrorV1> errors = {
        adapter->open_in_unity(*line, task).error(),
        adapter->upload_avatar(*line, {}, {}, task).error(),
    };
    if (line == &stale) {
      errors.push_back(adapter->prepare_work_project(*line, task).error());
      errors.push_back(adapter->bake_turntable(*line, relay).error());
    }
    for (const auto& error : errors) EXPECT_EQ(error.code, "qor.wyk_production." + expected);
  }
  // Past the gate, preparation refuses a root that exists before writing anything.
  fs::create_directories(good.project_root);
  EXPECT_EQ(adapter->prepare_work_project(good, task).error().code, "qor.wyk_production.project_exists");
  EXPECT_TRUE(fs::is_empty(good.project_root));
  // Without the library database the library operations cannot read it.
  EXPECT_EQ(adapter->list_local_inputs().error().code, "qor.wyk_production.library_failed");
  EXPECT_EQ(adapter->source_sha256("s").error().code, "qor.wyk_production.library_failed");
  EXPECT_EQ(adapter->import_sources(good, task).error().code, "qor.wyk_production.library_failed");
  EXPECT_EQ(adapter->replace_sources(good, {}, task).error().code, "qor.wyk_production.library_failed");
  EXPECT_TRUE(adapter->delete_snapshot(good, "n3-a").empty());  // no snapshots folder
}

TEST(WykProductionAdapter, UnityHubStartUp) {
  TempDir dir;
  std::vector<UnityHubLaunchTarget> launched;
  bool client = false;
  WykAdapterSystem system;
  system.hub_start.launch = [&](const UnityHubLaunchTarget& target) -> std::expected<void, std::string> {
    launched.push_back(target);
    client = true;
    return {};
  };
  system.hub_start.list_process_names = [&]() -> ProcessNames {
    return client ? ProcessNames{{"Unity.Licensing.Client.exe"}} : ProcessNames{std::vector<std::string>{}};
  };
  auto now = std::chrono::steady_clock::now();
  system.hub_start.now = [&] { return now; };
  system.hub_start.sleep = [&](std::chrono::milliseconds d) { now += d; };

  // Without an observer there is no target: nothing starts.
  WykProductionAdapter bare(trees_of(dir), {}, std::nullopt, nullptr, nullptr, system);
  EXPECT_FALSE(bare.ensure_unity_hub());
  EXPECT_TRUE(launched.empty());

  auto observer = std::make_shared<const UnityHubObserver>([] {
    orchestrator::EnvironmentCheckItemV1 item;
    item.facts = Value::object({{"exe", "/opt/unityhub/unityhub"}, {"via", "path"}});
    return item;
  });
  WykProductionAdapter observed(trees_of(dir), {}, std::nullopt, nullptr, observer, system);
  EXPECT_TRUE(observed.ensure_unity_hub());
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0], (UnityHubLaunchTarget{UnityHubLaunchTarget::Kind::executable, "/opt/unityhub/unityhub"}));
  // Once the client runs, nothing more is started.
  EXPECT_TRUE(observed.ensure_unity_hub());
  EXPECT_EQ(launched.size(), 1u);
}

TEST(WykProductionAdapter, WorkProjectEditorPackage) {
  TempDir dir;
  const fs::path root = dir.path() / "Work";
  const fs::path package = root / "Packages" / "com.nw-d.qor";
  ASSERT_TRUE(testing::install_work_project_package_at(root));
  std::vector<fs::path> files;
  for (const auto* table : {&bridge::core_editor_package_files(), &bridge::production_editor_package_files()})
    for (const auto& f : *table) {
      files.push_back(package / f.name);
      EXPECT_EQ(test_support::read_file(package / f.name), f.text) << f.name;
    }
  ASSERT_EQ(files.size(), 31u);
  EXPECT_FALSE(fs::exists(root / "Packages" / bridge::MODULAR_AVATAR_CORE_PACKAGE));

  // Age every file, then: a second call writes nothing.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (const auto& f : files) fs::last_write_time(f, old);
  ASSERT_TRUE(testing::install_work_project_package_at(root));
  for (const auto& f : files) EXPECT_EQ(fs::last_write_time(f), old) << f;

  // One byte changed and one file deleted: only those two are written; an
  // extra file stays.
  std::string changed = test_support::read_file(files[3]);
  changed[0] = static_cast<char>(changed[0] ^ 1);
  test_support::write_file(files[3], changed);
  fs::last_write_time(files[3], old);
  fs::remove(files[20]);
  dir.write("Work/Packages/com.nw-d.qor/Editor/Old.cs", "// from an older provider\n");
  ASSERT_TRUE(testing::install_work_project_package_at(root));
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i == 3 || i == 20) {
      EXPECT_NE(fs::last_write_time(files[i]), old) << files[i];
    } else {
      EXPECT_EQ(fs::last_write_time(files[i]), old) << files[i];
    }
  }
  EXPECT_EQ(test_support::read_file(files[3]), bridge::core_editor_package_files()[3].text);
  EXPECT_TRUE(fs::exists(package / "Editor" / "Old.cs"));

  // A link in a file's place is replaced, never written through.
  const fs::path outside = dir.write("outside.txt", "mine");
  fs::remove(files[0]);
  fs::create_symlink(outside, files[0]);
  ASSERT_TRUE(testing::install_work_project_package_at(root));
  EXPECT_EQ(test_support::read_file(outside), "mine");
  EXPECT_FALSE(fs::is_symlink(files[0]));

  // A file where a folder must go.
  TempDir other;
  other.write("Work/Packages/com.nw-d.qor", "not a folder");
  const auto failed = testing::install_work_project_package_at(other.path() / "Work");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "qor.wyk_production.project_failed");
  EXPECT_NE(detail(failed.error()).find("com.nw-d.qor"), std::string::npos) << detail(failed.error());
}

}  // namespace
}  // namespace qor::host::adapter_test
