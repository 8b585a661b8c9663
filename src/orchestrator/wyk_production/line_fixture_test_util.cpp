/*
 * Builds a production service over a scripted port, scripted adjustments and hand-moved clocks,
 * and supplies sample lines, selections and an error matcher for tests. The fixture shares the
 * port, adjustments and clocks with the service, so a test can change them after construction.
 * Lines are plain values that reach the store only when a test saves them.
 */
#include "orchestrator/wyk_production/line_fixture_test_util.h"

#include <variant>

#include "orchestrator/wyk_production/line_store.h"

namespace qor::orchestrator::testing {

void ScriptedLineTask::report_progress(support::json::Value payload) {
  std::lock_guard guard(mutex_);
  events_.push_back(std::move(payload));
}

// Returns a copy made under the lock, so a test can inspect it while another thread still reports.
std::vector<support::json::Value> ScriptedLineTask::events() const {
  std::lock_guard guard(mutex_);
  return events_;
}

// The wall clock starts at 2025-01-31T09:05:07.123Z, about five minutes after the created_at that
// line() sets. steady_ms is initialized from steady_ms_shared, which must therefore be declared
// before it.
LineFixture::LineFixture()
    : data(dir / "wyk-production"),
      clock(std::make_shared<support::ManualClock>(support::SystemTime{std::chrono::milliseconds(1738314307123)})),
      steady_ms_shared(std::make_shared<std::atomic<long long>>(1'000'000)),
      steady_ms(*steady_ms_shared),
      port(std::make_shared<FakeProductionPort>()),
      adjustments(std::make_shared<ScriptedAdjustments>()) {
  ProductionClocks clocks;
  clocks.wall = clock;
  clocks.nanos = clock;
  auto steady = steady_ms_shared;
  // Captures the shared counter rather than the fixture, so the clock stays valid if the service
  // outlives the fixture. The counter is read on each call.
  clocks.steady = [steady] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(steady->load())); };
  clocks.process_id = 4242;
  service = std::make_shared<WykProductionService>(support::RootName::named(data), port, adjustments, clocks);
}

std::string LineFixture::project_root(std::string_view run_id) const {
  return (data / "projects" / std::string(run_id)).string();
}

ProductionRun LineFixture::line(std::string_view run_id) const {
  ProductionRun line;
  line.schema_version = "0.1";
  line.created_at = "2025-01-31T09:00:00.000Z";
  line.run_id = std::string(run_id);
  line.phase = "ready";
  line.editor = {"/editors/2022.3.22f1/Editor/Unity", "2022.3.22f1"};
  // Only the path is set; no project folder is created.
  line.project_root = project_root(run_id);
  line.result = codec::Value();
  return line;
}

namespace {

PrefabCandidate candidate(std::string source, std::string path, std::string name, bool avatar, bool skinned,
                          bool merge) {
  PrefabCandidate p;
  p.source_id = std::move(source);
  p.path = std::move(path);
  p.name = std::move(name);
  p.is_avatar = avatar;
  p.has_skinned_mesh = skinned;
  p.has_merge_armature = merge;
  if (avatar) p.humanoid_bones = {"Hips", "Head", "LeftHand"};
  return p;
}

}  // namespace

ProductionRun LineFixture::prepared_line(std::string_view run_id) const {
  ProductionRun l = line(run_id);
  l.choices = {{"a", SourceRole::avatar}, {"b", SourceRole::outfit}, {"c", SourceRole::outfit},
               {"d", SourceRole::dependency}};
  // Source a has the "sha256:" prefix and the others bare hex, so users of these lines meet both
  // forms.
  l.sources = {{"a", SourceRole::avatar, "Avatar.unitypackage", "Avatar item", "sha256:" + std::string(64, 'a'), {}},
               {"b", SourceRole::outfit, "Coat.unitypackage", "Coat item", std::string(64, 'b'), {}},
               {"c", SourceRole::outfit, "Hat.unitypackage", "Hat item", std::string(64, 'c'), {}},
               {"d", SourceRole::dependency, "Shader.unitypackage", "Shader item", std::string(64, 'd'), {}}};
  // Source c offers two prefabs, and d's prefab is flagged as an avatar although its role is
  // dependency, so neither the source nor the flag alone settles a choice.
  l.prefabs = {candidate("a", "Assets/A/Avatar.prefab", "Avatar Display", true, true, false),
               candidate("b", "Assets/B/Coat.prefab", "Coat", false, true, true),
               candidate("c", "Assets/C/Hat.prefab", "Hat", false, false, false),
               candidate("c", "Assets/C/Ring.prefab", "Ring", false, false, true),
               candidate("d", "Assets/D/Other.prefab", "Other", true, true, false)};
  return l;
}

void LineFixture::write_run_file(std::string_view name, std::string_view text) const {
  test_support::write_file(data / "runs" / std::string(name), text);
}

AssemblySelection two_outfit_selection() {
  AssemblySelection s;
  // Fits prepared_line: Coat has a merge armature, while Hat has none and goes on Head, one of the
  // avatar's listed bones.
  s.avatar_prefab = "Assets/A/Avatar.prefab";
  s.outfits = {{"b", "Assets/B/Coat.prefab", BindingMode::merge_armature, "", "Coat", true},
               {"c", "Assets/C/Hat.prefab", BindingMode::attach_to_bone, "Head", "", true}};
  return s;
}

// Takes the code without its prefix, such as "result_invalid". Missing params, a missing detail or
// a detail that is not a string give false instead of throwing.
bool has_production_error(const AppErrorV1& error, std::string_view code, std::string_view detail) {
  if (error.code != "qor.wyk_production." + std::string(code) || !error.params) return false;
  const auto found = error.params->find("detail");
  if (found == error.params->end()) return false;
  const auto* text = std::get_if<std::string>(&found->second);
  return text && *text == detail;
}

}  // namespace qor::orchestrator::testing
