/*
 * Runs the import copy end to end on a small source project in a temporary folder and checks the
 * bytes left in the target, the receipt and the refusals. Each import test plans first to get a
 * digest, then hands that digest to the execution, which plans again by itself. A counting clock
 * stands in for the time, so the call count shows how far a run got and the timestamps show which
 * call served which record. The last test drives the product name rewrite alone, on files and
 * links it sets up itself.
 */
#include "project-manager/import_copy_execute.h"

#include <gtest/gtest.h>

#include "project-manager/import_copy_test_util.h"
#include "project-manager/project_identity.h"
#include "project-manager/project_state_files.h"
#include "support/json/json.h"

namespace qor::pm::import_copy_execute_test {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;
using testing::FixedFreeSpace;
using testing::ImportFixture;

// "T1", "T2", … one per call.
struct CountingClock {
  // Still 0 after a refusal, which proves that the run ended before the lock was asked for.
  int calls = 0;
  ImportClock clock() {
    // Incremented before use, so the first call ends in 01.000Z and the third in 03.000Z. A single
    // digit follows the fixed zero, so the text stays well formed for up to nine calls. The lambda
    // keeps a pointer to this object, which must outlive every clock made from it.
    return [this] { return "2026-01-01T00:00:0" + std::to_string(++calls) + ".000Z"; };
  }
};

// Names in the raw order of directory iteration, deliberately unsorted: the receipt is compared
// with this list element by element, whereas a plan's top levels are sorted. The filter is
// case-sensitive, so a folder named "library" stays in.
std::vector<std::string> listing_order(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    const auto name = e.path().filename().string();
    if (name != "Library" && name != "Temp" && name != ".qor") names.push_back(name);
  }
  return names;
}

TEST(ImportCopyExecute, CopiesNamesLinksMarksAndInspects) {
  ImportFixture f;
  FixedFreeSpace space;
  CountingClock clock;
  const auto plan = plan_import_copy(f.request(), space);
  ASSERT_TRUE(plan);
  auto receipt = execute_import_copy(f.request(), plan->plan_digest, "corr-1", clock.clock(), space);
  ASSERT_TRUE(receipt) << receipt.error().detail;
  const fs::path target = f.parent / "Copy";
  // One call each for the lock holder, the source link and the identity; the 02 and 03 timestamps
  // expected below depend on that order.
  EXPECT_EQ(clock.calls, 3);

  // The copy: the excluded names left out at every depth, "library" kept.
  EXPECT_EQ(read_file(target / "Assets/a.txt"), "hello");
  EXPECT_EQ(read_file(target / "library/keep.txt"), "abc");
  EXPECT_FALSE(fs::exists(target / "Assets/obj"));
  EXPECT_FALSE(fs::exists(target / "Library"));
  EXPECT_FALSE(fs::exists(target / "Temp"));
  EXPECT_EQ(read_file(target / "ProjectSettings/ProjectSettings.asset"),
            "PlayerSettings:\n  productName: \"Copy\"\n  companyName: C\n");
  EXPECT_EQ(receipt->copied_top_levels, listing_order(f.source));
  EXPECT_EQ(receipt->bytes_copied, ImportFixture::kCountedBytes);

  // The project state files: the lock released and emptied, the workspace,
  // the source link, and the identity in place of the work-project marker.
  EXPECT_EQ(read_file(target / ".qor/project.lock"), "");
  EXPECT_TRUE(fs::is_directory(target / ".qor/bridge"));
  EXPECT_TRUE(fs::is_directory(target / ".qor/snapshots"));
  EXPECT_EQ(read_file(target / ".qor/source.json"),
            "{\n"
            "  \"sourceLink\": {\n"
            "    \"sourcePath\": \"" + f.source.string() + "\",\n"
            "    \"sourceAssociations\": [\n"
            "      \"vcc_registered\"\n"
            "    ],\n"
            "    \"importedAt\": \"2026-01-01T00:00:02.000Z\",\n"
            "    \"taskCorrelation\": \"corr-1\"\n"
            "  }\n"
            "}");
  const auto identity = read_project_identity(support::RootName::named(target));
  ASSERT_TRUE(identity.document);
  EXPECT_EQ(*identity.document, (QorProjectIdentityV1{1, "2026-01-01T00:00:03.000Z", std::nullopt}));

  // The receipt as the wire has it.
  std::string tops;
  // Built from the receipt because the order of the names depends on the file system and cannot be
  // written down as a literal.
  for (const auto& n : receipt->copied_top_levels) tops += (tops.empty() ? "\"" : ",\"") + n + "\"";
  EXPECT_EQ(support::json::write_compact(import_copy_result_value(codec::encode(*receipt))),
            "{\"schemaVersion\":\"0.2\",\"operation\":\"project.import-copy\",\"result\":{\"kind\":\"receipt\","
            "\"sourcePath\":\"" + f.source.string() + "\",\"targetPath\":\"" + target.string() +
                "\",\"targetProjectName\":\"Copy\",\"copiedTopLevels\":[" + tops +
                "],\"excludedEntries\":[\".qor\",\"Builds\",\"Library\",\"Logs\",\"Temp\",\"obj\"],\"bytesCopied\":" +
                std::to_string(ImportFixture::kCountedBytes) + ",\"sourceLink\":{\"sourcePath\":\"" +
                f.source.string() +
                "\",\"sourceAssociations\":[\"vcc_registered\"],\"importedAt\":\"2026-01-01T00:00:02.000Z\","
                "\"taskCorrelation\":\"corr-1\"},\"reInspection\":{\"unityVersion\":\"2022.3.22f1\","
                "\"unityClassification\":\"production_target\",\"manifestPresent\":true,\"manifestSchemaOk\":true}}}");

  // The same target cannot be copied to twice.
  auto again = execute_import_copy(f.request(), plan->plan_digest, "corr-2", clock.clock(), space);
  ASSERT_FALSE(again);
  // The digest still matches nothing here that matters: the fresh plan is refused for the existing
  // target, and that refusal comes back unchanged instead of plan_drift.
  EXPECT_EQ(again.error().guard, ImportGuard::target_exists);
}

TEST(ImportCopyExecute, RefusalsBeforeCopying) {
  ImportFixture f;
  FixedFreeSpace space;
  CountingClock clock;
  const auto digest = plan_import_copy(f.request(), space)->plan_digest;
  // Another digest, and the same one in capitals (the digest names a
  // temporary folder, so it holds a letter only on most runs).
  std::string other = digest;
  // Swaps the first digit for 0 or 1, whichever it is not, so the text keeps its length but is
  // sure to differ from the digest.
  other[0] = other[0] == '0' ? '1' : '0';
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& confirmed : {other, upper}) {
    // A digest without letters equals its capitals. Executing it would then succeed and create the
    // target, spoiling the steps that follow.
    if (confirmed == digest) continue;
    auto drift = execute_import_copy(f.request(), confirmed, "c", clock.clock(), space);
    ASSERT_FALSE(drift) << confirmed;
    EXPECT_EQ(drift.error().code, "qor.project.plan_drift");
    EXPECT_EQ(drift.error().detail,
              "the source changed after the plan was confirmed — review and re-plan instead of executing a stale "
              "confirmation");
  }

  // An empty file keeps the digest (and is copied); a one-byte file drifts.
  f.write("Assets/empty.txt", "");
  // The digest covers the byte total, not the file names, so the empty file adds 0 and this one
  // adds 1, which is enough to change it.
  f.write("Assets/one.txt", "1");
  auto grown = execute_import_copy(f.request(), digest, "c", clock.clock(), space);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().guard, ImportGuard::plan_drift);
  // Brings the byte total back to the confirmed value, so the first digest is good again although
  // the empty file remains.
  fs::remove(f.source / "Assets/one.txt");

  // A target that appeared after the plan: the re-plan's own refusal.
  fs::create_directories(f.parent / "Copy");
  auto appeared = execute_import_copy(f.request(), digest, "c", clock.clock(), space);
  ASSERT_FALSE(appeared);
  EXPECT_EQ(appeared.error().guard, ImportGuard::target_exists);
  // Covers all the refusals so far: none of them reached the lock, whose holder record needs the
  // first clock call.
  EXPECT_EQ(clock.calls, 0);
  // Removes an empty folder only and throws on one with content, so this also shows that the
  // refused run wrote nothing into the target.
  fs::remove(f.parent / "Copy");

  auto done = execute_import_copy(f.request(), digest, "c", clock.clock(), space);
  ASSERT_TRUE(done) << done.error().detail;
  EXPECT_TRUE(fs::exists(f.parent / "Copy/Assets/empty.txt"));
}

TEST(ImportCopyExecute, HalfWayFailureLeavesTheTarget) {
  ImportFixture f;
  FixedFreeSpace space;
  CountingClock clock;
  // Measured as listed, but there is nothing to copy through it.
  fs::create_symlink(f.dir / "nowhere", f.source / "Assets/dangling");
  // Planning has to succeed with the dangling link present; otherwise the run below would be
  // refused before any copying and the half-way state would never arise.
  const auto digest = plan_import_copy(f.request(), space)->plan_digest;
  auto failed = execute_import_copy(f.request(), digest, "c", clock.clock(), space);
  ASSERT_FALSE(failed);
  const std::string target = (f.parent / "Copy").string();
  EXPECT_EQ(failed.error().guard, ImportGuard::execution_failed);
  // Only the beginning is compared, so the test does not depend on the wording of the cause that
  // follows the path.
  EXPECT_TRUE(failed.error().detail.starts_with(target + ": copying failed: copy file " +
                                                (f.source / "Assets/dangling").string()))
      << failed.error().detail;
  // An existing but empty lock file is the released state: the lock was taken for the copy and
  // given back despite the failure.
  EXPECT_EQ(read_file(f.parent / "Copy/.qor/project.lock"), "");
  auto replan = plan_import_copy(f.request(), space);
  ASSERT_FALSE(replan);
  EXPECT_EQ(replan.error().guard, ImportGuard::target_exists);
}

TEST(ImportCopyExecute, AStopEndsTheCopyAndReleasesTheLock) {
  ImportFixture f;
  FixedFreeSpace space;
  CountingClock clock;
  const auto digest = plan_import_copy(f.request(), space)->plan_digest;
  // The stop answers true from the first question on, so nothing of Assets may arrive, yet the
  // lock file checked below shows that the target and its state folder were already created.
  auto stopped = execute_import_copy(f.request(), digest, "c", clock.clock(), space, [] { return true; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().guard, ImportGuard::execution_failed);
  EXPECT_EQ(stopped.error().detail, (f.parent / "Copy").string() + ": copying failed: stopped on request");
  EXPECT_FALSE(fs::exists(f.parent / "Copy/Assets"));
  EXPECT_EQ(read_file(f.parent / "Copy/.qor/project.lock"), "");
}

TEST(ImportCopyExecute, RewriteProductName) {
  test_support::TempDir dir;
  const fs::path file = dir / "ProjectSettings/ProjectSettings.asset";
  // Opens the project folder anew for each call, because the test replaces files and folders below
  // it in between.
  const auto rewrite = [&](std::string_view name) {
    auto project = support::BeneathDir::open_root(support::RootName::named(dir.path()));
    EXPECT_TRUE(project);
    return rewrite_product_name(*project, name);
  };
  struct Case {
    std::string in, want;
  };
  // Each input is paired with the whole expected file. A rewrite also normalises the other lines:
  // carriage returns go, and a last line without an ending gains a line feed. Where nothing
  // matches, even the carriage returns must survive.
  const Case cases[] = {
      {"  productName: Old\r\nx: 1\r\n", "  productName: \"New\"\nx: 1\n"},
      {"a: 1\nproductName: Old", "a: 1\nproductName: \"New\"\n"},
      {"\tproductName:Old\n  productName: Two\n", "\tproductName: \"New\"\n  productName: \"New\"\n"},
      // No such line: left byte for byte.
      {"a: 1\r\nb: 2", "a: 1\r\nb: 2"},
      {"  productNameX\r\n", "  productNameX\r\n"},
      // Not UTF-8: left alone.
      {"productName: \xff\n", "productName: \xff\n"},
  };
  for (const auto& c : cases) {
    write_file(file, c.in);
    // Success is expected for the untouched inputs too, so the result does not tell whether a line
    // was rewritten; only the file content does.
    ASSERT_TRUE(rewrite("New"));
    EXPECT_EQ(read_file(file), c.want) << c.in;
  }
  write_file(file, "productName: x\n");
  // The name is a"b\c. Inside the double quotes both the quote and the backslash need a backslash
  // before them, or the value would end early or read differently.
  ASSERT_TRUE(rewrite("a\"b\\c"));
  EXPECT_EQ(read_file(file), "productName: \"a\\\"b\\\\c\"\n");
  // A missing file is no error.
  fs::remove(file);
  EXPECT_TRUE(rewrite("New"));
  EXPECT_FALSE(fs::exists(file));

  // Another writer's link or hard link in the file's place: what lies
  // outside is never read through or written through.
  const fs::path outside = dir / "outside.asset";
  write_file(outside, "productName: Kept\n");
  fs::remove(file);
  fs::create_symlink(outside, file);
  EXPECT_TRUE(rewrite("New"));
  EXPECT_EQ(read_file(outside), "productName: Kept\n");
  fs::remove(file);
  fs::create_hard_link(outside, file);
  // The rewrite must put a new file under this name instead of writing into the shared one: the
  // outside name keeps the old content while the project's name shows the new.
  EXPECT_TRUE(rewrite("New"));
  EXPECT_EQ(read_file(outside), "productName: Kept\n");
  EXPECT_EQ(read_file(file), "productName: \"New\"\n");

  // The ProjectSettings folder itself a link to another project's: that
  // project's file is neither read nor written.
  const fs::path other = dir / "Other/ProjectSettings/ProjectSettings.asset";
  write_file(other, "productName: Theirs\n");
  fs::remove_all(dir / "ProjectSettings");
  fs::create_directory_symlink(dir / "Other/ProjectSettings", dir / "ProjectSettings");
  // A check of the last path component alone would miss this case, since the file itself is a
  // regular one and the link sits one level above it.
  EXPECT_TRUE(rewrite("New"));
  EXPECT_EQ(read_file(other), "productName: Theirs\n");
}

}  // namespace
}  // namespace qor::pm
