/*
 * Tests the effective terms and the use check against an in-memory store. Most tests build
 * documents with `document`, wrap them with `source` and register them in a `FakeEvidence`, then
 * call `product_terms_detail` or `check_use_against_preset` and compare the result with literal
 * lists or JSON. The builder permits nearly everything by default, so a test states only the
 * answers that matter to it. The presets are looked up by the code under test, so the expected
 * reasons also depend on which letters each preset lists.
 */
#include "acquisition/terms/use_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "acquisition/terms/vn3_tables.h"

namespace qor::acquisition::use_check_test {
namespace {

using ::testing::ElementsAre;
using Json = support::json::Value;

// Stored terms evidence held in memory, as the BDL store would give it.
class FakeEvidence : public TermsEvidence {
 public:
  std::map<std::string, ProductTermsState> products;
  std::optional<std::string> failure;  // every read fails with this text when set

  std::expected<ProductTermsState, bdl::BdlError> get_product_terms(std::string_view id) const override {
    // `failure` is tested before the lookup, so setting it makes even a stored product fail. The
    // SQLite code stays SQLITE_BUSY whatever the text says; the tests compare only the message.
    if (failure) return std::unexpected(bdl::database_error(support::sqlite::SqliteError{SQLITE_BUSY, *failure}));
    auto it = products.find(std::string(id));
    if (it != products.end()) return it->second;
    // An unknown id is an answer and not an error, as `TermsEvidence` requires, so the use check
    // can still judge such a product.
    ProductTermsState unknown;
    unknown.product_id = std::string(id);
    unknown.state = "not_observed";
    return unknown;
  }

  // Stores `state` as given, without deriving it from `sources`, so a test must keep the two
  // consistent itself. A second call with the same id replaces the product.
  void add(const std::string& id, const std::string& state, std::vector<TermsSourceState> sources) {
    ProductTermsState p;
    p.product_id = id;
    p.state = state;
    p.observed_at = "2026-12-01T10:00:00.000Z";
    p.sources = std::move(sources);
    products[id] = std::move(p);
  }
};

struct Answer {
  std::string value;
  std::optional<std::string> condition;
};

// A parsed document whose items are all permitted without condition, except
// those given.
TermsDocument document(const std::string& language, const std::map<char, Answer>& answers = {},
                       std::vector<TermWarning> warnings = {}) {
  TermsDocument d;
  d.sha256 = std::string(64, language == "ja" ? 'a' : 'b');
  d.parser_version = "vn3-parser/1";
  d.status = "parsed";
  d.generator_version = "1.11";
  d.vn3_version = "1.10";
  d.language = language;
  d.warnings = std::move(warnings);
  // The letters run from A to X in order, which gives 24 items with index letter minus 'A': C is
  // 2, V is 21 and X is 23. Tests index `items` and `effective_items` by these numbers, so the
  // order must be kept.
  for (char l = 'A'; l <= 'X'; ++l) {
    TermItem i;
    i.item = std::string(1, l);
    i.term_key = std::string(*vn3_term_key(vn3_vocabulary(), i.item));
    // X is left out of the comparison between documents, so its "unknown" causes no conflict.
    i.value = l == 'X' ? "unknown" : "permitted";
    i.raw_text = "answer";
    if (auto it = answers.find(l); it != answers.end()) {
      i.value = it->second.value;
      i.condition = it->second.condition;
    }
    d.items.push_back(std::move(i));
  }
  return d;
}

// `status` describes the source and is separate from the document's own status; both must be
// "parsed" for the document to be used. A test with an unparsed document therefore passes a
// matching status too.
TermsSourceState source(const std::string& id, std::optional<TermsDocument> doc, const std::string& status = "parsed") {
  TermsSourceState s;
  s.source_id = id;
  s.source_kind = "drive";
  s.source_url = "https://drive.google.com/file/d/" + id + "/view";
  s.google_file_id = id;
  s.status = status;
  s.fetched_at = "2026-12-01T10:00:01.000Z";
  s.document = std::move(doc);
  return s;
}

// Flattens entries to "letter:reason", such as "C:unknown_item". Entries raised without an item,
// as for a missing letter or a product state, show "-".
std::vector<std::string> reasons(const std::vector<BlockingItem>& items) {
  std::vector<std::string> out;
  for (const auto& b : items) out.push_back(b.item.value_or("-") + ":" + b.reason);
  return out;
}

TEST(TermsDetail, BaselineAndConflicts) {
  FakeEvidence store;
  store.add("booth:1", "parsed", {source("s1", document("ja"))});
  // The English document comes first here, so the Japanese baseline must be found by language and
  // not by position. V has the same condition in both documents and must survive, while C differs.
  store.add("booth:2", "parsed",
            {source("s1", document("en", {{'C', {"prohibited", {}}}, {'V', {"permitted", "credit_preferred"}}})),
             source("s2", document("ja", {{'V', {"permitted", "credit_preferred"}}}))});
  store.add("booth:3", "parsed",
            {source("s1", document("ja")), source("s2", document("ja", {{'C', {"prohibited", {}}}}))});
  store.add("booth:4", "parsed", {source("s1", document("en", {}, {{"unknown_wording", "B"}}))});

  auto one = product_terms_detail(store, "booth:1");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->effective_language, "ja");
  EXPECT_EQ(one->effective_items, document("ja").items);
  EXPECT_THAT(one->warnings, ElementsAre());

  auto mixed = product_terms_detail(store, "booth:2");
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(mixed->effective_language, "ja");
  // One warning is expected although two documents are visited, since the baseline agrees with
  // itself. The code is "language_conflict" because the disagreeing document is English and the
  // baseline Japanese.
  EXPECT_THAT(mixed->warnings, ElementsAre(TermWarning{"language_conflict", "C"}));
  EXPECT_EQ(mixed->effective_items[2].value, "unknown");
  EXPECT_EQ(mixed->effective_items[21].condition, "credit_preferred");

  auto two_ja = product_terms_detail(store, "booth:3");
  ASSERT_TRUE(two_ja.has_value());
  EXPECT_THAT(two_ja->warnings, ElementsAre(TermWarning{"multiple_document_conflict", "C"}));
  EXPECT_EQ(two_ja->effective_items[2].value, "unknown");
  EXPECT_EQ(two_ja->effective_items[2].condition, std::nullopt);

  auto english = product_terms_detail(store, "booth:4");
  ASSERT_TRUE(english.has_value());
  EXPECT_EQ(english->effective_language, "en");
  // `ElementsAre` checks the order too: the document's own warning comes first, and the one about
  // English-only terms is added after the documents have been compared.
  EXPECT_THAT(english->warnings,
              ElementsAre(TermWarning{"unknown_wording", "B"}, TermWarning{"english_reference_only", std::nullopt}));
}

TEST(TermsDetail, UnusableDocumentsAndStoreErrors) {
  FakeEvidence store;
  TermsDocument unrecognized = new_unparsed_vn3_document("unrecognized", "cc", "vn3-parser/1", "unrecognized_version");
  store.add("booth:5", "partial", {source("s1", unrecognized, "unrecognized"), source("s2", std::nullopt, "pending")});
  auto d = product_terms_detail(store, "booth:5");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->effective_language, std::nullopt);
  EXPECT_TRUE(d->effective_items.empty());
  // The unparsed document has a warning of its own, but only warnings of usable documents are
  // gathered in the detail.
  EXPECT_TRUE(d->warnings.empty());
  EXPECT_FALSE(d->has_special_note);
  EXPECT_EQ(d->sources.size(), 2u);

  // The same id was read successfully above; a store failure must reach the caller instead of an
  // empty detail.
  store.failure = "database is locked";
  auto failed = product_terms_detail(store, "booth:5");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "BDL store failed: database is locked");
}

TEST(TermsDetail, SpecialNotes) {
  FakeEvidence store;
  // The summary of X is considered only when a "summary_conflict" warning on X is present, so the
  // fixture has to set the warning as well as the text.
  TermsDocument noted = document("ja", {}, {{"summary_conflict", "X"}});
  noted.special_note = "detailed note";
  noted.items[23].summary_raw_text = "summary note";
  TermsDocument none_summary = document("ja", {}, {{"summary_conflict", "X"}});
  none_summary.special_note = "only note";
  // `is_none_text` counts this text as "none", so it is not listed as a second note in spite of
  // the conflict warning.
  none_summary.items[23].summary_raw_text = "なし";
  // This document has no conflict warning, so its summary is not looked at and "same" is listed
  // once.
  TermsDocument same = document("en");
  same.special_note = "same";
  same.items[23].summary_raw_text = "same";
  store.add("booth:6", "parsed", {source("s1", noted), source("s2", none_summary), source("s3", same)});

  auto d = product_terms_detail(store, "booth:6");
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->has_special_note);
  EXPECT_THAT(d->special_notes, ElementsAre(SpecialNote{"booth:6", "s1", "ja", "detailed note"},
                                            SpecialNote{"booth:6", "s1", "ja", "summary note"},
                                            SpecialNote{"booth:6", "s2", "ja", "only note"},
                                            SpecialNote{"booth:6", "s3", "en", "same"}));
}

// A condition on a permitted item is reported but does not block: C is "permitted" with
// "credit_preferred", and the product still conforms. With one product, the combination repeats
// that product's lists.
TEST(UseCheck, PersonalUseConformsWithConditionsAsRecord) {
  FakeEvidence store;
  store.add("booth:100", "parsed",
            {source("s1", document("ja", {{'C', {"permitted", "credit_preferred"}}}))});
  auto check = check_use_against_preset(store, "vrchat_personal", {"booth:100"});
  ASSERT_TRUE(check.has_value());
  Json expected = Json::parse(R"({
    "schemaVersion": "0.1",
    "presetId": "vrchat_personal",
    "products": [{
      "productId": "booth:100",
      "sourceState": "parsed",
      "decision": "conforms",
      "blockingItems": [],
      "conditions": [{"productId": "booth:100", "item": "C", "condition": "credit_preferred"}],
      "advisories": [],
      "hasSpecialNote": false,
      "specialNotes": []
    }],
    "matchingProductIds": ["booth:100"],
    "combination": {
      "decision": "conforms",
      "blockingItems": [],
      "conditions": [{"productId": "booth:100", "item": "C", "condition": "credit_preferred"}],
      "advisories": [],
      "hasSpecialNote": false,
      "specialNotes": []
    }
  })");
  EXPECT_EQ(serialize_use_check(*check), expected) << serialize_use_check(*check).dump(2);
}

TEST(UseCheck, CommercialUseOfPrivateOnlyItemAsRecord) {
  FakeEvidence store;
  // This one answer produces two entries: a commercial preset rules out "private_use_only", and A
  // also needs explicit commercial permission in this preset. The first raises the decision to
  // "nonconforming"; the second is only "unknown" and cannot lower it.
  TermsDocument doc = document("ja", {{'A', {"permitted", "private_use_only"}}});
  // A special note sets `hasSpecialNote` and is passed on, but adds no blocking entry.
  doc.special_note = "連絡はメールで";
  store.add("booth:200", "parsed", {source("s1", doc)});
  auto check = check_use_against_preset(store, "vtuber_individual", {"booth:200"});
  ASSERT_TRUE(check.has_value());
  Json decision = Json::parse(R"({
      "decision": "nonconforming",
      "blockingItems": [
        {"productId": "booth:200", "item": "A", "termKey": "vn3.A.personal_use", "reason": "commercial_use_not_permitted"},
        {"productId": "booth:200", "item": "A", "termKey": "vn3.A.personal_use", "reason": "commercial_permission_unknown"}
      ],
      "conditions": [{"productId": "booth:200", "item": "A", "condition": "private_use_only"}],
      "advisories": [],
      "hasSpecialNote": true,
      "specialNotes": [{"productId": "booth:200", "sourceId": "s1", "language": "ja", "text": "連絡はメールで"}]
  })");
  Json product = Json::object();
  product["productId"] = "booth:200";
  product["sourceState"] = "parsed";
  // The product record is the decision plus its id and state, so one literal serves for both the
  // product and the single-product combination.
  for (const auto& [k, v] : decision.items()) product[k] = v;
  Json expected = Json::object();
  expected["schemaVersion"] = "0.1";
  expected["presetId"] = "vtuber_individual";
  expected["products"] = Json::array({product});
  expected["matchingProductIds"] = Json::array();
  expected["combination"] = decision;
  EXPECT_EQ(serialize_use_check(*check), expected) << serialize_use_check(*check).dump(2);
}

TEST(UseCheck, Scenarios) {
  FakeEvidence store;
  // N is only an advisory item for "game_development", so prohibiting it must not change the
  // decision there.
  store.add("booth:1", "parsed", {source("s1", document("ja", {{'N', {"prohibited", {}}}}))});
  store.add("booth:2", "link_only", {});
  store.add("booth:3", "parsed", {source("s1", document("ja", {{'O', {"contact_licensor", {}}}}))});
  store.add("booth:4", "parsed", {source("s1", document("ja", {{'O', {"permitted", "commercial_and_non_profit"}}}))});
  // Every item but X is permitted; the warning on X alone makes the product "unknown".
  store.add("booth:5", "parsed", {source("s1", document("ja", {}, {{"unknown_heading", "X"}}))});
  // A condition is looked at only for "permitted", so T stays prohibited in spite of
  // "private_use_exception".
  store.add("booth:6", "parsed",
            {source("s1", document("ja", {{'S', {"unknown", {}}}, {'T', {"prohibited", "private_use_exception"}}}))});
  // Q has a value outside the known words, which falls through to "unknown_item" and must not
  // count as permission.
  store.add("booth:7", "parsed",
            {source("s1", document("ja", {{'P', {"permitted", "non_profit_only"}}, {'Q', {"maybe", {}}}}))});
  // Terms available only in English add a warning that the use check does not act on, so this
  // product can conform.
  store.add("booth:8", "parsed", {source("s1", document("en", {{'F', {"permitted", "private_use_only"}}}))});
  // The documents disagree on C, so the English prohibition becomes "unknown" and the result is
  // "unknown", not "nonconforming".
  store.add("booth:9", "parsed",
            {source("s1", document("en", {{'C', {"prohibited", {}}}})), source("s2", document("ja"))});

  struct Case {
    std::string preset;
    std::vector<std::string> products;
    std::string combination;
    std::vector<std::string> matching;
    std::vector<std::string> blocking;  // letter:reason over all products
    std::vector<std::string> advisories;
  };
  // A product without items gives one "-:missing_item" for each letter the preset checks, after
  // its state: one for "game_development", two for "vtuber_corporate". With `booth:4`, `booth:2`
  // and `booth:3` the severities are 0, 2 and 1, so the combination is "unknown", and the entries
  // follow request order and not severity.
  const Case cases[] = {
      {"game_development", {"booth:1"}, "conforms", {"booth:1"}, {}, {"N:modified_asset_distribution_prohibited"}},
      {"game_development", {"booth:4"}, "conforms", {"booth:4"}, {}, {"N:modified_asset_distribution_separate"}},
      {"game_development", {"booth:2"}, "unknown", {}, {"-:link_only", "-:missing_item"},
       {"N:modified_asset_distribution_unknown"}},
      {"vtuber_corporate", {"booth:2"}, "unknown", {}, {"-:link_only", "-:missing_item", "-:missing_item"}, {}},
      {"vtuber_corporate", {"booth:3", "booth:4"}, "contact_licensor", {"booth:4"}, {"O:contact_licensor"}, {}},
      {"vtuber_corporate", {"booth:4", "booth:2", "booth:3"}, "unknown", {"booth:4"},
       {"-:link_only", "-:missing_item", "-:missing_item", "O:contact_licensor"}, {}},
      {"vrchat_personal", {"booth:5"}, "unknown", {}, {"-:special_note_unknown"}, {}},
      {"outfit_for_sale", {"booth:6"}, "nonconforming", {}, {"S:unknown_item", "T:prohibited"}, {}},
      {"merchandise_publication", {"booth:7"}, "nonconforming", {},
       {"P:commercial_use_not_permitted", "Q:unknown_item"}, {}},
      {"adult_content", {"booth:8"}, "conforms", {"booth:8"}, {}, {}},
      {"vrchat_personal", {"booth:9"}, "unknown", {}, {"C:unknown_item"}, {}},
      {"adult_content", {"booth:unknown"}, "unknown", {}, {"-:not_observed", "-:missing_item"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset + " " + c.products.front());
    auto check = check_use_against_preset(store, c.preset, c.products);
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->preset_id, c.preset);
    EXPECT_EQ(check->combination.decision, c.combination);
    EXPECT_EQ(check->matching_product_ids, c.matching);
    EXPECT_EQ(reasons(check->combination.blocking_items), c.blocking);
    EXPECT_EQ(reasons(check->combination.advisories), c.advisories);
    // Stops here if the sizes differ, because the loop below indexes `products` by the request's
    // positions.
    ASSERT_EQ(check->products.size(), c.products.size());
    for (std::size_t i = 0; i < c.products.size(); ++i) {
      EXPECT_EQ(check->products[i].product_id, c.products[i]);
      EXPECT_EQ(check->products[i].source_state, store.get_product_terms(c.products[i])->state);
    }
  }
}

TEST(UseCheck, Errors) {
  FakeEvidence store;
  // This differs from a valid id only in the case of its letters, so the lookup must be exact.
  auto unknown = check_use_against_preset(store, "VRChat_personal", {"booth:1"});
  ASSERT_FALSE(unknown.has_value());
  ASSERT_TRUE(std::holds_alternative<NotFound>(unknown.error()));
  EXPECT_EQ(std::get<NotFound>(unknown.error()).what, "preset");

  store.failure = "disk I/O error";
  auto failed = check_use_against_preset(store, "vrchat_personal", {"booth:1"});
  ASSERT_FALSE(failed.has_value());
  ASSERT_TRUE(std::holds_alternative<bdl::BdlError>(failed.error()));
  EXPECT_EQ(std::get<bdl::BdlError>(failed.error()).message(), "BDL store failed: disk I/O error");
}

TEST(TermsRecords, DetailWritesEveryKey) {
  FakeEvidence store;
  TermsDocument unparsed = new_unparsed_vn3_document("unsupported", "dd", "vn3-parser/1", "text_limit");
  store.add("booth:9", "unsupported", {source("s1", unparsed, "unsupported"), source("s2", std::nullopt, "failed")});
  // The builders fill or omit these fields, so they are changed here to show that an absent value
  // is written as null and its key is kept.
  store.products["booth:9"].observed_at.reset();
  store.products["booth:9"].sources[1].problem = "http_status";
  store.products["booth:9"].sources[1].google_file_id.reset();
  auto d = product_terms_detail(store, "booth:9");
  ASSERT_TRUE(d.has_value());
  // The "text_limit" warning stays inside the source's document; the top-level list is empty
  // because no document is usable.
  Json expected = Json::parse(R"({
    "schemaVersion": "0.1", "productId": "booth:9", "state": "unsupported", "observedAt": null, "captureProblem": null,
    "sources": [
      {"sourceId": "s1", "sourceKind": "drive", "sourceUrl": "https://drive.google.com/file/d/s1/view",
       "googleFileId": "s1", "status": "unsupported", "fetchedAt": "2026-12-01T10:00:01.000Z", "problem": null,
       "document": {"sha256": "dd", "parserVersion": "vn3-parser/1", "status": "unsupported",
         "generatorVersion": null, "vn3Version": null, "language": null, "contentTitle": null, "licensor": null,
         "creditNotation": null, "hashtags": [], "agreementVersion": null, "specialNote": null,
         "warnings": [{"code": "text_limit", "item": null}], "items": []}},
      {"sourceId": "s2", "sourceKind": "drive", "sourceUrl": "https://drive.google.com/file/d/s2/view",
       "googleFileId": null, "status": "failed", "fetchedAt": "2026-12-01T10:00:01.000Z", "problem": "http_status",
       "document": null}
    ],
    "effectiveLanguage": null, "effectiveItems": [], "warnings": [], "hasSpecialNote": false, "specialNotes": []
  })");
  EXPECT_EQ(serialize_terms_detail(*d), expected) << serialize_terms_detail(*d).dump(2);

  TermItem item{"C", "vn3.C.social_platform_upload", "permitted", std::nullopt, "許可します", std::nullopt};
  TermsDocument doc = document("ja");
  doc.items = {item};
  Json items = serialize_terms_document(doc)["items"];
  EXPECT_EQ(items, Json::parse(R"([{"item": "C", "termKey": "vn3.C.social_platform_upload", "value": "permitted",
                                   "condition": null, "rawText": "許可します", "summaryRawText": null}])"));
}

TEST(TermsRecords, RoundTripThroughText) {
  FakeEvidence store;
  // Optional fields, a list, a condition and a conflict are filled in so that the round trip
  // covers both present and absent values.
  TermsDocument doc = document("en", {{'C', {"permitted", "credit_preferred"}}, {'J', {"prohibited", {}}}},
                               {{"summary_conflict", "X"}});
  doc.special_note = "note";
  doc.hashtags = {"#a", "#b"};
  doc.items[23].summary_raw_text = "other note";
  store.add("booth:1", "parsed", {source("s1", doc), source("s2", std::nullopt, "pending")});
  // With no sources, this product adds blocking entries without an item or term key to the encoded
  // check.
  store.add("booth:2", "link_only", {});

  auto detail = product_terms_detail(store, "booth:1");
  ASSERT_TRUE(detail.has_value());
  auto detail_back = codec::decode_text<TermsDetail>(codec::encode_text(*detail));
  ASSERT_TRUE(detail_back.has_value()) << detail_back.error().message;
  EXPECT_EQ(*detail_back, *detail);

  auto check = check_use_against_preset(store, "vrchat_personal", {"booth:1", "booth:2"});
  ASSERT_TRUE(check.has_value());
  auto check_back = codec::decode_text<UseCheck>(codec::encode_text(*check));
  ASSERT_TRUE(check_back.has_value()) << check_back.error().message;
  EXPECT_EQ(*check_back, *check);
  // Both ways of producing the JSON must give the same value, so a change to one has to be matched
  // in the other.
  EXPECT_EQ(codec::encode(*check), serialize_use_check(*check));
}

}  // namespace
}  // namespace qor::acquisition
