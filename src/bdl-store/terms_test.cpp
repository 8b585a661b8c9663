// Terms links, fetch results, the document cache and the terms-state table.

#include "bdl-store/terms.h"

#include <gtest/gtest.h>

#include "bdl-store/bdl_test_util.h"

namespace qor::bdl::terms_test {
namespace {

using testing::exec_ok;
using testing::memory_store;
using testing::query_text;

// Sixty-four lowercase hex characters have the length and alphabet of a SHA-256 digest, which is
// what the sha256 field of a terms document holds.
const std::string kSha(64, 'a');

// The five products differ only in what list_products_needing_terms looks at: booth:1 is complete
// and in a library, booth:2 is complete but in none, booth:3 is in a library but not complete,
// booth:4 is a gift that a test later hides, and booth:5 is complete with neither library nor
// mapping.
BdlStore store_with_products() {
  auto store = memory_store();
  exec_ok(store,
          "INSERT INTO products (product_id, native_product_id, source_url, status, content_hash, observed_at, "
          "processor_version, library_type, description) VALUES "
          "('booth:1','1','u','complete','h','t','p','bought','d1'), "
          "('booth:2','2','u','complete','h','t','p',NULL,NULL), "
          "('booth:3','3','u','missing','h','t','p','bought',NULL), "
          "('booth:4','4','u','complete','h','t','p','gifts',NULL), "
          "('booth:5','5','u','complete','h','t','p',NULL,NULL)");
  return store;
}

// The id serves as both the end of the source id and the file id, so drive("f0") built in two
// places names the same source.
TermsSource drive(const std::string& id) { return {"drive:" + id, "drive", "https://d.test/" + id, id}; }
// Puts the address itself after the kind instead of its hash, so a test can write the source id by
// hand; there is no file id, as for any kind other than drive and docs.
TermsSource plain(const std::string& url, const std::string& kind = "link") {
  return {kind + ":" + url, kind, url, std::nullopt};
}

// Items are lettered from A, each with a term key of the same letter: parsed_doc(2) gives A with
// vn3.A.use and B with vn3.B.use. An item whose letter and key disagree is dropped on storing, so
// tests that need one add it themselves.
TermsDocument parsed_doc(int items = 1) {
  TermsDocument d;
  d.sha256 = kSha;
  d.parser_version = "vn3-parser/1";
  d.status = "parsed";
  d.generator_version = "1.10";
  d.vn3_version = "1.10";
  d.language = "ja";
  // The quote in the second tag and the warning without an item below must come back unchanged,
  // which checks escaping and null in the stored form.
  d.hashtags = {"#a", "#\"b"};
  d.warnings = {{"w1", "A"}, {"w2", std::nullopt}};
  for (int i = 0; i < items; ++i) {
    const std::string letter(1, static_cast<char>('A' + i));
    d.items.push_back({letter, "vn3." + letter + ".use", "permitted", std::nullopt, "raw", std::nullopt});
  }
  return d;
}

// The table name is joined into the SQL, so it must be a literal of the test; the result is text
// and is compared with "1", not 1.
std::string count(BdlStore& s, const std::string& t) { return query_text(s, "SELECT count(*) FROM " + t); }

TEST(Terms, StateTable) {
  // Each row: statuses given to the product's sources (drive sources fetchable;
  // "link" adds a link-only source), and the resulting state.
  struct Case {
    std::vector<std::string> statuses;
    std::string state;
  };
  // Unlike results give partial even when nothing was parsed: failed with not_public is partial,
  // while failed twice is failed. A source still waiting outweighs a link-only one, so pending
  // with link is pending.
  const std::vector<Case> cases = {
      {{}, "no_vn3"},
      {{"link"}, "link_only"},
      {{"parsed", "parsed"}, "parsed"},
      {{"parsed", "failed"}, "partial"},
      {{"failed", "failed"}, "failed"},
      {{"failed", "not_public"}, "partial"},
      {{"pending", "link"}, "pending"},
  };
  for (const auto& c : cases) {
    // A fresh store for each row keeps the source states of one case out of the next, since the
    // cases reuse the ids f0 and f1.
    auto store = store_with_products();
    std::vector<TermsSource> links;
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      links.push_back(c.statuses[i] == "link" ? plain("https://l.test/" + std::to_string(i), "vn3")
                                              : drive("f" + std::to_string(i)));
    }
    ASSERT_TRUE(replace_terms_links(store, "booth:1", links, "t1").has_value());
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      const auto& s = c.statuses[i];
      // These two get no fetch result, so the state they show is the one the capture alone gave
      // them.
      if (s == "link" || s == "pending") continue;
      std::optional<TermsDocument> doc;
      // A parsed result is refused without a document and a failed one is refused with it, so the
      // document is set for this status only.
      if (s == "parsed") doc = parsed_doc();
      auto r = store_terms_result(store, "drive:f" + std::to_string(i), s, "t2", std::nullopt, doc);
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    auto state = get_product_terms(store, "booth:1");
    ASSERT_TRUE(state.has_value()) << state.error().message();
    EXPECT_EQ(state->state, c.state) << ::testing::PrintToString(c.statuses);
  }
  // A product that was never captured is not_observed, which differs from the first row above,
  // where a capture that found no links gives no_vn3.
  auto store = store_with_products();
  auto never = get_product_terms(store, "booth:2").value();
  EXPECT_EQ(never.state, "not_observed");
  EXPECT_EQ(never.observed_at, std::nullopt);
  EXPECT_TRUE(never.sources.empty());
}

TEST(Terms, LinkCaptureLimitsAndSharing) {
  auto store = store_with_products();
  std::vector<TermsSource> links;
  // Makes f0 to f256, one more than the limit of 256; the first capture takes all but the last and
  // so lands exactly on the limit.
  for (int i = 0; i < 257; ++i) links.push_back(drive("f" + std::to_string(i)));
  ASSERT_TRUE(replace_terms_links(store, "booth:1", {links.begin(), links.begin() + 256}, "t1").has_value());
  auto at_limit = get_product_terms(store, "booth:1").value();
  EXPECT_EQ(at_limit.sources.size(), 256u);
  EXPECT_EQ(at_limit.capture_problem, std::nullopt);
  EXPECT_EQ(at_limit.state, "pending");
  ASSERT_TRUE(replace_terms_links(store, "booth:1", links, "t2").has_value());
  auto over = get_product_terms(store, "booth:1").value();
  EXPECT_EQ(over.sources.size(), 256u);
  EXPECT_EQ(over.capture_problem, "source_limit");
  // Cutting the list changes the state of the product as a whole: the 256 kept sources have no
  // results yet, but it is no longer pending.
  EXPECT_EQ(over.state, "unsupported");

  // Bad links leave the previous capture as it was.
  auto long_url = drive("g");
  // One byte over the 4096 allowed; the same link with exactly 4096 bytes is accepted further
  // down.
  long_url.source_url = std::string(4097, 'u');
  // The first set has a good link before the bad one, so a capture that wrote links as it went
  // would leave drive:x behind.
  for (const auto& bad :
       {std::vector<TermsSource>{drive("x"), plain("https://p.test/", "pdf")}, std::vector<TermsSource>{long_url}}) {
    auto r = replace_terms_links(store, "booth:1", bad, "t3");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid product observation: terms links");
  }
  long_url.source_url = std::string(4096, 'u');
  // Goes to another product so that booth:1 still shows whether the refused captures touched it:
  // its time must be t2, not t3.
  EXPECT_TRUE(replace_terms_links(store, "booth:4", {long_url}, "t3").has_value());
  EXPECT_EQ(get_product_terms(store, "booth:1")->observed_at, "t2");

  // A second product sharing a parsed source does not reset it; the link-kind
  // link records no observation, a repeated drive link one.
  ASSERT_TRUE(store_terms_result(store, "drive:f0", "parsed", "t4", std::nullopt, parsed_doc()).has_value());
  ASSERT_TRUE(replace_terms_links(store, "booth:2", {drive("f0"), plain("https://x.test/")}, "t5").has_value());
  ASSERT_TRUE(replace_terms_links(store, "booth:2", {drive("f0"), plain("https://x.test/")}, "t6").has_value());
  auto shared = get_product_terms(store, "booth:2").value();
  // Sources come back by source id, and "drive:" sorts before "link:", so index 0 is the shared
  // drive source.
  EXPECT_EQ(shared.sources[0].status, "parsed");
  EXPECT_TRUE(shared.sources[0].document.has_value());
  // The link-only source next to it does not pull the product down to partial.
  EXPECT_EQ(shared.state, "parsed");
  EXPECT_EQ(
      query_text(store, "SELECT count(*) FROM term_observations WHERE product_id='booth:2' AND note='captured_link'"),
      "1");

  // Only when absent: an existing snapshot, even an empty one, stays.
  ASSERT_TRUE(replace_terms_links(store, "booth:5", {}, "t7").has_value());
  EXPECT_EQ(get_product_terms(store, "booth:5")->state, "no_vn3");
  ASSERT_TRUE(store_terms_links_if_absent(store, "booth:5", {drive("z")}, "t8").has_value());
  EXPECT_TRUE(get_product_terms(store, "booth:5")->sources.empty());
}

TEST(Terms, FetchResultsAndTheDocumentCache) {
  auto store = store_with_products();
  ASSERT_TRUE(replace_terms_links(store, "booth:1", {drive("f"), plain("https://v.test/", "vn3")}, "t1").has_value());
  auto doc = parsed_doc(2);
  // Letter C with a key of letter D breaks the table's rules, so of the three items two are stored
  // and the result as a whole still succeeds.
  doc.items.push_back({"C", "vn3.D.use", "permitted", std::nullopt, "wrong letter", std::nullopt});
  // Storing the same result a second time must find the document by its key and add nothing: one
  // document, two items and one parsed observation remain.
  for (int i = 0; i < 2; ++i) {
    auto r = store_terms_result(store, "drive:f", "parsed", "t2", std::nullopt, doc);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  EXPECT_EQ(count(store, "vn3_documents"), "1");
  EXPECT_EQ(count(store, "vn3_document_items"), "2");
  EXPECT_EQ(query_text(store, "SELECT count(*) FROM term_observations WHERE note='parsed'"), "1");
  auto cached = find_cached_vn3_document(store, "drive:f", kSha, "vn3-parser/1");
  ASSERT_TRUE(cached.has_value() && cached->has_value());
  auto expected = parsed_doc(2);
  EXPECT_EQ(**cached, expected);
  EXPECT_EQ(query_text(store, "SELECT warnings FROM vn3_documents"),
            R"([{"code":"w1","item":"A"},{"code":"w2","item":null}])");

  // A later failure takes the document off the source's state but leaves it in the cache, where it
  // can still be found by its three keys.
  ASSERT_TRUE(store_terms_result(store, "drive:f", "failed", "t3", "timeout", std::nullopt).has_value());
  auto after = get_product_terms(store, "booth:1").value();
  EXPECT_EQ(after.sources[0].status, "failed");
  EXPECT_EQ(after.sources[0].problem, "timeout");
  EXPECT_FALSE(after.sources[0].document.has_value());
  EXPECT_TRUE(find_cached_vn3_document(store, "drive:f", kSha, "vn3-parser/1")->has_value());

  // The content hash is the same but the parser version is not, so this is a second cache entry
  // and not a replacement of the first.
  auto unrecognized = new_unparsed_vn3_document("unrecognized", kSha, "vn3-parser/2", "unrecognized_version");
  ASSERT_TRUE(store_terms_result(store, "drive:f", "unrecognized", "t4", std::nullopt, unrecognized).has_value());
  EXPECT_EQ(find_cached_vn3_document(store, "drive:f", kSha, "vn3-parser/2")->value(), unrecognized);
}

TEST(Terms, RefusedResultsChangeNothing) {
  auto store = store_with_products();
  ASSERT_TRUE(replace_terms_links(store, "booth:1", {drive("f"), plain("https://v.test/", "vn3")}, "t1").has_value());
  auto with_item = new_unparsed_vn3_document("unrecognized", kSha, "p", "x");
  with_item.items = parsed_doc().items;
  // The words pending and link_only are states a source can have, but not results of a fetch. The
  // row with 25 items is one over the limit of 24, and the last row leaves out the document that a
  // parsed result needs.
  const std::vector<std::tuple<std::string, std::optional<TermsDocument>, std::string>> refusals = {
      {"pending", std::nullopt, "terms result"},  {"link_only", std::nullopt, "terms result"},
      {"parsed", parsed_doc(25), "terms result"}, {"unrecognized", with_item, "terms result"},
      {"failed", parsed_doc(), "terms result"},   {"parsed", std::nullopt, "missing terms document"},
  };
  for (const auto& [status, doc, reason] : refusals) {
    auto r = store_terms_result(store, "drive:f", status, "t", std::nullopt, doc);
    ASSERT_FALSE(r.has_value()) << status;
    EXPECT_EQ(r.error().message(), "invalid product observation: " + reason) << status;
  }
  // Without a document the missing source is named as such; the same id with a document, below,
  // ends in a store failure instead.
  EXPECT_EQ(store_terms_result(store, "drive:nope", "failed", "t", std::nullopt, std::nullopt).error().message(),
            "invalid product observation: unknown terms source");
  EXPECT_TRUE(store_terms_result(store, "drive:nope", "parsed", "t", std::nullopt, parsed_doc())
                  .error()
                  .is<BdlError::Database>());
  // A source without a file id can only stay link-only.
  EXPECT_TRUE(store_terms_result(store, "vn3:https://v.test/", "failed", "t", std::nullopt, std::nullopt)
                  .error()
                  .is<BdlError::Database>());

  // A parsed document the cache cannot hold must not leave the source parsed.
  auto bad_version = parsed_doc(0);
  // The document has no items, so the generator version is the one thing left in it that the store
  // can refuse.
  bad_version.generator_version = "2.0";
  auto r = store_terms_result(store, "drive:f", "parsed", "t", std::nullopt, bad_version);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid product observation: terms document not storable");
  auto state = get_product_terms(store, "booth:1").value();
  // Everything the refused call did is undone together: the source is still pending, and neither a
  // document nor an observation remains.
  EXPECT_EQ(state.sources[0].status, "pending");
  EXPECT_EQ(state.state, "pending");
  EXPECT_EQ(count(store, "vn3_documents"), "0");
  EXPECT_EQ(query_text(store, "SELECT count(*) FROM term_observations WHERE note <> 'captured_link'"), "0");
}

TEST(Terms, ProductsNeedingTermsAndDescriptions) {
  auto store = store_with_products();
  exec_ok(store,
          "INSERT INTO local_artifacts (artifact_sha256, size_bytes, inspection_state, first_seen_at) "
          "VALUES ('sha256:" +
              kSha + "', 1, 'untrusted', 't')");
  // The mapping brings in booth:2, which is in no library, while the hidden card on the next
  // statement takes out booth:4, which would otherwise be listed.
  exec_ok(store, "INSERT INTO artifact_mappings (artifact_sha256, product_id, mapped_at) VALUES ('sha256:" + kSha +
                     "', 'booth:2', 't')");
  exec_ok(store, "INSERT INTO removed_library_cards VALUES ('product', 'booth:4', 't')");
  auto list = list_products_needing_terms(store);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  using P = std::pair<std::string, std::optional<std::string>>;
  EXPECT_EQ(*list, (std::vector<P>{{"booth:1", "d1"}, {"booth:2", std::nullopt}}));
  EXPECT_EQ(get_product_description(store, "booth:1").value(), (std::optional<P>(P{"booth:1", "d1"})));
  // An unknown product is a successful call with an empty value, so the outer result is read first
  // and the inner one tested.
  EXPECT_FALSE(get_product_description(store, "booth:9")->has_value());
}

}  // namespace
}  // namespace qor::bdl
