/*
 * Checks the saved-fit functions against real files in a temporary data folder. The table test
 * pins which names and ids are accepted; the next two write, list, rename and delete fits, reading
 * them back to see what reached the disk. The last test starts from a prepared line, resolves the
 * garment and avatar identities of one outfit and checks which fit is applied to it. fit_named
 * gives the tests complete fits that differ only in id, name and garment hash, so whole-value
 * comparisons stay short.
 */
#include "orchestrator/wyk_production/fit_store.h"
#include "orchestrator/wyk_production/text_rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orchestrator/wyk_production/line_fixture_test_util.h"
#include "orchestrator/wyk_production/production_adjustments.h"
#include "tests/support/temp_dir.h"

namespace qor::orchestrator::fit_store_test {
namespace {

using testing::has_production_error;
namespace fs = std::filesystem;

// The name is built from fit.fit_id, not from id, because id has already been moved from. Both
// timestamps are equal and the same for each fit made here, so a listing by time alone cannot tell
// two of them apart.
StoredFit fit_named(std::string id, std::string garment_hash = "g1") {
  StoredFit fit;
  fit.schema_version = "0.1";
  fit.fit_id = std::move(id);
  fit.name = "Fit " + fit.fit_id;
  fit.created_at = fit.updated_at = "2025-01-31T09:05:07.123Z";
  fit.garment = {std::move(garment_hash), "Assets/B/Shirt.prefab", "Shirt"};
  fit.avatar = {"a1", "Assets/A/Avatar.prefab", "Avatar"};
  fit.objects = {FitObject{"", {1, 2, 3}, {0, 0, 0, 1}, {1, 1, 1}}};
  return fit;
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the test goes on to read it. Binary mode keeps the bytes as given.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The limits are tested on both sides. The third name is 80 three-byte characters, 240 bytes, and
// still passes, so the limit of 80 counts characters and not bytes. Control characters are refused
// even as two bytes (C2 85), and so is a lone FF, which is not UTF-8.
TEST(FitStore, NamesAndIdsByTable) {
  const std::vector<std::pair<std::string, bool>> names = {
      {std::string(80, 'a'), true},
      {std::string(81, 'a'), false},
      {[] { std::string s; for (int i = 0; i < 80; ++i) s += "\xE3\x81\x82"; return s; }(), true},
      {"  a  ", true},
      {"   ", false},
      {"", false},
      {"a\tb", false},
      {"a\nb", false},
      {"a\xC2\x85", false},
      {"\xE3\x80\x80", false},  // ideographic space only
      {"\xff", false},
  };
  for (const auto& [name, valid] : names) EXPECT_EQ(is_valid_fit_name(name), valid) << name;
  // An id may carry 72 characters after "fit-": 73 are refused, and so are none.
  const std::vector<std::pair<std::string, bool>> ids = {
      {"fit-a", true},          {"fit-A_b-9", true}, {"fit-" + std::string(72, 'x'), true},
      {"fit-", false},          {"fit-" + std::string(73, 'x'), false},
      {"fit-a.b", false},       {"Fit-a", false},    {"fit-\xC3\xA9", false},
      {"fit-../x", false},
  };
  for (const auto& [id, valid] : ids) {
    EXPECT_EQ(is_valid_fit_id(id), valid) << id;
    // A path is given exactly for the valid ids, so "fit-../x" yields no path at all instead of
    // one that leaves the folder.
    EXPECT_EQ(stored_fit_path("/data", id).has_value(), valid) << id;
  }
}

// Mixes three good fits with files that a listing has to pass over: broken JSON, a good fit under
// a file name without the "fit-" prefix, and a good fit with another extension.
TEST(FitStore, ListingOrderAndDamagedFiles) {
  test_support::TempDir dir;
  const support::RootName data = support::RootName::named(dir.path());
  for (const char* id : {"fit-1", "fit-2", "fit-10"}) ASSERT_TRUE(write_stored_fit(data, fit_named(id)).has_value());
  write_text(dir.path() / "fits/fit-y.json", "{ damaged");
  write_text(dir.path() / "fits/notes.json", write_stored_fit(fit_named("fit-notes")));
  write_text(dir.path() / "fits/fit-z.txt", write_stored_fit(fit_named("fit-z")));
  // A fit whose id is not its file name is damaged: renaming or updating it
  // must never write over fit-1.
  write_text(dir.path() / "fits/fit-copy.json", write_stored_fit(fit_named("fit-1", "other")));
  std::vector<std::string> listed;
  for (const StoredFit& fit : list_fits(data)) listed.push_back(fit.fit_id);
  // With equal timestamps the ids decide, in descending text order and not by number: "fit-2"
  // comes before "fit-10" because '2' is greater than '1', and "fit-10" before its own prefix
  // "fit-1".
  EXPECT_EQ(listed, (std::vector<std::string>{"fit-2", "fit-10", "fit-1"}));
  EXPECT_FALSE(read_stored_fit(data, "fit-copy").has_value());
  EXPECT_EQ(rename_fit(data, "fit-copy", "New", "t").error().code, "qor.wyk_production.fit_not_found");
  EXPECT_EQ(read_stored_fit(data, "fit-1").value(), fit_named("fit-1"));
  // A data folder that does not exist lists as empty; it is not an error.
  EXPECT_TRUE(list_fits(support::RootName::named(dir.path() / "none")).empty());
}

TEST(FitStore, RenameDeleteAndNewIds) {
  test_support::TempDir dir;
  const support::RootName data = support::RootName::named(dir.path());
  ASSERT_TRUE(write_stored_fit(data, fit_named("fit-1")).has_value());
  // The spaces around the name must survive, since a name is stored as typed and not trimmed.
  const auto renamed = rename_fit(data, "fit-1", " Loose ", "2026-01-01T00:00:00.000Z");
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->name, " Loose ");
  EXPECT_EQ(renamed->created_at, "2025-01-31T09:05:07.123Z");
  EXPECT_EQ(read_stored_fit(data, "fit-1").value(), *renamed);
  EXPECT_TRUE(has_production_error(rename_fit(data, "fit-1", "", "t").error(), "fit_invalid",
                                   "A fit name is a single line of 1-80 characters."));
  EXPECT_TRUE(has_production_error(write_stored_fit(data, fit_named("bad/id")).error(), "fit_invalid",
                                   "Invalid fit identity."));
  // A new id is the time in nanoseconds after "fit-", with all its digits.
  const support::SystemTime at{std::chrono::nanoseconds(1700000000123456789)};
  EXPECT_EQ(new_fit_id(data, at), "fit-1700000000123456789");
  ASSERT_TRUE(write_stored_fit(data, fit_named("fit-1700000000123456789")).has_value());
  // The plain id is now taken by a file and the id with one underscore by a directory. Either kind
  // of entry counts as taken, so the next id carries two underscores.
  fs::create_directory(dir.path() / "fits/fit-1700000000123456789_.json");
  EXPECT_EQ(new_fit_id(data, at), "fit-1700000000123456789__");
  ASSERT_TRUE(delete_fit(data, "fit-1").has_value());
  EXPECT_TRUE(has_production_error(delete_fit(data, "fit-1").error(), "fit_not_found",
                                   "There is no saved fit with this ID."));
  // A malformed id is reported here as not found, unlike in write_stored_fit, which answers
  // fit_invalid.
  EXPECT_EQ(delete_fit(data, "fit-..").error().code, "qor.wyk_production.fit_not_found");
}

TEST(FitStore, AppliedFitsPreferTheRecipeFit) {
  testing::LineFixture f;
  ProductionRun line = f.prepared_line("r1");
  const AssemblySelection selection = testing::two_outfit_selection();
  line.selection = selection;
  // The stored fit of outfit b, found by identities.
  const auto ids = resolve_fit_identities(line, selection, "b");
  ASSERT_TRUE(ids.has_value());
  StoredFit stored = fit_named("fit-1");
  stored.garment = ids->first;
  stored.avatar = ids->second;
  ASSERT_TRUE(write_stored_fit(f.data_root(), stored).has_value());
  ProductionAdjustments adjustments;
  // With no recipe fits passed, the stored fit whose garment and avatar match outfit b is used.
  // The selection has two outfits, but only b has a fit, hence one result.
  auto applied = adjustments.collect_applied_fits(f.data_root(), line, selection, {});
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0], (AppliedFit{"b", "fit-1", stored.name, stored.objects}));
  EXPECT_EQ(stored_fit_refs(f.data_root(), line), (std::vector<FitRef>{{"b", "fit-1", stored.name}}));
  const PreparedSource& b = *std::find_if(line.sources.begin(), line.sources.end(),
                                          [](const PreparedSource& s) { return s.source_id == "b"; });
  const std::vector<FitObject> recipe_objects = {FitObject{"Armature", {0, 1, 0}, {0, 0, 0, 1}, {2, 2, 2}}};
  // Recipe fits are keyed by "m-" and the source's hash without its prefix. The matching one wins
  // over the stored fit and carries neither fit id nor name; the "m-other" key matches nothing and
  // is ignored.
  applied = adjustments.collect_applied_fits(
      f.data_root(), line, selection, {{"m-other", {}}, {"m-" + std::string(strip_sha256_prefix(b.sha256)), recipe_objects}});
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0], (AppliedFit{"b", std::nullopt, std::nullopt, recipe_objects}));
  // "sha256:" prefixes do not change an identity.
  ProductionRun prefixed = line;
  // Stripping before adding leaves exactly one prefix, whichever form the fixture uses.
  for (PreparedSource& s : prefixed.sources) s.sha256 = "sha256:" + std::string(strip_sha256_prefix(s.sha256));
  EXPECT_EQ(resolve_fit_identities(prefixed, selection, "b"), ids);
}

}  // namespace
}  // namespace qor::orchestrator::fit_store_test
