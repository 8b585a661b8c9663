// Dependency observations: append-only rows and their evidence column.

#include "bdl-store/dependencies.h"

#include <gtest/gtest.h>

#include "bdl-store/bdl_test_util.h"

namespace qor::bdl::dependencies_test {
namespace {

using testing::exec_ok;
using testing::memory_store;
using testing::query_text;

// Provides the products that claims may name, one as the claiming product and one as a resolution
// target. booth:9 is left out on purpose for the tests of unknown ids.
BdlStore store_with_products() {
  auto store = memory_store();
  exec_ok(store,
          "INSERT INTO products (product_id, native_product_id, source_url, status, content_hash, observed_at, "
          "processor_version) VALUES ('booth:1','1','u','complete','h','t','p'), "
          "('booth:2','2','u','complete','h','t','p')");
  return store;
}

// A claim the store accepts as it stands, with every optional field unset. Tests change single
// fields, so a refusal can be traced to that change.
NewDependencyObservation claim() {
  NewDependencyObservation o;
  o.product_id = "booth:1";
  o.dep_kind = "shader";
  o.dep_name = "Toon";
  o.raw_quote = "needs Toon";
  o.source_span = "body";
  o.extraction_method = "bullet";
  o.extracted_by = "x/1";
  o.observed_at = "t";
  o.processor_version = "p1";
  return o;
}

TEST(DependencyObservations, RecordedRowsReadBack) {
  auto store = store_with_products();
  // The same claim recorded twice must give two rows with rising ids; nothing merges equal claims.
  auto first = record_dependency_observation(store, claim());
  auto second = record_dependency_observation(store, claim());
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_LT(first->observation_id, second->observation_id);
  EXPECT_FALSE(first->confirmed_by_human);
  EXPECT_EQ(first->resolution_evidence, std::nullopt);
  // ifnull turns a stored NULL into the word, which shows that the column is NULL and not an empty
  // JSON array.
  EXPECT_EQ(query_text(store, "SELECT ifnull(resolution_evidence,'NULL') FROM dependency_observations LIMIT 1"),
            "NULL");

  auto resolved = claim();
  resolved.resolved_ref_product_id = "booth:2";
  // The quotes inside the first link test the escaping in JSON, and the two entries cover a
  // missing and a present note.
  resolved.resolution_evidence = {{"Toon", "https://x.test/\"2\"", "body", std::nullopt}, {"T", "u", "title", "n"}};
  auto third = record_dependency_observation(store, resolved);
  ASSERT_TRUE(third.has_value()) << third.error().message();
  EXPECT_EQ(third->resolution_evidence, resolved.resolution_evidence);
  // The store started without observations and this was the third insert, hence id 3. The
  // comparison is on exact text, so it also fixes the key order and the explicit null.
  EXPECT_EQ(query_text(store, "SELECT resolution_evidence FROM dependency_observations WHERE observation_id = 3"),
            R"([{"linkText":"Toon","linkUrl":"https://x.test/\"2\"","span":"body","note":null},)"
            R"({"linkText":"T","linkUrl":"u","span":"title","note":"n"}])");

  auto all = list_dependency_observations(store);
  ASSERT_TRUE(all.has_value());
  // Compares whole observations, so what recording returned must equal what a later read gives.
  EXPECT_EQ(*all, (std::vector<DependencyObservation>{*first, *second, *third}));
  EXPECT_EQ(list_product_dependency_observations(store, "booth:1")->size(), 3u);
  // booth:2 appears only as the resolved target of the third claim, and the filter looks at the
  // claiming product. booth:9 does not exist and still gives an empty list.
  EXPECT_TRUE(list_product_dependency_observations(store, "booth:2")->empty());
  EXPECT_TRUE(list_product_dependency_observations(store, "booth:9")->empty());
}

TEST(DependencyObservations, ColumnRulesAndStoredEvidence) {
  auto store = store_with_products();
  // Three claims with one fault apiece: a resolution without evidence, a kind outside the allowed
  // words, and a product that is not stored.
  auto no_evidence = claim();
  no_evidence.resolved_ref_product_id = "booth:2";
  auto bad_kind = claim();
  bad_kind.dep_kind = "plugin";
  auto unknown_product = claim();
  unknown_product.product_id = "booth:9";
  for (const auto& o : {no_evidence, bad_kind, unknown_product}) {
    auto r = record_dependency_observation(store, o);
    ASSERT_FALSE(r.has_value());
    // The refusal comes from the database's own rules, so the error is of the database kind.
    EXPECT_TRUE(r.error().is<BdlError::Database>());
  }
  EXPECT_EQ(query_text(store, "SELECT count(*) FROM dependency_observations"), "0");

  // Keys in any order and a missing note read; a foreign key does not.
  ASSERT_TRUE(record_dependency_observation(store, claim()).has_value());
  // Written by SQL directly, since the encoder would emit its own key order and a null note.
  exec_ok(store,
          R"(UPDATE dependency_observations SET resolution_evidence = '[{"span":"s","linkUrl":"u","linkText":"l"}]')");
  auto read = list_dependency_observations(store);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ((*read)[0].resolution_evidence, (std::vector<DependencyResolutionEvidence>{{"l", "u", "s", std::nullopt}}));
  // The unknown key "extra" must make decoding fail. The text holds no single quote, so it can be
  // placed between SQL quotes as it is.
  const std::string foreign = R"([{"linkText":"l","linkUrl":"u","span":"s","extra":1}])";
  exec_ok(store, "UPDATE dependency_observations SET resolution_evidence = '" + foreign + "'");
  auto broken = list_dependency_observations(store);
  ASSERT_FALSE(broken.has_value());
  // The error repeats the stored text in full, which lets a maintainer find the row at fault.
  EXPECT_EQ(broken.error().message(), "invalid persisted resolution_evidence: " + foreign);
}

}  // namespace
}  // namespace qor::bdl
