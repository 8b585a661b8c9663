/*
 * Checks the shared tables and the readers behind them. The embedded texts are pinned by size and
 * SHA-256, so the counts, labels and ids expected by the other tests rest on known contents.
 * Lookups are tried with hits, near misses and unknown keys, the readers are fed altered and
 * faulty JSON, and the last test calls vn3_vocabulary from four threads.
 */
#include "acquisition/terms/vn3_tables.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <thread>

#include "embedded/terms_presets_json.h"
#include "embedded/vn3_vocabulary_json.h"

namespace qor::acquisition::vn3_tables_test {
namespace {

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned for the shift to give an index of 0 to 15: 0x7b yields 7 and 11,
  // written "7b".
  for (unsigned char b : md) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

TEST(Vn3Tables, EmbeddedTextsAreTheFixedTables) {
  // An edit to an embedded text fails here, so its size and digest must be updated together with
  // it.
  EXPECT_EQ(embedded::vn3_vocabulary_json().size(), 13296u);
  EXPECT_EQ(sha256_hex(embedded::vn3_vocabulary_json()),
            "07b2de453b4e00fcf62316c2ea8e56d2c3bb4747ae1124874777556be1f001fd");
  EXPECT_EQ(embedded::terms_presets_json().size(), 1168u);
  EXPECT_EQ(sha256_hex(embedded::terms_presets_json()),
            "b81278ed23ba34004bf1fa60c00be854a7ed10a746fa0c8d17091fe26b5f2b9b");
}

TEST(Vn3Tables, VocabularyHoldsEveryTable) {
  const Vocabulary& v = vn3_vocabulary();
  EXPECT_EQ(v.versions.size(), 2u);
  EXPECT_EQ(v.keys.size(), 24u);
  for (const char* lang : {"en", "ja"}) {
    EXPECT_EQ(v.headings.at(lang).size(), 23u) << lang;
    EXPECT_EQ(v.summary_labels.at(lang).size(), 23u) << lang;
    EXPECT_EQ(v.groups.at(lang).size(), 9u) << lang;
  }
  // ASSERT rather than EXPECT, since a shorter list would make the indexing below run out of
  // range.
  ASSERT_EQ(v.values.size(), 27u);
  EXPECT_EQ(v.values[10].text, "Prohibited,exceptforprivateuse.");
  EXPECT_EQ(v.values[10].condition, "private_use_exception");
  EXPECT_EQ(v.values[1].condition, std::nullopt);
}

TEST(Vn3Tables, Lookups) {
  const Vocabulary& v = vn3_vocabulary();
  EXPECT_TRUE(is_supported_vn3_version(v, "1.10", "1.10"));
  EXPECT_TRUE(is_supported_vn3_version(v, "1.11", "1.10"));
  // Both strings occur in the table, but not together in this order, so the pair is refused.
  EXPECT_FALSE(is_supported_vn3_version(v, "1.10", "1.11"));
  EXPECT_FALSE(is_supported_vn3_version(v, "1.1", "1.10"));

  EXPECT_EQ(vn3_term_key(v, "X"), "vn3.X.special_note");
  EXPECT_EQ(vn3_term_key(v, "Y"), std::nullopt);
  // Language and letter are swapped here: "X" is no language, so the outer lookup already fails.
  // In the next line the language is found, but it has no heading for X.
  EXPECT_EQ(vn3_item_heading(v, "X", "en"), std::nullopt);
  EXPECT_EQ(vn3_item_heading(v, "en", "X"), std::nullopt);
  EXPECT_EQ(vn3_item_heading(v, "ja", "A"), "個人による利用");
  EXPECT_EQ(vn3_summary_label(v, "en", "A"), "PersonalUse");
  EXPECT_EQ(vn3_summary_label(v, "ja", "W"), "権利義務の譲渡等");
  EXPECT_EQ(vn3_summary_label(v, "ja", "X"), std::nullopt);
  EXPECT_EQ(vn3_summary_label(v, "fr", "A"), std::nullopt);
  ASSERT_NE(vn3_section_headings(v, "en"), nullptr);
  EXPECT_EQ(vn3_section_headings(v, "en")->at(8), "9.Specialnote");
  EXPECT_EQ(vn3_section_headings(v, "ja")->at(8), "9.特記事項");
  EXPECT_EQ(vn3_section_headings(v, "de"), nullptr);
}

TEST(Vn3Tables, FindChoice) {
  struct Case {
    std::string_view answer;
    std::optional<std::string_view> value;  // none: no choice
    std::optional<std::string_view> condition;
  };
  // The answers go in already compact, since find_vn3_choice compares them as given. "Prohibited"
  // and its longer form with the private-use exception must find different choices, which shows
  // that the whole text is compared and not a prefix.
  const Case cases[] = {
      {"Permitted", "permitted", std::nullopt},
      {"permitted", "permitted", std::nullopt},
      {"PERMITTED", "permitted", std::nullopt},
      {"Permitted.", std::nullopt, std::nullopt},
      {"Prohibited,exceptforprivateuse.", "prohibited", "private_use_exception"},
      {"Prohibited", "prohibited", std::nullopt},
      {"許可します", "permitted", std::nullopt},
      {"許可しません(ただし私的使用(プライベートな範囲での利用)については禁止しません)", "prohibited",
       "private_use_exception"},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const Choice* choice = find_vn3_choice(c.answer);
    // An empty optional in `value` marks an answer that must find no choice; the loop moves on
    // before `choice` would be dereferenced.
    if (!c.value) {
      EXPECT_EQ(choice, nullptr) << c.answer;
      continue;
    }
    ASSERT_NE(choice, nullptr) << c.answer;
    EXPECT_EQ(choice->value, *c.value) << c.answer;
    EXPECT_EQ(choice->condition, c.condition) << c.answer;
  }
}

TEST(Vn3Tables, Presets) {
  EXPECT_EQ(list_terms_preset_ids(),
            (std::vector<std::string>{"vrchat_personal", "vtuber_individual", "vtuber_corporate",
                                      "game_development", "outfit_for_sale", "merchandise_publication",
                                      "adult_content"}));
  for (const auto& p : terms_presets()) {
    // Both sides are booleans: the list must be empty for each preset except game_development, and
    // filled for that one.
    EXPECT_EQ(p.advisory_items.empty(), p.id != "game_development") << p.id;
  }
  const Preset* vtuber = find_terms_preset("vtuber_individual");
  ASSERT_NE(vtuber, nullptr);
  EXPECT_EQ(vtuber->items, (std::vector<std::string>{"A", "C", "O"}));
  EXPECT_TRUE(vtuber->commercial);
  EXPECT_EQ(vtuber->explicit_commercial, std::vector<std::string>{"A"});
  EXPECT_EQ(find_terms_preset("game_development")->advisory_items, std::vector<std::string>{"N"});
  EXPECT_EQ(find_terms_preset("VRChat_personal"), nullptr);
  EXPECT_EQ(find_terms_preset("vrchat_personal "), nullptr);
}

TEST(Vn3Tables, ReadingRules) {
  // Undeclared keys are skipped, whatever they hold.
  std::string text(embedded::terms_presets_json());
  auto base = read_presets(text);
  ASSERT_TRUE(base.has_value()) << base.error();
  std::string other = text;
  // The 14 characters of the old pair give way to an array holding a nested object, so the reader
  // has to step over a whole structure under an undeclared key.
  other.replace(other.find("\"version\": \"1\""), 14, "\"version\": [1, {\"x\": null}]");
  auto read = read_presets(other);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->presets.size(), base->presets.size());

  std::string vocab(embedded::vn3_vocabulary_json());
  std::string renamed = vocab;
  renamed.replace(renamed.find("vn3-parser/1"), 12, "vn3-parser/9");
  auto v = read_vocabulary(renamed);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->values.size(), 27u);

  struct Case {
    std::string text;
    std::string error;
  };
  // The column is where the reader noticed the fault. A missing field shows only at the closing
  // brace of its object, column 16 in the first case; a duplicate shows at the end of the second
  // key, column 25; a wrong type at the end of the value, column 57 for "yes".
  const Case cases[] = {
      {R"({"version": "1"})", "missing field `presets` at line 1 column 16"},
      {R"({"presets": [], "presets": []})", "duplicate field `presets` at line 1 column 25"},
      {R"({"presets": [{"id": "a", "items": [], "commercial": "yes", "explicitCommercial": []}]})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 57"},
      {R"({"presets": [{"id": "a", "items": [], "commercial": true}]})", "missing field `explicitCommercial` at line 1 column 57"},
      {R"({"presets": 1})", "invalid type: integer `1`, expected a sequence at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto r = read_presets(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // The fault sits in a nested record: column 104 is the closing brace of the one choice, not of
  // the vocabulary.
  auto bad_choice = read_vocabulary(
      R"({"versions": [], "keys": {}, "headings": {}, "groups": {}, "summaryLabels": {}, "values": [{"text": "x"}]})");
  ASSERT_FALSE(bad_choice.has_value());
  EXPECT_EQ(bad_choice.error(), "missing field `value` at line 1 column 104");
  auto choice_no_condition = read_vocabulary(
      R"({"versions": [["1", "2"]], "keys": {}, "headings": {}, "groups": {}, "summaryLabels": {}, "values": [{"text": "x", "value": "permitted"}]})");
  ASSERT_TRUE(choice_no_condition.has_value()) << choice_no_condition.error();
  EXPECT_EQ(choice_no_condition->values[0].condition, std::nullopt);
}

TEST(Vn3Tables, ConcurrentFirstUseSharesOneRecord) {
  const Vocabulary* seen[4] = {};
  std::vector<std::thread> threads;
  // Each thread writes only its own slot of `seen`, so the slots need no lock. They are read after
  // the joins, which make the writes visible.
  for (auto& s : seen) threads.emplace_back([&s] { s = &vn3_vocabulary(); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
}

}  // namespace
}  // namespace qor::acquisition
