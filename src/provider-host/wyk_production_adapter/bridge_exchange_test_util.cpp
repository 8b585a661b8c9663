/*
 * Builds a throwaway work project on disk for adapter tests and reads back what the exchanges
 * leave in it. The constructor fills the library, the run description and the project tree. After
 * that a test can write a scenario, drive the adapter, and query the files under `.qor`. The
 * readers keep no cache: each call goes to disk again, so results follow the project as commands
 * run.
 */
#include "provider-host/wyk_production_adapter/bridge_exchange_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "provider-host/routes/environment/unity_license_test_util.h"
#include "provider-host/wyk_production_adapter/work_project_preparation.h"
#include "support/digest.h"
#include "tests/support/temp_dir.h"

namespace qor::host::testing {

namespace fs = std::filesystem;
using support::json::Value;

namespace {

constexpr const char* AVATAR_PREFAB = "%YAML 1.1\nPrefab: Avatar\n  VRCAvatarDescriptor\n  SkinnedMeshRenderer\n";
constexpr const char* OUTFIT_PREFAB = "%YAML 1.1\nPrefab: Shirt\n  SkinnedMeshRenderer\n  ModularAvatarMergeArmature\n";

}  // namespace

WorkLine::WorkLine(WykAdapterSystem system) {
  editor_root = install_standin_editor(lib.dir.path() / "Editors", "2022.3.22f1");
  // The adapter gets the parent `Editors` folder, while `editor_root` is the single install that
  // `line.editor` points into.
  adapter = std::make_shared<WykProductionAdapter>(lib.trees(),
                                                   std::vector<std::string>{(lib.dir.path() / "Editors").string()},
                                                   std::nullopt, lib.store, nullptr, std::move(system));
  const std::string item = lib.item("Line inputs");
  avatar_copy = lib.copy(item, "Avatar.unitypackage", "avatar package");
  outfit_copy = lib.copy(item, "Shirt.unitypackage", "shirt package");
  line.run_id = "run-1";
  line.editor = {(editor_root / "Editor" / "Unity").string(), "2022.3.22f1"};
  line.project_root = (lib.data() / "Projects" / "run-1").string();
  // The hashed strings are the same literals passed to `lib.copy` above; change both together or
  // the recorded digests stop matching.
  line.sources = {
      {avatar_copy.copy_id, orchestrator::SourceRole::avatar, "Avatar.unitypackage", "Line inputs",
       support::sha256_hex("avatar package"), {"Assets/Avatar", "Assets/Avatar/Avatar.prefab"}},
      {outfit_copy.copy_id, orchestrator::SourceRole::outfit, "Shirt.unitypackage", "Line inputs",
       support::sha256_hex("shirt package"), {"Assets/A/b.mat", "Assets/A/c.mat", "Assets/Shirt/Shirt.prefab"}},
  };
  // EXPECT records a failure but lets construction go on; gtest's ASSERT macros return from the
  // function and cannot be used in a constructor.
  EXPECT_TRUE(host::testing::write_work_project_in_parent(line).has_value());
  EXPECT_TRUE(testing::install_work_project_package_at(root()).has_value());
  test_support::write_file(root() / "Assets/Avatar/Avatar.prefab", AVATAR_PREFAB);
  test_support::write_file(root() / "Assets/Shirt/Shirt.prefab", OUTFIT_PREFAB);
  test_support::write_file(root() / "Assets/A/b.mat", "%YAML 1.1\nMaterial:\n  m_Shader: {fileID: 0}\n  _lilToonVersion\n");
  test_support::write_file(root() / "Assets/A/c.mat", "%YAML 1.1\nMaterial:\n  m_Shader: {fileID: 46}\n");
  // The adjacent raw literals join into one JSON document. `no.version` is a locked entry without
  // a `version` key.
  test_support::write_file(root() / "Packages/vpm-manifest.json",
                           R"({"dependencies":{},"locked":{"nadena.dev.modular-avatar":{"version":"1.10.0"},)"
                           R"("com.vrchat.avatars":{"version":"3.7.0"},"no.version":{"dependencies":{}}}})");
}

void WorkLine::scenario(const Value& doc) const {
  test_support::write_file(root() / ".qor/standin/scenario.json", support::json::write_pretty(doc));
}

std::vector<std::string> WorkLine::command_ids() const {
  std::vector<std::string> ids;
  std::error_code ec;
  // With `ec` passed, a bridge folder that does not exist yet gives an empty range instead of
  // throwing, so the result is an empty list.
  for (const auto& entry : fs::directory_iterator(root() / ".qor" / "bridge", ec)) {
    const std::string name = entry.path().filename().string();
    // 14 is the length of `.wyk-plan.json`: `c1.wyk-plan.json` has 16 characters, so the first 2
    // remain, `c1`.
    if (name.ends_with(".wyk-plan.json")) ids.push_back(name.substr(0, name.size() - 14));
  }
  // Directory iteration order is unspecified. The sort compares ids as text, so age order relies
  // on ids that sort that way.
  std::ranges::sort(ids);
  return ids;
}

Value WorkLine::request_of(const std::string& command_id) const {
  // The parse result is dereferenced unchecked, so the command's request file must already exist
  // and hold valid JSON.
  return *support::json::parse(test_support::read_file(root() / ".qor/bridge" / (command_id + ".request.json")));
}

std::string WorkLine::plan_text_of(const std::string& command_id) const {
  return test_support::read_file(root() / ".qor/bridge" / (command_id + ".wyk-plan.json"));
}

std::size_t WorkLine::editor_runs() const {
  const fs::path runs = root() / ".qor/standin/runs.jsonl";
  if (!fs::exists(runs)) return 0;
  const std::string text = test_support::read_file(runs);
  // One run counts per newline, so a last line still lacking its newline is not included.
  return static_cast<std::size_t>(std::ranges::count(text, '\n'));
}

bool wait_for_closed(const fs::path& root) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (host::testing::unity_project_open_at(root) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Asked afresh because the loop also ends on timeout; a project released during the last sleep
  // still counts as closed.
  return !host::testing::unity_project_open_at(root);
}

std::string detail_or_empty(const orchestrator::AppErrorV1& error) {
  if (!error.params || !error.params->contains("detail")) return "";
  // `std::get` throws if `detail` holds something other than a string; only a missing `detail`
  // becomes "".
  return std::get<std::string>(error.params->at("detail"));
}

}  // namespace qor::host::testing
