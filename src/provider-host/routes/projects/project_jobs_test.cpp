/*
 * Runs both project commands against a fixture project on disk and checks the JSON they return as
 * well as the files they leave. Note tests compare the whole compact text, so key order and
 * wording are pinned too. Import tests plan first and feed the plan's digest into the apply, as a
 * client would. Each test gets its own Jobs object, so no state passes between them.
 */
#include "provider-host/routes/projects/project_jobs.h"

#include <gtest/gtest.h>

#include <string>

#include "project-manager/import_copy_test_util.h"
#include "project-manager/project_identity.h"
#include "support/json/json.h"
#include "tests/support/source_texts.h"

namespace qor::host::project_jobs_test {
namespace {

namespace fs = std::filesystem;
using support::json::Value;
using support::json::write_compact;

// The fixed past mark time reveals an edit that stamps a new one, and the note "old" gives the
// edit something to replace.
constexpr std::string_view kIdentity = R"({"identityVersion":1,"markedAt":"2025-01-02T03:04:05.000Z","note":"old"})";

// The order of members matters: `settings` is built from `fixture`, so `fixture` has to be
// declared first.
struct Jobs : ::testing::Test {
  pm::testing::ImportFixture fixture;
  ProjectSettingsLocations settings{{fixture.vcc.string()}, {fixture.alcom.string()}};
  support::ManualClock clock;
  pm::testing::FixedFreeSpace space;
  pm::ImportClock import_clock = [] { return std::string("2025-06-01T12:00:00.000Z"); };

  std::string note(const std::string& path, std::optional<std::string> text) {
    return write_compact(run_project_note(settings, {support::testing::SourceTexts::request(path), std::move(text)}, clock));
  }
  // Plans when `apply` is false and executes when it is true. The correlation id is the same in
  // both phases, and the copy lands in fixture.parent under `name`.
  Value copy(bool apply, std::optional<std::string> digest, const std::string& name = "Copy") {
    return run_import_copy(settings,
                           {support::testing::SourceTexts::request(fixture.source.string()), support::testing::SourceTexts::request(fixture.parent.string()), name, "corr-apply", std::move(digest), apply},
                           import_clock, space);
  }
};

// Pastes the texts in without escaping, so guard and detail must not contain quotes or
// backslashes.
std::string rejection(const std::string& guard, const std::string& detail) {
  return R"({"schemaVersion":"0.2","operation":"project.setNote","result":{"kind":"rejected","guard":")" + guard +
         R"(","code":"qor.project.)" + guard + R"(","detail":")" + detail + "\"}}";
}

TEST_F(Jobs, NoteIsStoredOrClearedKeepingTheMarkTime) {
  fixture.write(".qor/project.json", kIdentity);
  const std::string path = fixture.source.string();
  EXPECT_EQ(note(path, "a note"),
            R"({"schemaVersion":"0.2","operation":"project.setNote","result":{"kind":"note","projectPath":")" + path +
                R"(","markedAt":"2025-01-02T03:04:05.000Z","note":"a note"}})");
  // Runs on the file the first call just rewrote, so it also shows that the mark time survives two
  // edits in a row.
  EXPECT_EQ(note(path, std::nullopt),
            R"({"schemaVersion":"0.2","operation":"project.setNote","result":{"kind":"note","projectPath":")" + path +
                R"(","markedAt":"2025-01-02T03:04:05.000Z","note":null}})");
  // Reads the identity back from disk, since a correct reply alone would not prove that the file
  // lost its note.
  const auto identity = pm::read_project_identity(support::RootName::named(fixture.source));
  ASSERT_TRUE(identity.document.has_value());
  EXPECT_EQ(identity.document->note, std::nullopt);
  EXPECT_EQ(identity.document->marked_at, "2025-01-02T03:04:05.000Z");
}

TEST_F(Jobs, NoteRefusals) {
  const std::string path = fixture.source.string();
  std::string upper = path;  // ".../Src" is listed, ".../SRC" is not
  // Swaps the last three characters, which works while the fixture's folder name has three
  // letters.
  upper.replace(upper.size() - 3, 3, "SRC");

  fixture.write(".qor/project.json", kIdentity);
  // A valid identity file is in place, so this refusal can only come from the path comparison.
  EXPECT_EQ(note(upper, "x"), rejection("project_not_found",
                                        "no registered manager lists this path; the detection registry is the "
                                        "writable world"));
  // The slash leads to the same folder but makes a different text, and the text is what counts.
  EXPECT_EQ(note(path + "/", "x"), rejection("project_not_found",
                                             "no registered manager lists this path; the detection registry is the "
                                             "writable world"));

  // Well-formed JSON with another identity version still counts as unreadable.
  fixture.write(".qor/project.json", "{\"identityVersion\":2}");
  EXPECT_EQ(note(path, "x"), rejection("identity_unreadable",
                                       "QOR identity file is unreadable; resolve it before editing the note"));
  // A refused edit must leave the file's bytes as they were.
  EXPECT_EQ(test_support::read_file(fixture.source / ".qor/project.json"), "{\"identityVersion\":2}");

  fs::remove(fixture.source / ".qor/project.json");
  EXPECT_EQ(note(path, "x"), rejection("not_qor_native",
                                       "project has no QOR identity file; notes attach to QOR-native projects only"));
  // Setting a note must not create an identity for a project that has none.
  EXPECT_FALSE(fs::exists(fixture.source / ".qor/project.json"));
}

TEST_F(Jobs, ImportCopyPlanThenApplyCarriesTheCorrelation) {
  const Value plan = copy(false, std::nullopt);
  EXPECT_EQ(plan["schemaVersion"], "0.2");
  EXPECT_EQ(plan["operation"], "project.import-copy");
  // An assertion that stops the test, because the next line needs the digest of a real plan.
  ASSERT_EQ(plan["result"]["kind"], "plan") << write_compact(plan);
  const std::string digest = plan["result"]["planDigest"].get<std::string>();

  const Value receipt = copy(true, digest);
  ASSERT_EQ(receipt["result"]["kind"], "receipt") << write_compact(receipt);
  EXPECT_EQ(receipt["result"]["sourceLink"]["taskCorrelation"], "corr-apply") << write_compact(receipt);
  EXPECT_TRUE(fs::exists(fixture.parent / "Copy" / "Assets" / "a.txt"));
}

TEST_F(Jobs, ImportCopyRefusalsEndInsideTheResult) {
  // The name "../x" would climb out of the target folder, and both phases must refuse it. The
  // apply brings a digest that belongs to no plan made here, yet the expected guard is
  // source_invalid and not plan_drift: the bad name is reported ahead of the digest.
  for (bool apply : {false, true}) {
    const Value refused = copy(apply, apply ? std::optional<std::string>("0123456789abcdef") : std::nullopt, "../x");
    EXPECT_EQ(refused["operation"], "project.import-copy");
    EXPECT_EQ(refused["result"]["kind"], "rejected") << write_compact(refused);
    EXPECT_EQ(refused["result"]["guard"], "source_invalid") << write_compact(refused);
    EXPECT_EQ(refused["result"]["code"], "qor.project.source_invalid");
  }
  EXPECT_FALSE(fs::exists(fixture.dir / "x"));
}

TEST_F(Jobs, ImportCopyOfAChangedSourceIsAStalePlan) {
  const Value plan = copy(false, std::nullopt);
  ASSERT_EQ(plan["result"]["kind"], "plan");
  // Changes the source between plan and apply, so the digest confirmed below no longer fits a
  // fresh plan.
  fixture.write("Assets/a.txt", "hello, changed");
  const Value drift = copy(true, plan["result"]["planDigest"].get<std::string>());
  EXPECT_EQ(write_compact(drift["result"]),
            R"({"kind":"rejected","guard":"plan_drift","code":"qor.project.plan_drift","detail":"the source changed )"
            R"(after the plan was confirmed — review and re-plan instead of executing a stale confirmation"})");
  // The stale confirmation must be refused without leaving a target folder behind.
  EXPECT_FALSE(fs::exists(fixture.parent / "Copy"));
}

}  // namespace
}  // namespace qor::host::project_jobs_test
