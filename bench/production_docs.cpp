// Reading and writing a large production run document: 50 version records
// (the most a line keeps), 20 sources with their asset paths, 200 steps and
// garment fits, as a line that has been worked on for a long time holds.

#include <benchmark/benchmark.h>

#include <string>

#include "orchestrator/production_docs/production_run.h"
#include "support/json/json.h"

namespace qor_bench_production_docs {
namespace {

using namespace qor::orchestrator;

// The index changes only the bone name and the first number: 3 gives "Armature/Hips/Bone3" and
// 0.03. All other numbers are the same for every object.
FitObject fit_object(int i) {
  return {"Armature/Hips/Bone" + std::to_string(i),
          {0.01 * i, 0.5, -0.25},
          {0.0, 0.7071067811865476, 0.0, 0.7071067811865476},
          {1.0, 1.0, 1.25}};
}

// Builds the document from constants and loop indexes alone, without clock or random values, so
// every call gives an equal run. The benchmarks rely on this when one call supplies the text and
// another the struct.
ProductionRun big_run() {
  ProductionRun run;
  run.schema_version = "0.1";
  run.created_at = "2026-03-01T10:00:00.000Z";
  run.revision = 1234;
  run.run_id = "line-1";
  run.phase = "succeeded";
  run.task_id = "task-1";
  run.editor = {"/opt/unity/Editor/Unity", "2022.3.22f1"};
  run.project_root = "/data/production/projects/line-1";
  for (int i = 0; i < 20; ++i) {
    const std::string id = "src-" + std::to_string(i);
    run.choices.push_back({id, i == 0 ? SourceRole::avatar : SourceRole::outfit});
    // The repeated letter fills the 64 characters that a SHA-256 digest takes in hex, which keeps
    // the document's size realistic.
    PreparedSource s{id, SourceRole::outfit, "Source " + std::to_string(i), "Item", std::string(64, 'a'), {}};
    for (int k = 0; k < 30; ++k)
      s.asset_paths.push_back("Assets/Source" + std::to_string(i) + "/File" + std::to_string(k) + ".asset");
    // Copied only after its 30 asset paths are in, which makes 600 paths over the 20 sources.
    run.sources.push_back(s);
    run.prefabs.push_back({id,
                           "Assets/Source" + std::to_string(i) + "/P.prefab",
                           "P",
                           i == 0,
                           true,
                           false,
                           false,
                           {"Hips", "Spine", "Chest", "Neck", "Head"},
                           std::nullopt});
  }
  for (int i = 0; i < 200; ++i) {
    run.steps.push_back(
        {"step", "A step of the line", "succeeded", "", "2026-03-01T10:00:01Z", "2026-03-01T10:00:02Z"});
  }
  AssemblySelection selection{"Assets/Source0/P.prefab", {}};
  // Starts at 1 because source 0 is the avatar; the selection gets the five outfits src-1 to
  // src-5.
  for (int i = 1; i < 6; ++i) {
    selection.outfits.push_back(
        {"src-" + std::to_string(i), "Assets/P.prefab", BindingMode::attach_to_bone, "Chest", "Toggle", true});
  }
  run.selection = selection;
  AppliedFit fit{"src-1", "fit-1", "Snug", {}};
  for (int i = 0; i < 20; ++i) fit.objects.push_back(fit_object(i));
  // The same fit goes in twice, so the run holds 40 fit objects, and each revision below copies
  // them all: 50 times 40 makes 2000 more.
  run.applied_fits = {fit, fit};
  // Has to come after the choices, sources, selection and fits are filled, since each revision
  // copies them as they stand; run earlier, the records would be nearly empty and the document far
  // smaller.
  for (int r = 0; r < 50; ++r) {
    ProductionRevision rev;
    // The LL suffix keeps the sum in 64 bits, and adding r makes each id distinct, with endings
    // from 000 to 049.
    rev.id = "rev-" + std::to_string(1772359200000000000LL + r);
    rev.before = RevisionKind::assembly;
    rev.taken_at = "2026-03-01T10:03:00.000Z";
    rev.state.choices = run.choices;
    // A revision takes just four fields of each source and leaves the asset paths out, so those
    // 600 paths appear once in the document and not 50 times more.
    for (const auto& s : run.sources) rev.state.sources.push_back({s.source_id, s.role, s.name, s.sha256});
    rev.state.selection = selection;
    rev.state.lighting = {{"Assets/Body.mat", "0.05", "1"}, {"Assets/Hair.mat", "0.1", "0.9"}};
    rev.state.package_versions = {{"com.vrchat.avatars", "3.7.0"}, {"com.vrchat.base", "3.7.0"}};
    rev.state.fits = run.applied_fits;
    rev.summary = {"Avatar", {"Coat", "Hat"}, {"Source 0", "Source 1"}, 2, {}};
    run.revisions.push_back(rev);
  }
  run.result = qor::codec::Value::object();
  run.result["facts"] = {{"observedSelection", nullptr}, {"packageVersions", {{"com.vrchat.base", "3.7.0"}}}};
  return run;
}

// The text is built on the first call and kept until the program ends, so the returned reference
// stays valid. Callers fetch it outside their timed loops, which keeps the building out of the
// measured time.
const std::string& pretty_text() {
  static const std::string text = serialize_production_run_pretty(big_run());
  return text;
}

void BM_ParseRunDocument(benchmark::State& state) {
  const std::string& text = pretty_text();
  for (auto _ : state) {
    auto run = parse_production_run(text);
    benchmark::DoNotOptimize(run);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["doc_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseRunDocument);

// Reads the same text as BM_ParseRunDocument, but first into a general JSON value and then from
// that into the run; comparing the two shows what the separate value costs.
void BM_ParseRunDocumentViaValue(benchmark::State& state) {
  const std::string& text = pretty_text();
  for (auto _ : state) {
    auto value = qor::support::json::parse(text);
    auto run = production_run_from_value(*value);
    benchmark::DoNotOptimize(run);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseRunDocumentViaValue);

void BM_WriteRunDocumentPretty(benchmark::State& state) {
  const ProductionRun run = big_run();
  for (auto _ : state) {
    std::string text = serialize_production_run_pretty(run);
    benchmark::DoNotOptimize(text);
  }
  // The pretty text comes from an equal run, so its length is also what each pass wrote.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pretty_text().size()));
}
BENCHMARK(BM_WriteRunDocumentPretty);

void BM_WriteRunDocumentCompact(benchmark::State& state) {
  const ProductionRun run = big_run();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = serialize_production_run_compact(run);
    // No shared compact text exists to measure, so the length is kept from the last pass; every
    // pass writes the same run and gets the same length.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteRunDocumentCompact);

}  // namespace
}  // namespace qor_bench_production_docs
