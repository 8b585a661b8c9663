/*
 * Exercises fit capture on files written into a fixture's data folder: which change set is taken,
 * the digest text and its hash, how objects are composed, and a whole save. The save tests start
 * from SaveFixture, which puts a baseline, a report and a line in place. A digest is worked out
 * from the report as it stands and then handed to save_fit, so after each rewrite of the report it
 * has to be worked out again.
 */
#include "orchestrator/wyk_production/fit_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orchestrator/wyk_production/fit_store.h"
#include "orchestrator/wyk_production/line_fixture_test_util.h"
#include "orchestrator/wyk_production/line_store.h"

namespace qor::orchestrator::fit_capture_test {
namespace {

using testing::has_production_error;
using testing::LineFixture;
namespace fs = std::filesystem;

// Only path and x vary; rotation is the identity with w last and scale is one, so two test objects
// are equal exactly when those two arguments are.
FitObject object(std::string path, double x) { return FitObject{std::move(path), {x, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}}; }

// Makes the parent folders because an ofstream does not. The stream is a temporary, so the text is
// flushed and the file closed before the next statement reads it.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

FitChangesFile report_of(std::string run_id, std::string written_at, std::vector<GarmentFitChanges> changes) {
  return FitChangesFile{"0.1", std::move(run_id), std::move(written_at), std::move(changes)};
}

// The line's own changes name garment b and the report's name c, so comparing the result shows
// which of the two was taken.
TEST(FitCapture, AReportWinsOnlyWhenNewer) {
  LineFixture f;
  ProductionRun line = f.line("r1");
  const GarmentFitChanges kept{"b", {object("Armature", 1)}, {}};
  const GarmentFitChanges reported{"c", {object("", 2)}, {"Gone"}};
  line.fit_changes = {kept};
  const fs::path report = fs::path(line.project_root) / FIT_CHANGES_FILE;
  using Changes = std::vector<GarmentFitChanges>;
  EXPECT_EQ(choose_reported_fit_changes(f.data_root(), line), Changes{kept});  // no report
  struct Case {
    std::string name;
    std::string run_id;
    std::string written_at;
    std::optional<std::string> observed_at;
    bool report_wins;
  };
  // Fractions of different length are the point here: .123 means .1230000, so .1234567 is later
  // and .1230000 is equal. Compared as plain text, "07.123Z" would sort after "07.1234567Z",
  // because Z is above the digit 4. A report whose own time does not parse loses even when there
  // is no observation to compare it with.
  const std::vector<Case> cases = {
      {"newer by a tenth of a microsecond", "r1", "2026-01-31T09:08:07.1234567Z", "2026-01-31T09:08:07.123Z", true},
      {"equal after normalising", "r1", "2026-01-31T09:08:07.1230000Z", "2026-01-31T09:08:07.123Z", false},
      {"older", "r1", "2026-01-31T09:08:06Z", "2026-01-31T09:08:07.123Z", false},
      {"another line", "r2", "2027-01-01T00:00:00Z", "2026-01-31T09:08:07.123Z", false},
      {"no observation", "r1", "2020-01-01T00:00:00Z", std::nullopt, true},
      {"written at is no time", "r1", "yesterday", std::nullopt, false},
      {"observed at is no time", "r1", "2027-01-01T00:00:00Z", "soon", false},
  };
  // Each round replaces the same report file and sets `observed_at` anew, so no case depends on
  // the one before it.
  for (const Case& c : cases) {
    write_text(report, write_fit_changes_file(report_of(c.run_id, c.written_at, {reported})));
    line.observed_at = c.observed_at;
    EXPECT_EQ(choose_reported_fit_changes(f.data_root(), line), c.report_wins ? Changes{reported} : Changes{kept}) << c.name;
  }
  // An entry with an unknown key makes the whole report unreadable.
  line.observed_at.reset();
  // With `observed_at` cleared any valid report would win, so falling back to the line's changes
  // here comes from the content and not from the time.
  write_text(report, R"({"schemaVersion":"0.1","runId":"r1","writtenAt":"2026-01-01T00:00:00Z","extra":1,)"
                     R"("fitChanges":[{"sourceId":"c","moved":[],"missing":[],"x":1}]})");
  EXPECT_EQ(choose_reported_fit_changes(f.data_root(), line), Changes{kept});
}

// The changes call themselves "ignored" while the expected text holds "b": the source id comes
// from the argument, not from the field.
TEST(FitCapture, ChangesDigestCoversWhatWasReviewed) {
  const GarmentFitChanges changes{"ignored", {object("Armature", 0.5)}, {"A", "B"}};
  EXPECT_EQ(fit_changes_digest_input("r1", "b", changes),
            R"({"binding":"qor.wyk-fit-changes.v1","missing":["A","B"],"moved":[{"path":"Armature",)"
            R"("localPosition":{"x":0.5,"y":0.0,"z":0.0},"localRotation":{"x":0.0,"y":0.0,"z":0.0,"w":1.0},)"
            R"("localScale":{"x":1.0,"y":1.0,"z":1.0}}],"runId":"r1","sourceId":"b"})");
  // The SHA-256 of the text above, worked out apart from this code.
  const std::string digest = compute_fit_changes_digest("r1", "b", changes);
  EXPECT_EQ(digest, "d4056427004709e7ebdd2b33a04d2220bdc66bc74875c00d45a8cf575f0cb8be");
  GarmentFitChanges other = changes;
  other.source_id = "else";
  EXPECT_EQ(compute_fit_changes_digest("r1", "b", other), digest);
  // A shift of 1e-9 must still alter the digest, so coordinates may not be rounded away when the
  // text is built.
  other.moved[0].local_position.y = 1e-9;
  EXPECT_NE(compute_fit_changes_digest("r1", "b", other), digest);
  // Starts again from the original, so that the order of the missing paths is the only difference.
  other = changes;
  std::swap(other.missing[0], other.missing[1]);
  EXPECT_NE(compute_fit_changes_digest("r1", "b", other), digest);
  EXPECT_NE(compute_fit_changes_digest("r2", "b", changes), digest);
}

// Stray is not in the baseline and is dropped, Armature is moved twice and the first entry (3)
// wins over 4, Hips is missing and goes, and the untouched root stays at 0.
TEST(FitCapture, ComposeFromBaselineAndChanges) {
  const BaselineGarment garment{"b", "owner", {object("", 0), object("Armature", 0), object("Armature/Hips", 0)}};
  const GarmentFitChanges changes{"b", {object("Stray", 9), object("Armature", 3), object("Armature", 4)},
                                  {"Armature/Hips"}};
  EXPECT_EQ(compose_fit_objects(garment, changes), (std::vector<FitObject>{object("", 0), object("Armature", 3)}));
}

// A line with outfits b and c selected, a baseline for both and a report
// that moved both.
struct SaveFixture {
  LineFixture f;
  ProductionRun line;
  fs::path root;

  SaveFixture() {
    line = f.prepared_line("r1");
    line.selection = testing::two_outfit_selection();
    root = line.project_root;
    const FitBaseline baseline{"0.1", "r1",
                               {{"b", "k1", {object("", 0), object("Armature", 0)}}, {"c", "k2", {object("", 0)}}}};
    write_text(root / FIT_BASELINE_FILE, write_fit_baseline(baseline));
    write_report({{"b", {object("Armature", 2)}, {}}, {"c", {object("", 5)}, {}}});
    // The selection must be set before this, since save_fit is given a run id and not this line
    // object. ASSERT_TRUE cannot be used in a constructor, because it returns from the function.
    EXPECT_TRUE(save_line(*f.service, line).has_value());
  }
  void write_report(std::vector<GarmentFitChanges> changes) const {
    write_text(root / FIT_CHANGES_FILE,
               write_fit_changes_file(report_of("r1", "2026-01-31T09:08:07.1234567Z", std::move(changes))));
  }
  // Reads the report from disk on each call, so the result is only good until the next
  // write_report or save.
  std::string digest_of(std::string_view source_id) const {
    for (const auto& c : choose_reported_fit_changes(f.data_root(), line)) {
      if (c.source_id == source_id) return compute_fit_changes_digest("r1", source_id, c);
    }
    return "";
  }
};

TEST(FitCapture, SaveStoresSettlesAndUpdatesInPlace) {
  SaveFixture s;
  const std::string digest_b = s.digest_of("b");
  const auto saved = save_fit(*s.f.service, "r1", "b", "Loose coat", digest_b);
  ASSERT_TRUE(saved.has_value()) << saved.error().code;
  EXPECT_EQ(saved->objects, (std::vector<FitObject>{object("", 0), object("Armature", 2)}));
  EXPECT_EQ(read_stored_fit(s.f.data_root(), saved->fit_id).value(), *saved);
  // The report keeps the other garment and its time; the baseline took the fit.
  const auto report = read_fit_changes_file(
      [&] { std::ifstream in(s.root / FIT_CHANGES_FILE); return std::string(std::istreambuf_iterator<char>(in), {}); }());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->written_at, "2026-01-31T09:08:07.1234567Z");
  ASSERT_EQ(report->fit_changes.size(), 1u);
  EXPECT_EQ(report->fit_changes[0].source_id, "c");
  // The baseline has to take the saved objects: with Armature still at 0 there, a later report
  // naming only other objects would compose a fit that puts it back from 2 to 0.
  EXPECT_EQ(read_project_fit_baseline(*s.f.service->open_line_project(s.line))->garments[0].objects, saved->objects);
  // Saved again after another change: same id and createdAt, new name.
  s.write_report({{"b", {object("Armature", 7)}, {}}});
  s.f.clock->advance(std::chrono::seconds(5));
  const auto again = save_fit(*s.f.service, "r1", "b", "Tight coat", s.digest_of("b"));
  ASSERT_TRUE(again.has_value()) << again.error().code;
  EXPECT_EQ(again->fit_id, saved->fit_id);
  EXPECT_EQ(again->created_at, saved->created_at);
  EXPECT_NE(again->updated_at, saved->updated_at);
  EXPECT_EQ(again->name, "Tight coat");
  EXPECT_EQ(list_fits(s.f.data_root()).size(), 1u);
  // The last garment of the report: the report is deleted.
  EXPECT_FALSE(fs::exists(s.root / FIT_CHANGES_FILE));
  // Loaded afresh because the save cannot reach the fixture's own copy. With the report gone the
  // line's changes are the fallback, so the empty list shows that they were cleared too.
  const ProductionRun line = load_line(*s.f.service, "r1").value();
  EXPECT_EQ(read_fit_changes(s.f.data_root(), line),
            (ReportedFitChanges{{}, {FitRef{"b", again->fit_id, std::string("Tight coat")}}}));
}

// Each refusal is set up so that one rule decides it, with the digest taken from the current
// report wherever the digest is not the subject.
TEST(FitCapture, SaveRefusals) {
  SaveFixture s;
  std::string upper = s.digest_of("c");
  // Same hash in capitals: the digest is compared as exact text, so this counts as drift. The cast
  // is needed because toupper is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(has_production_error(save_fit(*s.f.service, "r1", "c", "Hat", upper).error(), "plan_drift",
                                   "The reported adjustments changed. Review them again."));
  // The digest "x" is wrong as well, yet the answer is the missing garment: the entry is looked up
  // before the digest is compared.
  EXPECT_TRUE(has_production_error(save_fit(*s.f.service, "r1", "d", "Hat", "x").error(), "fit_changes_missing",
                                   "This garment reports no adjustments to save. Check the line again."));
  EXPECT_EQ(save_fit(*s.f.service, "r1", "c", "\t", s.digest_of("c")).error().code, "qor.wyk_production.fit_invalid");
  // 500 stored fits: a new garment is refused, an update is not.
  for (int i = 0; i < 500; ++i) {
    // File name and `fitId` agree, or the fit would not be counted. The identities belong to no
    // garment of the line, so none of these can be taken for an earlier fit of c.
    StoredFit fit{"0.1", "fit-x" + std::to_string(i), "F", "t", "t", {"h", "p", "n"}, {"h", "p", "n"}, {}};
    write_text(fits_folder(s.f.data) / (fit.fit_id + ".json"), write_stored_fit(fit));
  }
  EXPECT_TRUE(has_production_error(save_fit(*s.f.service, "r1", "c", "Hat", s.digest_of("c")).error(), "fit_limit",
                                   "At most 500 fits are kept. Delete one before saving another."));
  // Leaves 499, so the next save brings the store back to 500 and the one after it has to pass at
  // the limit as an update.
  fs::remove(fits_folder(s.f.data) / "fit-x0.json");
  const auto saved = save_fit(*s.f.service, "r1", "c", "Hat", s.digest_of("c"));
  ASSERT_TRUE(saved.has_value());
  s.write_report({{"c", {object("", 6)}, {}}});
  EXPECT_TRUE(save_fit(*s.f.service, "r1", "c", "Hat 2", s.digest_of("c")).has_value());
  EXPECT_EQ(count_stored_fits(s.f.data_root()), 500u);
}

}  // namespace
}  // namespace qor::orchestrator::fit_capture_test
