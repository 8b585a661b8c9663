/*
 * Checks how lines are stored as one JSON document each in the `runs` folder, and the questions
 * answered from those documents: usual step durations, fingerprint drift and whether the project
 * is open. Each test builds a LineFixture and drives its service, its data folder and a scripted
 * port that records the operations it is asked for. Files are written past `save_line` where a
 * load has to meet something that a save would not produce. Errors are compared by code and text,
 * so a reworded message fails here.
 */
#include "orchestrator/wyk_production/line_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fmt/format.h>

#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/line_fixture_test_util.h"

namespace qor::orchestrator::line_store_test {
namespace {

using testing::has_production_error;
using testing::LineFixture;
namespace fs = std::filesystem;

// Both `load_line` and `ensure_line_project_closed` must give this text for an absent line.
constexpr std::string_view kNotFound =
    "There is no production line with this ID. List the current lines and use one of their IDs.";

// An ID is 1 to 100 ASCII letters, digits or hyphens: 100 times "a" passes and 101 times fails.
// Since the ID becomes a file name, separators, dots and the empty text are refused before a path
// is formed.
TEST(LineStore, RunIdentityRule) {
  LineFixture f;
  struct Case {
    std::string id;
    bool valid;
  };
  const std::vector<Case> cases = {{"a", true},           {std::string(100, 'a'), true}, {"run-1-A", true},
                                   {"", false},           {std::string(101, 'a'), false}, {"a_b", false},
                                   {"a.b", false},        {"a/b", false},                 {"\xc3\xa9", false},
                                   {"..", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The path comes from the ID alone; no file has to exist for it.
    const auto path = line_record_path(*f.service, c.id);
    if (c.valid) {
      ASSERT_TRUE(path.has_value());
      EXPECT_EQ(*path, f.data / "runs" / (c.id + ".json"));
      // A well-formed ID without a document is `run_not_found`, which keeps "no such line" apart
      // from "not an ID".
      EXPECT_TRUE(has_production_error(load_line(*f.service, c.id).error(), "run_not_found", kNotFound));
    } else {
      ASSERT_FALSE(path.has_value());
      EXPECT_TRUE(has_production_error(path.error(), "run_invalid", "Invalid production run identity."));
      // Starts from a valid line and swaps only the ID, so the refusal can come from nothing else.
      ProductionRun line = f.line("x");
      line.run_id = c.id;
      EXPECT_TRUE(has_production_error(save_line(*f.service, line).error(), "run_invalid",
                                       "Invalid production run identity."));
    }
  }
  // Neither the loads of absent lines nor the refused saves may create the folder.
  EXPECT_FALSE(fs::exists(f.data / "runs"));
}

TEST(LineStore, SaveCreatesFolderAndLoadsBackWithoutPendingFile) {
  LineFixture f;
  ProductionRun line = f.prepared_line("r1");
  // Gives both optional times a value, so the round trip covers them too.
  line.steps.push_back({"project", "Prepare", "succeeded", "", "2025-01-31T09:00:00.000Z", "2025-01-31T09:00:01.000Z"});
  ASSERT_TRUE(save_line(*f.service, line).has_value());
  EXPECT_FALSE(fs::exists(f.data / "runs" / "r1.pending"));
  // The file holds exactly the serializer's text; the store adds nothing around it.
  EXPECT_EQ(test_support::read_file(f.data / "runs" / "r1.json"), serialize_production_run_pretty(line));
  EXPECT_EQ(load_line(*f.service, "r1").value(), line);
}

// A document belongs to one file name and one project folder, and loading checks both, so a copied
// or moved document cannot steer work into another line's project.
TEST(LineStore, BindingOfDocumentToItsFileAndProject) {
  LineFixture f;
  ASSERT_TRUE(save_line(*f.service, f.line("r1")).has_value());
  // A copy under another line's name.
  fs::copy_file(f.data / "runs" / "r1.json", f.data / "runs" / "r2.json");
  // The copied document still carries r1 inside, while the file name asks for r2.
  EXPECT_TRUE(has_production_error(load_line(*f.service, "r2").error(), "run_invalid", "Run project binding changed."));

  struct Case {
    std::string root;
    bool loads;
  };
  const std::string root = f.project_root("r3");
  // Trailing slashes and a "." component still name the same folder and load. Another line's
  // folder, a subfolder and a relative path do not, nor does a trailing backslash, which is an
  // ordinary file name character on POSIX.
  const std::vector<Case> roots = {{root, true},
                                   {root + "/", true},
                                   {root + "//", true},
                                   {(f.data / "projects" / "." / "r3").string(), true},
                                   {f.project_root("r4"), false},
                                   {root + "\\", false},
                                   {(f.data / "projects" / "r3" / "Assets").string(), false},
                                   {"projects/r3", false}};
  for (const auto& c : roots) {
    SCOPED_TRACE(c.root);
    ProductionRun line = f.line("r3");
    line.project_root = c.root;
    // Written directly, so the check that answers is the one in the load and not one in the save.
    f.write_run_file("r3.json", serialize_production_run_pretty(line));
    const auto loaded = load_line(*f.service, "r3");
    if (c.loads) {
      ASSERT_TRUE(loaded.has_value());
      // The root comes back as it was spelled in the document, not normalized.
      EXPECT_EQ(loaded->project_root, c.root);
    } else {
      EXPECT_TRUE(has_production_error(loaded.error(), "run_invalid", "Run project binding changed."));
    }
  }
}

TEST(LineStore, DamagedDocumentFailsLoadAndWholeListingWithReaderText) {
  LineFixture f;
  ASSERT_TRUE(save_line(*f.service, f.line("r1")).has_value());
  f.write_run_file("r2.json", "{\"schemaVersion\": \"0.1\",\n  \"runId\": 7}");
  const auto loaded = load_line(*f.service, "r2");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().code, "qor.wyk_production.store_failed");
  // One unreadable document fails the whole listing, although r1 is intact, and with the same
  // error that loading it alone gives. A damaged line is thus reported instead of silently left
  // out.
  const auto listed = list_line_records(*f.service);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), loaded.error());
  const auto detail = std::get<std::string>(listed.error().params->at("detail"));
  EXPECT_NE(detail.find("line 2 column"), std::string::npos) << detail;
  // The detail is the parser's own message, passed on without rewording.
  EXPECT_EQ(detail, parse_production_run(test_support::read_file(f.data / "runs" / "r2.json")).error().message);
}

TEST(LineStore, HostileEntriesInRunsFolder) {
  LineFixture f;
  ASSERT_TRUE(save_line(*f.service, f.line("r1")).has_value());
  // A link in a document's place is not followed; a FIFO does not hang the load.
  fs::create_symlink(f.data / "runs" / "r1.json", f.data / "runs" / "r2.json");
  // Following the link would reach r1's document and end in `run_invalid`, as the copy does in the
  // binding test. `store_failed` shows that the link itself was refused.
  EXPECT_EQ(load_line(*f.service, "r2").error().code, "qor.wyk_production.store_failed");
  // A plain open of a FIFO for reading blocks until a writer appears, so a regression here shows
  // as a hanging test and not as a failed check.
  ASSERT_EQ(::mkfifo((f.data / "runs" / "r3.json").c_str(), 0600), 0);
  EXPECT_EQ(load_line(*f.service, "r3").error().code, "qor.wyk_production.store_failed");
  EXPECT_FALSE(list_line_records(*f.service).has_value());
  // A link or a FIFO in the pending file's place is removed as a name, never
  // written through or waited on.
  fs::remove(f.data / "runs" / "r2.json");
  // With both document-side entries gone, the saves below meet only the entries in the pending
  // file's place.
  fs::remove(f.data / "runs" / "r3.json");
  test_support::write_file(f.dir / "outside.txt", "keep");
  fs::create_symlink(f.dir / "outside.txt", f.data / "runs" / "r1.pending");
  ASSERT_EQ(::mkfifo((f.data / "runs" / "r2.pending").c_str(), 0600), 0);
  for (const char* id : {"r1", "r2"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(save_line(*f.service, f.line(id)).has_value());
    // `symlink_status` looks at the name itself; plain `status` would also accept a link to a
    // regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(f.data / "runs" / (std::string(id) + ".json"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.data / "runs" / (std::string(id) + ".pending"))));
    EXPECT_EQ(load_line(*f.service, id).value(), f.line(id));
  }
  // Writing through the r1.pending link would have replaced this text.
  EXPECT_EQ(test_support::read_file(f.dir / "outside.txt"), "keep");
}

TEST(LineStore, ListingKeepsThirtyGreatestIdsAndIgnoresOtherEntries) {
  LineFixture f;
  EXPECT_TRUE(list_line_records(*f.service).value().empty());  // no runs folder
  // The zero padding makes text order equal number order: r01 to r35.
  for (int i = 1; i <= 35; ++i) ASSERT_TRUE(save_line(*f.service, f.line(fmt::format("r{:02}", i))).has_value());
  // r99 and r98 would sort ahead of all saved lines, so counting either would shift the result,
  // and their contents do not parse. The extension is matched with its case.
  f.write_run_file("r99.pending", "{half");
  f.write_run_file("notes.txt", "x");
  f.write_run_file("r98.JSON", "x");
  const auto listed = list_line_records(*f.service);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 30u);
  // Greatest ID first: index 0 is r35 and index 29 is r06, so r01 to r05 are cut off.
  for (int i = 0; i < 30; ++i) EXPECT_EQ((*listed)[i].run_id, fmt::format("r{:02}", 35 - i));
}

// A line with a restore point but no revision records gets one made up on load. Its ID comes from
// the snapshot ID and its time from `created_at`, so repeated loads agree without anything being
// written.
TEST(LineStore, LegacyRevisionShownUntilSaved) {
  LineFixture f;
  ProductionRun line = f.line("r1");
  line.snapshot_id = "snap-7";
  line.snapshot_selection = testing::two_outfit_selection();
  ASSERT_TRUE(save_line(*f.service, line).has_value());
  const ProductionRun first = load_line(*f.service, "r1").value();
  const ProductionRun second = load_line(*f.service, "r1").value();
  ASSERT_EQ(first.revisions.size(), 1u);
  EXPECT_EQ(first.revisions[0].id, "rev-legacy-snap-7");
  EXPECT_EQ(first.revisions[0].before, RevisionKind::assembly);
  EXPECT_EQ(first.revisions[0].taken_at, line.created_at);
  EXPECT_EQ(second.revisions, first.revisions);
  // Loading leaves the file as it was; the record exists only in the returned line.
  EXPECT_TRUE(test_support::read_file(f.data / "runs" / "r1.json").find("rev-legacy") == std::string::npos);
  // Once saved, the record is an ordinary one, and the next load must not add a second beside it.
  ASSERT_TRUE(save_line(*f.service, first).has_value());
  EXPECT_EQ(load_line(*f.service, "r1").value().revisions, first.revisions);
  // No restore point, no record.
  ASSERT_TRUE(save_line(*f.service, f.line("r2")).has_value());
  EXPECT_TRUE(load_line(*f.service, "r2").value().revisions.empty());
}

// Varies only what the durations depend on: the key to group by, the state and the two times.
ProductionStep timed_step(std::string key, std::string state, std::optional<std::string> start,
                          std::optional<std::string> end) {
  return ProductionStep{std::move(key), "step", std::move(state), "", std::move(start), std::move(end)};
}

TEST(LineStore, UsualStepDurationsAreRoundedMedians) {
  LineFixture f;
  EXPECT_TRUE(compute_usual_step_durations(*f.service).empty());
  const std::string t0 = "2025-01-31T09:00:00.000Z";
  // Only succeeded steps with two readable times in the right order count. The failed inspect of
  // 540 seconds must stay out: with it, the median of 10, 20, 40 and 540 would be 30 and not 20.
  const std::vector<std::vector<ProductionStep>> lines = {
      {timed_step("inspect", "succeeded", t0, "2025-01-31T09:00:10.000Z"),
       timed_step("assembly", "succeeded", t0, "2025-01-31T09:00:10.000Z"),
       timed_step("quick", "succeeded", t0, "2025-01-31T09:00:00.400Z")},
      {timed_step("inspect", "succeeded", t0, "2025-01-31T09:00:20.000Z"),
       timed_step("assembly", "succeeded", t0, "2025-01-31T09:00:15.000Z"),
       timed_step("inspect", "failed", t0, "2025-01-31T09:09:00.000Z")},
      {timed_step("inspect", "succeeded", t0, "2025-01-31T09:00:40.000Z"),
       timed_step("inspect", "succeeded", "2025-01-31T09:00:40.000Z", t0),  // ends before it starts
       timed_step("inspect", "succeeded", t0, std::nullopt), timed_step("inspect", "succeeded", "yesterday", t0),
       timed_step("other", "running", t0, std::nullopt)},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ProductionRun line = f.line("r" + std::to_string(i));
    line.steps = lines[i];
    ASSERT_TRUE(save_line(*f.service, line).has_value());
  }
  // Unlike the listing, which fails as a whole on such a file, the durations are computed from the
  // remaining lines.
  f.write_run_file("r9.json", "damaged");  // skipped, never an error
  // Assembly has 10 and 15 seconds, median 12.5, rounded up to 13. Inspect has 10, 20 and 40,
  // median 20. Quick has 0.4 seconds, rounded down to 0, and still keeps its entry.
  const std::map<std::string, std::uint64_t> expected = {{"assembly", 13}, {"inspect", 20}, {"quick", 0}};
  EXPECT_EQ(compute_usual_step_durations(*f.service), expected);

  // A save drops the cache even when no file name changes.
  ProductionRun line = load_line(*f.service, "r0").value();
  // Index 2 is the quick step of the first line. The edit is in memory only, so the next query
  // still answers 0 until the line is saved.
  line.steps[2] = timed_step("quick", "succeeded", t0, "2025-01-31T09:00:03.000Z");
  EXPECT_EQ(compute_usual_step_durations(*f.service).at("quick"), 0u);
  ASSERT_TRUE(save_line(*f.service, line).has_value());
  EXPECT_EQ(compute_usual_step_durations(*f.service).at("quick"), 3u);
}

// The comparison yields a pair: whether the project is unchanged, and its current fingerprint.
// `ensure_project_unchanged` turns a false into `project_drift` and writes the current form into
// the line on a match.
TEST(LineStore, ProjectFingerprintComparison) {
  LineFixture f;
  ProductionRun line = f.line("r1");
  // Current form equal.
  line.project_fingerprint = "project-fp";
  EXPECT_EQ(compare_project_fingerprint(*f.service, line).value(), std::pair(true, std::string("project-fp")));
  // An older "sha256:" form matching the older computation: unchanged, upgraded.
  line.project_fingerprint = "sha256:project-fp";
  ASSERT_TRUE(ensure_project_unchanged(*f.service, line).has_value());
  EXPECT_EQ(line.project_fingerprint, "project-fp");
  // One question for the first comparison, then two for the second: the older form is asked for
  // only after the current one differed from a stored "sha256:" text.
  EXPECT_EQ(f.port->operations(),
            (std::vector<std::string>{"project_fingerprint", "project_fingerprint", "project_fingerprint_v1"}));
  // Changed: drift, nothing upgraded; no older-form question for other texts.
  line.project_fingerprint = "other";
  const auto drift = ensure_project_unchanged(*f.service, line);
  EXPECT_TRUE(has_production_error(drift.error(), "project_drift", "The project changed. Reinspect it before assembly."));
  EXPECT_EQ(line.project_fingerprint, "other");
  EXPECT_EQ(f.port->operations().back(), "project_fingerprint");
  // A port failure is returned unchanged.
  const AppErrorV1 missing = production_error("project_missing", "Work project is missing.");
  // The queued answer replaces the fake's usual one for the next call only.
  f.port->script.project_fingerprint.push(std::unexpected(missing));
  EXPECT_EQ(compare_project_fingerprint(*f.service, line).error(), missing);
}

// The older computation is skipped once this stored text has matched at this current fingerprint.
// The memory depends on both texts, so a change of either must bring the older question back.
TEST(LineStore, AnOlderFormIsReadInFullOnlyUntilItMatchedAtTheCurrentForm) {
  LineFixture f;
  ProductionRun line = f.line("r1");
  line.project_fingerprint = "sha256:project-fp";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(compare_project_fingerprint(*f.service, line).value(), std::pair(true, std::string("project-fp")));
  }
  // Four questions for three comparisons: the first asks for both forms, the other two only for
  // the current one.
  EXPECT_EQ(f.port->operations(),
            (std::vector<std::string>{"project_fingerprint", "project_fingerprint_v1", "project_fingerprint",
                                      "project_fingerprint"}));
  // Another current form: the older one is asked again.
  f.port->script.project_fingerprint.push(std::string("changed-fp"));
  f.port->script.project_fingerprint_v1.push(std::string("sha256:changed"));
  EXPECT_EQ(compare_project_fingerprint(*f.service, line).value(), std::pair(false, std::string("changed-fp")));
  EXPECT_EQ(f.port->operations().back(), "project_fingerprint_v1");
  // Another line's older text at the same current form is no match either.
  line.project_fingerprint = "sha256:other";
  // The current form is "project-fp" again, at which "sha256:project-fp" had matched. Remembering
  // the current form alone would wrongly pass this line.
  EXPECT_EQ(compare_project_fingerprint(*f.service, line).value(), std::pair(false, std::string("project-fp")));
  EXPECT_EQ(f.port->operations().back(), "project_fingerprint_v1");
}

TEST(LineStore, OpenProjectCheck) {
  LineFixture f;
  EXPECT_TRUE(has_production_error(ensure_line_project_closed(*f.service, "r1").error(), "run_not_found", kNotFound));
  ASSERT_TRUE(save_line(*f.service, f.line("r1")).has_value());
  EXPECT_TRUE(ensure_line_project_closed(*f.service, "r1").has_value());
  // The check before this relied on the fake's usual answer, which is that the project is closed.
  f.port->script.is_project_open.push(true);
  EXPECT_TRUE(has_production_error(ensure_line_project_closed(*f.service, "r1").error(), "project_open",
                                   "Unity has this line's project open. Close that Unity window, then try again."));
  // The port is asked about this line's own project folder.
  EXPECT_EQ(f.port->calls().back().argument, f.project_root("r1"));
}

// A save killed at any moment leaves the previous document whole: the new
// text goes to the pending file and is flushed before it replaces the old.
TEST(LineStore, KilledSaveLeavesReadableDocument) {
  LineFixture f;
  ProductionRun line = f.prepared_line("r1");
  ASSERT_TRUE(save_line(*f.service, line).has_value());
  // A stale, short pending file from an earlier crash changes nothing.
  f.write_run_file("r1.pending", "{\"schemaVersion\": \"0.");
  EXPECT_EQ(load_line(*f.service, "r1").value(), line);
  EXPECT_EQ(list_line_records(*f.service).value().size(), 1u);

  // The delays, in microseconds, spread the kill from about the time of the fork to well into the
  // run of saves.
  for (int delay_us : {0, 200, 1000, 3000}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not return into the test runner. It saves until it is killed, or leaves
    // through `_exit`, which skips the exit handlers inherited from the parent.
    if (child == 0) {
      ProductionRun big = line;
      for (int i = 0;; ++i) {
        // Each round adds over 2000 characters, so later saves write more and leave a wider span
        // for the kill to land in.
        big.steps.push_back({"step" + std::to_string(i), std::string(2000, 'n'), "succeeded", "", std::nullopt, std::nullopt});
        if (!save_line(*f.service, big)) ::_exit(3);
      }
    }
    ::usleep(static_cast<useconds_t>(delay_us));
    ::kill(child, SIGKILL);
    // Waiting for the child ensures that no save is still running when the document is read.
    int status = 0;
    ::waitpid(child, &status, 0);
    const auto loaded = load_line(*f.service, "r1");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().code;
    // The child may have completed any number of saves, so the step count is unknown. It changes
    // nothing but the steps, which makes the sources a fixed point to compare.
    EXPECT_EQ(loaded->sources, line.sources);
    ASSERT_TRUE(list_line_records(*f.service).has_value());
  }
  // Whatever pending file the last kill left behind must not block the next save, which also
  // clears it away.
  ASSERT_TRUE(save_line(*f.service, line).has_value());
  EXPECT_FALSE(fs::exists(f.data / "runs" / "r1.pending"));
}

}  // namespace
}  // namespace qor::orchestrator::line_store_test
