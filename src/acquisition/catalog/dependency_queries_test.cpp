/*
 * Checks the dependency queries against a store that each test fills itself. The fixture's helpers
 * write products and observations through the BDL store functions, then the test calls the query
 * object and compares the replies, in places as whole JSON text so that key order and nulls count
 * too. Products go in before the observations that name them or resolve to them. States the
 * helpers' records don't carry, such as a human confirmation or an unknown word, are set by SQL on
 * the locked connection.
 */
#include "acquisition/catalog/dependency_queries.h"

#include <gtest/gtest.h>

#include "acquisition/catalog/catalog_test_util.h"
#include "bdl-store/dependencies.h"
#include "bdl-store/products.h"
#include "support/json/json.h"

namespace qor::acquisition::dependency_queries_test {
namespace {

using testing::CatalogFixture;

// The base is built first, so `bdl` exists when `queries` takes its share of it. Rows a test adds
// later are still seen.
struct QueryFixture : CatalogFixture {
  std::shared_ptr<const DependencyQueries> queries = new_store_dependency_queries(bdl);

  // ASSERT_TRUE needs a function that returns void and leaves only this helper, so after a failed
  // insert the test runs on but is marked as failed.
  void product(const std::string& native, std::optional<std::string> source_url = std::nullopt,
               std::optional<std::string> title = std::nullopt, std::optional<std::string> availability = std::nullopt) {
    bdl::ProductObservation o;
    o.product_id = "booth:" + native;
    o.native_product_id = native;
    o.source_url = source_url.value_or("https://market.example.com/en/items/" + native);
    o.title = std::move(title);
    o.availability = std::move(availability);
    o.content_hash = "sha256:" + std::string(64, 'a');
    o.observed_at = "t";
    o.processor_version = "test";
    ASSERT_TRUE(bdl::upsert_product_observation(*bdl, o).has_value());
  }
  // Stores an observation; a resolved one gets one evidence item.
  std::int64_t observe(const std::string& product, const std::string& name, const std::string& kind = "shader",
                       const std::string& method = "link", std::optional<std::string> resolved = std::nullopt,
                       bool confirmed = false) {
    bdl::NewDependencyObservation o;
    o.product_id = product;
    o.dep_kind = kind;
    o.dep_name = name;
    o.raw_quote = "q:" + name;
    o.source_span = "body";
    o.extraction_method = method;
    o.extracted_by = "x";
    o.observed_at = "t";
    o.processor_version = "x";
    if (resolved) {
      o.resolved_ref_product_id = resolved;
      // Filled in the order link text, address, span, note; the list test reads them back as
      // linkText, linkUrl, span and note.
      o.resolution_evidence.push_back({name, "/items/1", "body", std::nullopt});
    }
    auto stored = bdl::record_dependency_observation(*bdl, o);
    EXPECT_TRUE(stored.has_value());
    if (confirmed) {
      // The guard lives to the end of this block, so the connection is free again before a query
      // runs.
      auto conn = bdl->lock();
      EXPECT_TRUE(conn.get()
                      .exec("UPDATE dependency_observations SET confirmed_by_human = 1 WHERE observation_id = " +
                            std::to_string(stored->observation_id))
                      .has_value());
    }
    return stored ? stored->observation_id : 0;
  }
  std::string lookup(const DependencyQueryParams& p) {
    auto r = queries->lookup(p);
    return r ? support::json::write_compact(serialize_dependencies_lookup_result_v05(*r)) : "error:" + r.error().code;
  }
};

// Three of the five names equal "liltoon" once case is ignored; the one with a trailing space and
// the one ending in ".x" don't, since the whole name is compared. Ids sort as text, so "booth:10"
// comes before "booth:9", and within a product the earlier observation comes first.
TEST(DependencyLookup, MatchingSortingAndPaging) {
  QueryFixture f;
  f.product("10", std::nullopt, "Ten");
  f.product("9");
  f.observe("booth:9", "lilToon");
  f.observe("booth:10", "LilToon", "other");
  f.observe("booth:10", "liltoon ");
  f.observe("booth:10", "lilToon");
  f.observe("booth:9", "lilToon.x");

  // The total leads the list, so an empty list can only mean a failed lookup and equals none of
  // the expected ones.
  auto names = [&](DependencyQueryParams p) {
    auto r = f.queries->lookup(p);
    std::vector<std::string> out;
    if (!r) return out;
    out.push_back(std::to_string(r->total));
    for (const auto& m : r->matches) out.push_back(m.product_id + "/" + m.dep_name);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names({.name = "LILTOON"}), (V{"3", "booth:10/LilToon", "booth:10/lilToon", "booth:9/lilToon"}));
  EXPECT_EQ(names({.name = "liltoon", .dep_kind = DependencyKind::shader}),
            (V{"2", "booth:10/lilToon", "booth:9/lilToon"}));
  EXPECT_EQ(names({.name = "liltoon", .limit = 1, .offset = 1}), (V{"3", "booth:10/lilToon"}));
  // An offset equal to the total is no error, just an empty page, and the total stays 3.
  EXPECT_EQ(names({.name = "liltoon", .offset = 3}), (V{"3"}));
  EXPECT_EQ(names({.name = "liltoon "}), (V{"1", "booth:10/liltoon "}));

  // A whole match record, with its product's facts.
  EXPECT_EQ(f.lookup({.name = "LILTOON", .limit = 1}),
            R"({"total":3,"matches":[{"productId":"booth:10","productTitle":"Ten","availabilityRaw":null,)"
            R"("availabilityStatus":"unknown","depKind":"other","depName":"LilToon","versionHint":null,)"
            R"("rawQuote":"q:LilToon","sourceSpan":"body","extractionMethod":"link","resolvedProductId":null,)"
            R"("advisory":null}]})");
}

// Advice needs a confirmed resolution, and its strength follows how the need was read: one_line
// and explicit_heading give strong, bullet weak, prose none. The install source follows the host
// of the resolved product's address.
TEST(DependencyLookup, ResolutionAndInstallAdvice) {
  QueryFixture f;
  f.product("1");
  f.product("2", "https://shop.market.example.com/items/2");
  // User and port fall away and leave other.example, hence external_page; the sub-domain above
  // still counts as booth_page.
  f.product("3", "https://user@other.example:8080/x");
  f.observe("booth:1", "a", "shader", "bullet", "booth:2", true);
  f.observe("booth:1", "b", "shader", "one_line", "booth:3", true);
  f.observe("booth:1", "c", "shader", "prose", "booth:2", true);
  f.observe("booth:1", "d", "shader", "link", "booth:2", false);
  f.observe("booth:1", "e", "shader", "explicit_heading", "booth:2", true);
  auto one = [&](const std::string& name) {
    auto r = f.queries->lookup({.name = name});
    EXPECT_TRUE(r && r->matches.size() == 1);
    // The fallback record has no advisory and would satisfy the checks for "d", so the EXPECT
    // above is what fails the test when the match is absent.
    return r && !r->matches.empty() ? r->matches[0] : DependencyMatchV05{};
  };
  EXPECT_EQ(one("a").advisory, (InstallAdvisoryV05{InstallSource::booth_page, AdvisoryConfidence::weak}));
  EXPECT_EQ(one("b").advisory, (InstallAdvisoryV05{InstallSource::external_page, AdvisoryConfidence::strong}));
  EXPECT_EQ(one("e").advisory, (InstallAdvisoryV05{InstallSource::booth_page, AdvisoryConfidence::strong}));
  EXPECT_EQ(one("c").resolved_product_id, "booth:2");
  EXPECT_EQ(one("c").advisory, std::nullopt);
  // Unconfirmed resolutions are not shown by a lookup.
  EXPECT_EQ(one("d").resolved_product_id, std::nullopt);
  EXPECT_EQ(one("d").advisory, std::nullopt);
}

TEST(DependencyAdvice, HostOfSourceAddress) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://Shop.Market.example.com/items/2", "shop.market.example.com"},
      {"https://user@host.example:8080/x", "host.example"},
      {"market.example.com?x", "market.example.com"},
      {"https://a@b@c.example#f", "c.example"},
      {"https:///x", ""},
  };
  for (const auto& [address, host] : cases) EXPECT_EQ(advisory_host(address), host) << address;
}

// Unlike a lookup, the list shows an unconfirmed resolution, marked "confirmed":false.
TEST(DependencyListByProduct, ObservationsWithTheirResolution) {
  QueryFixture f;
  f.product("1");
  f.product("2");
  f.observe("booth:1", "lilToon", "shader", "link", "booth:2");
  f.observe("booth:1", "x", "other", "prose");
  auto r = f.queries->list_by_product("booth:1");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(support::json::write_compact(serialize_dependencies_list_by_product_result_v05(**r)),
            R"({"productId":"booth:1","productStatus":"complete","observations":[)"
            R"({"depKind":"shader","depName":"lilToon","versionHint":null,"rawQuote":"q:lilToon","sourceSpan":"body",)"
            R"("extractionMethod":"link","extractedBy":"x","observedAt":"t","resolution":{"productId":"booth:2",)"
            R"("confirmed":false,"evidence":[{"linkText":"lilToon","linkUrl":"/items/1","span":"body","note":null}]}},)"
            R"({"depKind":"other","depName":"x","versionHint":null,"rawQuote":"q:x","sourceSpan":"body",)"
            R"("extractionMethod":"prose","extractedBy":"x","observedAt":"t","resolution":null}]})");
  // Stored but without observations gives a reply with an empty list; the unknown booth:3 below
  // gives a success that holds none.
  auto empty = f.queries->list_by_product("booth:2");
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->observations.empty());
  auto missing = f.queries->list_by_product("booth:3");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// One unreadable word fails the whole call, in both queries, rather than dropping its row from the
// reply.
TEST(DependencyQueries, WordOutsideItsSetIsUnavailable) {
  QueryFixture f;
  f.product("1");
  f.observe("booth:1", "a");
  {
    auto conn = f.bdl->lock();
    // Stored with the table's checks bypassed, as an older writer might have.
    ASSERT_TRUE(conn.get().exec("PRAGMA ignore_check_constraints = 1").has_value());
    ASSERT_TRUE(conn.get().exec("UPDATE dependency_observations SET extraction_method = 'guess'").has_value());
  }
  auto r = f.queries->lookup({.name = "a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "qor.catalog.unavailable");
  EXPECT_EQ(r.error().correlation_id, "corr-dependencies-queries-executor");
  EXPECT_FALSE(f.queries->list_by_product("booth:1"));
}

}  // namespace
}  // namespace qor::acquisition
