/*
 * Checks the request readers, the record copies and the legacy scan step on literal inputs, with
 * the expected result beside each input. Requests are written as JSON text and parsed by a small
 * helper, so the cases show what a caller would send. The tests share no state. Within the scan
 * test, though, the calls share one position and depend on their order, since each resumes where
 * the last one stopped.
 */
#include "provider-host/routes/common/param_readers.h"

#include <gtest/gtest.h>

#include "provider-host/host/host_test_util.h"

namespace qor::host::param_readers_test {
namespace {

// The parse result is dereferenced unchecked, so each text passed in has to be well-formed JSON.
Value J(const char* text) { return *support::json::parse(text); }

TEST(ParamReaders, RepoIdAndPlanId) {
  struct Case {
    const char* envelope;
    std::optional<std::string> repo;
  };
  // Blanks around the text are kept, a second member refuses the whole object, the key is matched
  // with its case, and a `repoId` outside `params` is not found. An envelope that is an array
  // gives nothing rather than an error.
  const Case repos[] = {{R"({"params":{"repoId":"vrc-curated"}})", "vrc-curated"},
                        {R"({"params":{"repoId":" x "}})", " x "},
                        {R"({"params":{"repoId":""}})", std::nullopt},
                        {R"({"params":{"repoId":"a","more":1}})", std::nullopt},
                        {R"({"params":{"RepoId":"a"}})", std::nullopt},
                        {R"({"params":{"repoId":1}})", std::nullopt},
                        {R"({"repoId":"a"})", std::nullopt},
                        {R"([1])", std::nullopt}};
  for (const auto& c : repos) EXPECT_EQ(read_repo_id_param(J(c.envelope)), c.repo) << c.envelope;
  // The reader answers a view into its argument, so the parsed value is held in a variable that
  // outlives the view.
  const Value with_plan = J(R"({"params":{"planId":"plan-1"}})");
  EXPECT_EQ(read_params_plan_id(with_plan), "plan-1");
  for (const char* e : {"{}", R"({"params":{"planId":3}})", R"({"params":[]})", "null"}) {
    const Value v = J(e);
    EXPECT_EQ(read_params_plan_id(v), "") << e;
  }
  EXPECT_EQ(collect_validated_product_ids(J(R"(["booth:1","booth:2"])")),
            (std::vector<std::string>{"booth:1", "booth:2"}));
}

TEST(ParamReaders, DownloadableIds) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> id;
  };
  // The limits are tested on both sides: 9223372036854775807 is the largest accepted value and one
  // more is refused, while the negative side reaches one further, to -9223372036854775808. A sign
  // without digits, a leading blank and trailing characters are refused.
  const Case cases[] = {{"123", 123},
                        {"+123", 123},
                        {"-5", -5},
                        {"007", 7},
                        {"9223372036854775807", INT64_MAX},
                        {"-9223372036854775808", INT64_MIN},
                        {"", std::nullopt},
                        {"+", std::nullopt},
                        {"-", std::nullopt},
                        {"12a", std::nullopt},
                        {"1.5", std::nullopt},
                        {" 1", std::nullopt},
                        {"9223372036854775808", std::nullopt},
                        {"-9223372036854775809", std::nullopt}};
  for (const auto& c : cases) {
    auto pair = parse_downloadable_id_pair(c.text, "file.zip");
    EXPECT_EQ(pair.has_value(), c.id.has_value()) << c.text;
    // Both sides are tested so that a mismatch already reported above does not lead to
    // dereferencing an empty optional.
    if (pair && c.id) {
      EXPECT_EQ(pair->first, *c.id) << c.text;
      EXPECT_EQ(pair->second, "file.zip");
    }
  }
}

TEST(ParamReaders, SubproductsCopiedUnchanged) {
  // The initialisers run availability, id, name, amount, currency. The second entry has
  // availability alone, to show that absent texts stay absent instead of becoming empty ones.
  std::vector<acquisition::BoothVariation> page = {{"available", "v1", "Red", "500", "JPY"},
                                                   {"sold_out", std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  const auto out = copy_parsed_subproducts(page);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].variation_id, "v1");
  EXPECT_EQ(out[0].name, "Red");
  EXPECT_EQ(out[0].price_amount, "500");
  EXPECT_EQ(out[0].price_currency, "JPY");
  EXPECT_EQ(out[0].availability, "available");
  EXPECT_FALSE(out[1].variation_id);
  EXPECT_FALSE(out[1].price_currency);
  EXPECT_EQ(out[1].availability, "sold_out");
}

// The index URL is derived from the id, which lets the reader in the scan test verify that it was
// given the URL belonging to the same package.
KnownPackage scan_record(std::string id, KnownPackageDetection detection, std::vector<std::string> markers,
                         std::vector<std::string> guids, std::vector<VersionGuidSet> sets,
                         std::vector<std::string> folders, std::vector<std::string> files) {
  KnownPackage p;
  p.id = id;
  p.repository_index_url = "u-" + id;
  p.detection = detection;
  p.marker_keywords = std::move(markers);
  p.asset_guids = std::move(guids);
  p.version_guid_sets = std::move(sets);
  p.legacy_folders = std::move(folders);
  p.legacy_files = std::move(files);
  return p;
}

TEST(ParamReaders, LegacyScanCandidates) {
  using D = KnownPackageDetection;
  // Each of the first three entries fails a different condition, so the first hit is index 3.
  // Entry "e" has no markers and no plain GUIDs: its version set alone is enough to detect by.
  const std::vector<KnownPackage> table = {
      scan_record("a", D::not_scanned, {"k"}, {}, {}, {"Assets/A"}, {}),  // detected otherwise
      scan_record("b", D::scanned, {}, {}, {}, {"Assets/B"}, {}),         // nothing to detect by
      scan_record("c", D::scanned, {"k"}, {}, {}, {}, {}),                // no legacy paths anywhere
      scan_record("d", D::scanned, {}, {"guid"}, {}, {"Assets/D"}, {"D.dll"}),  // cached folders win
      scan_record("e", D::scanned, {}, {}, {{"1.0", {"g1"}}}, {}, {"Assets\\E\\e.txt"}),
  };
  // For "d" the cached folders replace the table's, but the cached file list is empty, so the
  // table's "D.dll" is still used. Normalising then turns "Assets\D2\" into "assets/d2" and
  // "D.dll" into "d.dll".
  auto reader = [](const std::string& repos, const std::string& url, const std::string& id) -> std::optional<LegacyPaths> {
    EXPECT_EQ(repos, "/vpm");
    if (id == "d") return LegacyPaths{{"Assets\\D2\\"}, {}};
    if (id == "c") return std::nullopt;
    EXPECT_EQ(url, "u-" + id);
    return LegacyPaths{};
  };
  // Shared by the three calls below: the first passes indexes 0 to 3, the second takes 4, and the
  // third finds nothing and leaves it at 5, the table size.
  std::size_t position = 0;
  auto first = next_legacy_scan_candidate(table, position, std::string("/vpm"), reader);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->position, 3u);
  EXPECT_EQ(first->legacy_folders, std::vector<std::string>{"assets/d2"});
  EXPECT_EQ(first->legacy_files, std::vector<std::string>{"d.dll"});
  auto second = next_legacy_scan_candidate(table, position, std::nullopt, reader);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->position, 4u);
  EXPECT_EQ(second->legacy_files, std::vector<std::string>{"assets/e/e.txt"});
  EXPECT_FALSE(next_legacy_scan_candidate(table, position, std::nullopt, reader));
  EXPECT_EQ(position, 5u);
}

TEST(ParamReaders, AssetAncestors) {
  // "Assets/A/B/c.png" gives itself, then "Assets/A/B" and "Assets/A", stopping before "Assets".
  // "AssetsX/y" has another first component and "assets/y" differs in case, so both are dropped.
  EXPECT_EQ(expand_asset_ancestors({"Assets/A/B/c.png", "Assets", "Packages/x/y", "AssetsX/y", "assets/y",
                                    "Assets\\W\\z.mat"}),
            (std::vector<std::string>{"Assets/A/B/c.png", "Assets/A/B", "Assets/A", "Assets\\W\\z.mat", "Assets\\W"}));
}

}  // namespace
}  // namespace qor::host
