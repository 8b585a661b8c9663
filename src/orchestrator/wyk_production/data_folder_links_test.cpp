// A symbolic link planted at a folder inside the data folder (`projects`, a
// line's work project, its `.qor`, `releases`) and pointing at a user's
// folder that looks like what belongs there: the operations that read, write
// or remove below it refuse the link with their I/O error, and the user's
// folder stays byte for byte what it was.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "orchestrator/wyk_production/fit_capture.h"
#include "orchestrator/wyk_production/lighting_apply.h"
#include "orchestrator/wyk_production/line_fixture_test_util.h"
#include "orchestrator/wyk_production/line_store.h"
#include "orchestrator/wyk_production/previews.h"
#include "orchestrator/wyk_production/release.h"
#include "orchestrator/wyk_production/revisions/version_records.h"
#include "orchestrator/wyk_production/snapshot_pruning.h"
#include "orchestrator/wyk_production/turntable.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_contents.h"

namespace qor::orchestrator::data_folder_links_test {
namespace {

namespace fs = std::filesystem;
using testing::LineFixture;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "frame";
const GarmentFitChanges kChanges{"b", {FitObject{"", {1, 2, 3}, {0, 0, 0, 1}, {1, 1, 1}}}, {}};
const Turntable kTurntable{"cmd-1", 60, 512, "2026-01-01T00:00:00.000Z", "unity-fp"};

// What a line's `.qor` holds: a snapshot, turntable frames, a preview, the
// fit baseline and the fit report.
void write_qor(const fs::path& qor) {
  test_support::write_file(qor / "snapshots/snap-2/x.txt", "snapshot");
  for (int i = 0; i < 60; ++i) test_support::write_file(qor / fmt::format("turntables/cmd-1/frame-{:02}.png", i), kPng);
  test_support::write_file(qor / "previews/c/front.png", kPng);
  test_support::write_file(qor / "wyk-fit-baseline.json",
                           write_fit_baseline(FitBaseline{"0.1", "r1", {{"b", "k1", {FitObject{}}}}}));
  test_support::write_file(qor / "bridge/wyk-fit-changes.json",
                           write_fit_changes_file(FitChangesFile{"0.1", "r1", "2026-01-31T09:08:07Z", {kChanges}}));
}

// A whole work project: `.qor`, the face-tracking marker and a material.
void write_project(const fs::path& project) {
  write_qor(project / ".qor");
  test_support::write_file(project / "ProjectSettings/QOR.FaceTracking.json", "{}");
  test_support::write_file(project / "Assets/a.mat",
                           "Material:\n  - _LightMinLimit: 0\n  - _LightMaxLimit: 1\n  _lilToonVersion: 44\n");
}

template <class T>
std::string outcome(const std::expected<T, AppErrorV1>& result) {
  return result ? "ok" : result.error().code;
}

// One operation over line r1, answering what it gave.
using Operation = std::function<std::string(LineFixture&, const ProductionRun&)>;

const std::map<std::string, Operation>& operations() {
  static const std::map<std::string, Operation> all = {
      {"turntable", [](LineFixture& f, const ProductionRun&) { return outcome(read_turntable_frame(*f.service, "r1", 0)); }},
      {"preview",
       [](LineFixture& f, const ProductionRun&) {
         return outcome(read_preview_image(*f.service, "r1", ".qor/previews/c/front.png"));
       }},
      {"prune",
       [](LineFixture& f, const ProductionRun& line) {
         prune_after_operation(*f.service, line, false, std::string("snap-2"));
         return std::string("done");
       }},
      {"fit",
       [](LineFixture& f, const ProductionRun&) {
         return outcome(save_fit(*f.service, "r1", "b", "Coat", compute_fit_changes_digest("r1", "b", kChanges)));
       }},
      {"lighting",
       [](LineFixture& f, const ProductionRun& line) {
         ProductionRun copy = line;
         testing::ScriptedLineTask task;
         return outcome(write_recorded_lighting(*f.service, copy, {{"Assets/a.mat", "0.5", "1"}}, task));
       }},
      {"face",
       [](LineFixture& f, const ProductionRun& line) {
         return std::string(requires_manual_face_tracking_replay(*f.service, line) ? "marked" : "unmarked");
       }},
      {"release", [](LineFixture& f, const ProductionRun&) { return outcome(load_release_record(f.data_root(), "r1")); }},
  };
  return all;
}

TEST(DataFolderLinks, ALinkAtAnInnerFolderIsRefusedAndWhatItPointsAtStaysAsItWas) {
  const std::string failed = "qor.wyk_production.";
  struct Case {
    std::string link;  // relative to the data folder
    std::map<std::string, std::string> expected;  // operation -> outcome
  };
  const std::map<std::string, std::string> project_refused = {
      {"turntable", failed + "project_missing"}, {"preview", failed + "project_missing"},
      {"prune", "done"},                         {"fit", failed + "store_failed"},
      {"lighting", failed + "project_missing"},  {"face", "unmarked"},
  };
  const std::vector<Case> cases = {
      {"projects", project_refused},
      {"projects/r1", project_refused},
      {"projects/r1/.qor",
       {{"turntable", failed + "turntable_invalid"},
        {"preview", failed + "preview_invalid"},
        {"prune", "done"},
        {"fit", failed + "fit_baseline_missing"}}},
      {"releases", {{"release", failed + "store_failed"}, {"turntable", failed + "store_failed"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    LineFixture f;
    ProductionRun line = f.prepared_line("r1");
    line.selection = testing::two_outfit_selection();
    line.snapshot_id = "snap-1";
    line.fit_changes = {kChanges};
    line.result["facts"]["previews"] = support::json::Value::parse(R"([{"path":".qor/previews/c/front.png"}])");
    ASSERT_TRUE(save_line(*f.service, line).has_value());
    const ReleaseRecord record{"0.1", "r1", kTurntable, {}};

    // The user's folder holds what the link's place would: a project (or
    // the folder of projects, or a `.qor`, or release records).
    const fs::path outside = f.dir / "outside";
    if (c.link == "projects") write_project(outside / "r1");
    if (c.link == "projects/r1") write_project(outside);
    if (c.link == "projects/r1/.qor") write_qor(outside);
    if (c.link == "releases") {
      test_support::write_file(outside / "r1.json", write_release_record(record));
      write_project(f.data / "projects/r1");
    } else {
      ASSERT_TRUE(save_release_record(f.data_root(), record).has_value());
    }
    fs::create_directories((f.data / c.link).parent_path());
    fs::create_directory_symlink(outside, f.data / c.link);
    const auto before = test_support::tree_contents(outside);

    for (const auto& [name, expected] : c.expected) {
      EXPECT_EQ(operations().at(name)(f, line), expected) << name;
    }
    EXPECT_EQ(test_support::tree_contents(outside), before);
  }
}

}  // namespace
}  // namespace qor::orchestrator::data_folder_links_test
