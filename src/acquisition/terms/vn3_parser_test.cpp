/*
 * Runs parse_vn3_terms on a complete Japanese and a complete English fixture, then on edited
 * copies of them, and compares values, raw texts and the exact list of warnings. Edits made
 * through replaced fail the test when their text is not in the fixture, so a changed fixture is
 * noticed at the edit itself. The version tests use short texts written here instead. The tests at
 * the end call the text helpers directly, for "none" wordings, the compact form and the way back
 * from compact positions to the input.
 */
#include "acquisition/terms/vn3_parser.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace qor::acquisition::vn3_parser_test {
namespace {

using ::testing::ElementsAre;

std::string fixture(const std::string& name) { return test_support::read_fixture("terms/" + name); }

// Replaces the one occurrence of `from` in `text`; the fixture must hold it.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // Finds the first occurrence, so `from` has to be long enough to single out the place meant.
  auto at = text.find(from);
  // ASSERT_NE cannot be used here, as it needs a function returning void; hence the second test of
  // the position before replacing.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A null item stands for a warning about the whole document.
std::vector<TermWarning> w(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<TermWarning> out;
  for (auto [code, item] : list) {
    out.push_back(TermWarning{code, item ? std::optional<std::string>(item) : std::nullopt});
  }
  return out;
}

// Relies on the order A to X: 'A' is index 0, 'X' is 23. A shorter list makes at() throw instead
// of reading past the end.
const Vn3DocumentItem& item(const Vn3Document& d, char letter) { return d.items.at(static_cast<std::size_t>(letter - 'A')); }

// A null condition means that the item must have none, not that the condition is left unchecked.
struct Expected {
  char letter;
  const char* value;
  const char* condition;
};

// A failed ASSERT leaves only this helper, and the calling test goes on. The letters are checked
// before the values because item() goes by position alone.
void expect_items(const Vn3Document& d, const std::vector<Expected>& expected) {
  ASSERT_EQ(d.items.size(), 24u);
  for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(d.items[i].item, std::string(1, static_cast<char>('A' + i)));
  for (const auto& e : expected) {
    const auto& it = item(d, e.letter);
    EXPECT_EQ(it.value, e.value) << e.letter;
    EXPECT_EQ(it.condition, e.condition ? std::optional<std::string>(e.condition) : std::nullopt) << e.letter;
  }
}

// The last row is no failed reading: X holds free text instead of a choice, so its value is
// "unknown" even in a complete parse.
const std::vector<Expected> kJapaneseItems = {
    {'A', "permitted", nullptr},
    {'B', "prohibited", nullptr},
    {'C', "permitted", nullptr},
    {'D', "permitted", nullptr},
    {'E', "prohibited", nullptr},
    {'F', "permitted", "content_rating_required"},
    {'G', "permitted", nullptr},
    {'H', "prohibited", nullptr},
    {'I', "permitted", nullptr},
    {'J', "permitted", nullptr},
    {'K', "permitted", nullptr},
    {'L', "permitted", nullptr},
    {'M', "prohibited", nullptr},
    {'N', "prohibited", nullptr},
    {'O', "permitted", "commercial_and_non_profit"},
    {'P', "permitted", "modified_distinguishable"},
    {'Q', "permitted", "non_profit_only"},
    {'R', "contact_licensor", nullptr},
    {'S', "permitted", "commercial_and_non_profit"},
    {'T', "permitted", "commercial_and_non_profit"},
    {'U', "permitted", nullptr},
    {'V', "permitted", "credit_preferred"},
    {'W', "prohibited", nullptr},
    {'X', "unknown", nullptr},
};

// Differs from the Japanese table in E, N, R and U, which brings in conditions that the other one
// lacks, such as "between_users_only" and "private_use_exception".
const std::vector<Expected> kEnglishItems = {
    {'A', "permitted", nullptr},
    {'B', "prohibited", nullptr},
    {'C', "permitted", nullptr},
    {'D', "permitted", nullptr},
    {'E', "permitted", "between_users_only"},
    {'F', "permitted", "content_rating_required"},
    {'G', "permitted", nullptr},
    {'H', "prohibited", nullptr},
    {'I', "permitted", nullptr},
    {'J', "permitted", nullptr},
    {'K', "permitted", nullptr},
    {'L', "permitted", nullptr},
    {'M', "prohibited", nullptr},
    {'N', "contact_licensor", nullptr},
    {'O', "permitted", "commercial_and_non_profit"},
    {'P', "permitted", "modified_distinguishable"},
    {'Q', "permitted", "non_profit_only"},
    {'R', "prohibited", "private_use_exception"},
    {'S', "permitted", "commercial_and_non_profit"},
    {'T', "permitted", "commercial_and_non_profit"},
    {'U', "permitted", "limited_publication_only"},
    {'V', "permitted", "credit_preferred"},
    {'W', "prohibited", nullptr},
    {'X', "unknown", nullptr},
};

TEST(Vn3ParserDocuments, JapaneseTermsReadCompletely) {
  Vn3Document d = parse_vn3_terms(fixture("vn3-ja.txt"), "ab12");
  EXPECT_EQ(d.status, "parsed");
  EXPECT_EQ(d.sha256, "ab12");
  EXPECT_EQ(d.parser_version, "vn3-parser/1");
  EXPECT_EQ(d.generator_version, "1.11");
  EXPECT_EQ(d.vn3_version, "1.10");
  EXPECT_EQ(d.language, "ja");
  // No warnings also means that the summary was readable and agreed with the detailed section for
  // each item.
  EXPECT_THAT(d.warnings, ElementsAre());
  // The full-width "３Ｄ" survives because the title is cut from the input, not from the normalised
  // compact text.
  EXPECT_EQ(d.content_title, "オリジナル３Ｄモデル「ゆめかわ」");
  EXPECT_EQ(d.licensor, "ゆめかわ工房（連絡先：https://example.com/contact）");
  EXPECT_EQ(d.credit_notation, "©ゆめかわ工房");
  EXPECT_THAT(d.hashtags, ElementsAre("#ゆめかわアバター", "#YumeAvatar"));
  EXPECT_EQ(d.agreement_version, "1.00");
  EXPECT_EQ(d.special_note, "本データを利用したことによって生じたトラブルについて、権利者は一切の責任を負いません。");
  expect_items(d, kJapaneseItems);
  EXPECT_EQ(item(d, 'A').term_key, "vn3.A.personal_use");
  EXPECT_EQ(item(d, 'F').raw_text, "許可します（ただし棲み分けはおこなうこと）");
  EXPECT_EQ(item(d, 'F').summary_raw_text, "許可します（ただし棲み分けはおこなうこと）");
  EXPECT_EQ(item(d, 'U').raw_text, "許可します");
  // For X the raw text and the document's special note are the same span, and the summary repeats
  // it.
  EXPECT_EQ(item(d, 'X').raw_text, *d.special_note);
  EXPECT_EQ(item(d, 'X').summary_raw_text, *d.special_note);
  EXPECT_EQ(item(d, 'X').term_key, "vn3.X.special_note");
}

TEST(Vn3ParserDocuments, EnglishTermsReadCompletely) {
  Vn3Document d = parse_vn3_terms(fixture("vn3-en.txt"), "cd34");
  EXPECT_EQ(d.status, "parsed");
  EXPECT_EQ(d.generator_version, "1.11");
  EXPECT_EQ(d.vn3_version, "1.10");
  EXPECT_EQ(d.language, "en");
  EXPECT_THAT(d.warnings, ElementsAre());
  EXPECT_EQ(d.content_title, "Original 3D model \"Aster\"");
  EXPECT_EQ(d.licensor, "Aster Works (contact: https://example.com/contact)");
  EXPECT_EQ(d.credit_notation, "(C) Aster Works");
  EXPECT_THAT(d.hashtags, ElementsAre("#AsterAvatar", "#Aster_Works"));
  EXPECT_EQ(d.agreement_version, "1.0");
  EXPECT_EQ(d.special_note, "Please do not use the Digital Content to impersonate the Licensor.");
  expect_items(d, kEnglishItems);
  // Spaces and curly quotes come back as in the input, although the answer was matched without its
  // spaces.
  EXPECT_EQ(item(d, 'U').raw_text,
            "Permitted in limited publication (including permission to publish as “Private” on VRChat, for example)");
  EXPECT_EQ(item(d, 'N').summary_raw_text, "Please contact the Licensor(s)");
}

// The search resumes behind the inserted text, so the loop ends even when `to` contains `from`.
// Unlike replaced, it accepts a text without any occurrence.
std::string replaced_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Both closing lines name generator 1.11 and licence 1.10, but in opposite order, so swapped
// captures would show up in one of the languages.
constexpr std::string_view kJaClosing =
    "この利用規約は、VN3ライセンスVer.1.10に準拠したVN3ライセンス利用規約ジェネレータVer.1.11により作成されています。";
constexpr std::string_view kEnClosing =
    "This Agreement was created by VN3 license generator version 1.11 based on the VN3 license version 1.10.";

// The texts have no detailed section, so even a supported pair ends in "missing_detailed_section".
// That warning therefore shows that the version line itself was accepted.
TEST(Vn3ParserVersions, ClosingLines) {
  struct Case {
    std::string name;
    std::string text;
    const char* status;
    const char* warning;
    std::optional<std::string> generator, vn3, language;
  };
  // In the unsupported pair the inner replacement makes both versions 1.10. The outer one then
  // meets only the last, which alone is followed by a full stop, giving generator 1.10 and licence
  // 1.11. In the broken Japanese line "1.1" and "1" are joined to 1.11 once white space is gone.
  const Case cases[] = {
      {"empty text", "", "unrecognized", "unrecognized_version", {}, {}, {}},
      {"no closing line", "VN3 License Terms of Use\nPermitted", "unrecognized", "unrecognized_version", {}, {}, {}},
      {"japanese, broken over lines and full width",
       "この利用規約は、ＶＮ３ライセンス\nVer．１．１０に準拠した VN3ライセンス利用規約\u3000ジェネレータVer.1.1\n1により作成されています。",
       "unrecognized", "missing_detailed_section", "1.11", "1.10", "ja"},
      {"english in capitals, stop after the version",
       "THIS AGREEMENT WAS CREATED BY VN3 LICENSE GENERATOR VERSION 1.11 BASED ON THE VN3 LICENSE VERSION 1.10.",
       "unrecognized", "missing_detailed_section", "1.11", "1.10", "en"},
      {"japanese and english lines", std::string(kJaClosing) + "\n" + std::string(kEnClosing), "unrecognized",
       "ambiguous_version", {}, {}, {}},
      {"two generator versions", std::string(kJaClosing) + replaced(std::string(kJaClosing), "Ver.1.11", "Ver.1.10"),
       "unrecognized", "ambiguous_version", {}, {}, {}},
      {"same japanese line twice", std::string(kJaClosing) + "\n" + std::string(kJaClosing), "unrecognized",
       "missing_detailed_section", "1.11", "1.10", "ja"},
      {"unsupported pair", replaced(replaced(std::string(kEnClosing), "1.11", "1.10"), "version 1.10.", "version 1.11."),
       "unrecognized", "unrecognized_version", "1.10", "1.11", "en"},
      {"generator 1.1", replaced(std::string(kEnClosing), "1.11", "1.1"), "unrecognized", "unrecognized_version",
       "1.1", "1.10", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vn3Document d = parse_vn3_terms(c.text, "00");
    EXPECT_EQ(d.status, c.status);
    // Comparing the whole list also proves that there is exactly one warning and that it names no
    // item.
    EXPECT_EQ(d.warnings, w({{c.warning, nullptr}}));
    EXPECT_EQ(d.generator_version, c.generator);
    EXPECT_EQ(d.vn3_version, c.vn3);
    EXPECT_EQ(d.language, c.language);
    // Items, hashtags and clauses are filled only after the status has become "parsed", so a text
    // refused earlier must leave them empty.
    EXPECT_TRUE(d.items.empty());
    EXPECT_TRUE(d.hashtags.empty());
    EXPECT_EQ(d.content_title, std::nullopt);
    EXPECT_EQ(d.special_note, std::nullopt);
  }
}

TEST(Vn3ParserDocuments, TextLimit) {
  std::string text = fixture("vn3-en.txt");
  // Line breaks vanish from the compact form, so the padding changes the length but not the
  // reading. The fixture has to be shorter than the limit, or resize would cut it.
  text.resize(VN3_TEXT_LIMIT, '\n');
  Vn3Document at_limit = parse_vn3_terms(text, "00");
  EXPECT_EQ(at_limit.status, "parsed");
  EXPECT_THAT(at_limit.warnings, ElementsAre());

  // One byte more, 2,097,153 in all, is refused.
  text.push_back('\n');
  Vn3Document over = parse_vn3_terms(text, "00");
  // Comparing whole records shows that nothing else was filled in, not even the versions in the
  // closing line.
  EXPECT_EQ(over, new_unparsed_vn3_document("unsupported", "00", "vn3-parser/1", "text_limit"));
}

// Clause 4 follows directly on the heading of clause 2, so the item region has length zero. The
// text begins with the detailed heading, which leaves the summary region empty as well.
TEST(Vn3ParserDocuments, EmptyItemRegionGivesEveryItemMissing) {
  std::string text = "Terms for particular cases\n1. The Digital Content to be licensed\nAster\n2. Conditions of use\n"
                     "4. Licensor(s) and their contact information\nAster Works\n5. Credit notation\n" +
                     std::string(kEnClosing);
  Vn3Document d = parse_vn3_terms(text, "00");
  EXPECT_EQ(d.status, "parsed");
  EXPECT_EQ(d.content_title, "Aster");
  EXPECT_EQ(d.licensor, "Aster Works");
  // There is no clause 6 to end clause 5, so the credit notation stays absent.
  EXPECT_EQ(d.credit_notation, std::nullopt);
  std::vector<TermWarning> expected;
  // Item warnings come in letter order, and the one about the summary follows after the last item.
  for (char l = 'A'; l <= 'X'; ++l) expected.push_back(TermWarning{"missing_item", std::string(1, l)});
  expected.push_back(TermWarning{"summary_unrecognized", std::nullopt});
  EXPECT_EQ(d.warnings, expected);
  ASSERT_EQ(d.items.size(), 24u);
  for (const auto& i : d.items) {
    EXPECT_EQ(i.value, "unknown");
    EXPECT_EQ(i.raw_text, "");
    // Absent, not empty: an empty string would mean that a summary was found but the heading of
    // this group was not.
    EXPECT_EQ(i.summary_raw_text, std::nullopt);
  }
}

TEST(Vn3ParserDocuments, ItemRegionEdits) {
  // The fixture writes "B Corporate Use" in the summary and "B. Corporate Use" in the detailed
  // section, so the full stop decides which of the two an edit changes.
  const std::string en = fixture("vn3-en.txt");
  struct Case {
    std::string name;
    std::string text;
    std::vector<TermWarning> warnings;
  };
  // Cases 0, 2, 4 and 5 are parsed again below by index, so new cases belong at the end. Labels
  // after the first X become part of the note: A and B are not duplicates, but the longer note no
  // longer agrees with the summary.
  const Case cases[] = {
      {"a letter twice before X",
       replaced(en, "H. Use in political", "G. Expressions involving violence\nPermitted\nH. Use in political"),
       w({{"duplicate_item", "G"}})},
      {"labels after the first X are ignored",
       replaced(en, "impersonate the Licensor.\n4.", "impersonate the Licensor.\nX. Special note\nA. B.\n4."),
       w({{"summary_conflict", "X"}})},
      {"without the conditions heading", replaced(en, "2. Conditions of use\n", ""), {}},
      {"answer in capitals", replaced(en, "A. Personal Use\nPermitted", "A. Personal Use\nPERMITTED"), {}},
      {"answer with a full stop", replaced(en, "A. Personal Use\nPermitted", "A. Personal Use\nPermitted."),
       w({{"unknown_wording", "A"}, {"summary_conflict", "A"}})},
      {"heading that is not the item's", replaced(en, "B. Corporate Use\n", "B. Company Use\n"),
       w({{"unknown_heading", "B"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vn3Document d = parse_vn3_terms(c.text, "00");
    EXPECT_EQ(d.status, "parsed");
    EXPECT_EQ(d.warnings, c.warnings);
    ASSERT_EQ(d.items.size(), 24u);
  }

  // A duplicated letter is not compared with the summary, hence no summary text for G, while H
  // after it is read as usual.
  Vn3Document dup = parse_vn3_terms(cases[0].text, "00");
  EXPECT_EQ(item(dup, 'G').value, "unknown");
  EXPECT_EQ(item(dup, 'G').summary_raw_text, std::nullopt);
  EXPECT_EQ(item(dup, 'H').value, "prohibited");

  // Clause 1 has lost its end, so the title is absent. The item region then starts at the detailed
  // heading and still holds all labels.
  Vn3Document no_conditions = parse_vn3_terms(cases[2].text, "00");
  EXPECT_EQ(no_conditions.content_title, std::nullopt);
  expect_items(no_conditions, kEnglishItems);

  // "Permitted." is not a choice because the whole answer has to match. The value stays "unknown",
  // differs from the summary's "permitted" and so brings the second warning.
  Vn3Document stop = parse_vn3_terms(cases[4].text, "00");
  EXPECT_EQ(item(stop, 'A').value, "unknown");
  EXPECT_EQ(item(stop, 'A').raw_text, "Permitted.");

  Vn3Document heading = parse_vn3_terms(cases[5].text, "00");
  // End markers are sought only after a recognised heading, so the raw text runs on to the next
  // label and takes in the group title "(2)".
  EXPECT_EQ(item(heading, 'B').raw_text, "Company Use\nProhibited\n(2) Upload to internet services");
  EXPECT_EQ(item(heading, 'B').summary_raw_text, std::nullopt);
}

// The item region now reaches the end of the text. X, the last label, takes in the later clauses
// and the closing line, which no longer agrees with the note in the summary.
TEST(Vn3ParserDocuments, WithoutLicensorHeadingTheItemsRunToTheEnd) {
  Vn3Document d = parse_vn3_terms(replaced(fixture("vn3-en.txt"), "4. Licensor(s) and their contact information\n", ""), "00");
  EXPECT_EQ(d.status, "parsed");
  EXPECT_EQ(d.licensor, std::nullopt);
  EXPECT_EQ(d.warnings, w({{"summary_conflict", "X"}}));
  ASSERT_TRUE(d.special_note.has_value());
  EXPECT_TRUE(d.special_note->starts_with("Please do not use"));
  EXPECT_TRUE(d.special_note->ends_with("version 1.10."));
}

TEST(Vn3ParserDocuments, IllFormedBytesAreReadAsReplacementCharacters) {
  // The escape ends before the "i", which is no hexadecimal digit, so exactly one ill-formed byte
  // is inserted.
  std::string text = replaced(fixture("vn3-en.txt"), "G. Expressions involving violence\nPermitted",
                              "G. Expressions involving violence\nPerm\xffitted");
  // The cut-off character stands behind everything that is read and adds no warning.
  text += "\xe3\x81";  // a character cut off at the end
  Vn3Document d = parse_vn3_terms(text, "00");
  EXPECT_EQ(d.status, "parsed");
  EXPECT_EQ(d.warnings, w({{"unknown_wording", "G"}, {"summary_conflict", "G"}}));
  // The raw text returns the input byte itself; the replacement character exists only in the form
  // used for matching.
  EXPECT_EQ(item(d, 'G').raw_text, "Perm\xffitted");
  EXPECT_EQ(item(d, 'H').value, "prohibited");
  EXPECT_EQ(parse_vn3_terms("\xff\xfe\x80", "00").warnings, w({{"unrecognized_version", nullptr}}));
}

// The indent before the answer is trimmed and the line break inside it is kept. The compact form
// is the same as before, so the choice is still found.
TEST(Vn3ParserDocuments, AnswerRawTextKeepsInnerLineBreaks) {
  Vn3Document d = parse_vn3_terms(
      replaced(fixture("vn3-en.txt"), "Q. Use in tangible goods (Merchandise)\nPublicizing for non-profit-seeking activities that may incur charges (",
               "Q. Use in tangible goods (Merchandise)\n  Publicizing for non-profit-seeking activities that may incur charges\n("),
      "00");
  EXPECT_THAT(d.warnings, ElementsAre());
  EXPECT_EQ(item(d, 'Q').raw_text,
            "Publicizing for non-profit-seeking activities that may incur charges\n(including distribution and "
            "transmission) is permitted");
  EXPECT_EQ(item(d, 'Q').condition, "non_profit_only");
}

TEST(Vn3ParserDocuments, Hashtags) {
  const std::string en = fixture("vn3-en.txt");
  struct Case {
    std::string clause;
    std::vector<std::string> hashtags;
    bool warned;
  };
  // Repeated tags are all kept. "None" is an accepted way of giving no tags, whereas other text
  // without a tag is warned about. The full-width "＃" counts as such text, because tags are sought
  // in the input wording, which is not normalised.
  const Case cases[] = {
      {"None", {}, false},
      {"#Aster #Aster #アスター_2", {"#Aster", "#Aster", "#アスター_2"}, false},
      {"Aster Works", {}, true},
      {"＃AsterAvatar", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clause);
    Vn3Document d = parse_vn3_terms(replaced(en, "#AsterAvatar #Aster_Works", c.clause), "00");
    EXPECT_EQ(d.hashtags, c.hashtags);
    EXPECT_EQ(d.warnings, c.warned ? w({{"unrecognized_hashtags", nullptr}}) : w({}));
  }
  Vn3Document ja = parse_vn3_terms(replaced(fixture("vn3-ja.txt"), "#ゆめかわアバター　#YumeAvatar", "なし"), "00");
  EXPECT_THAT(ja.hashtags, ElementsAre());
  EXPECT_THAT(ja.warnings, ElementsAre());
}

// Most blocks damage one group of the summary and expect that group to turn unknown as a whole
// while its neighbours stay readable.
TEST(Vn3ParserSummary, UnreadableGroups) {
  const std::string en = fixture("vn3-en.txt");
  {
    // Both answers are read, but "See below." keeps the reading from ending at the heading of
    // group 2, so A and B are rejected together.
    SCOPED_TRACE("text after the last answer");
    Vn3Document d = parse_vn3_terms(replaced(en, "Prohibited\n2. Upload", "Prohibited\nSee below.\n2. Upload"), "00");
    EXPECT_EQ(d.warnings, w({{"summary_unknown_wording", "A"}, {"summary_unknown_wording", "B"}}));
    EXPECT_EQ(item(d, 'A').value, "unknown");
    // Only the value is withdrawn; the wording of the detailed answer is still reported.
    EXPECT_EQ(item(d, 'A').raw_text, "Permitted");
    // The labels were complete, so the raw text starts at the first answer and covers the whole
    // group, also for B.
    EXPECT_EQ(item(d, 'B').summary_raw_text, "Permitted\nProhibited\nSee below.");
    EXPECT_EQ(item(d, 'C').value, "permitted");
  }
  {
    SCOPED_TRACE("answer that is no choice");
    // The second answer would be readable, but without the first it cannot be assigned to a
    // letter.
    Vn3Document d = parse_vn3_terms(replaced(en, "Permitted\nProhibited\n2. Upload", "Allowed\nProhibited\n2. Upload"), "00");
    EXPECT_EQ(d.warnings, w({{"summary_unknown_wording", "A"}, {"summary_unknown_wording", "B"}}));
  }
  {
    SCOPED_TRACE("label missing");
    Vn3Document d = parse_vn3_terms(replaced(en, "B Corporate Use\n", ""), "00");
    EXPECT_EQ(d.warnings, w({{"summary_unknown_wording", "A"}, {"summary_unknown_wording", "B"}}));
    // The label of B is missing, so the raw text starts at the group heading instead of the first
    // answer.
    EXPECT_EQ(item(d, 'A').summary_raw_text,
              "1. Main purpose(s) of using the Digital Content\nA Personal Use\nPermitted\nProhibited");
  }
  {
    SCOPED_TRACE("long unreadable group is cut at 2,000 characters");
    std::string filler;
    // Taking the place of the label of B, the filler makes the group unreadable and longer than
    // the limit at once.
    for (int i = 0; i < 2500; ++i) filler += "あ";
    Vn3Document d = parse_vn3_terms(replaced(en, "B Corporate Use\n", filler), "00");
    const std::string head = "1. Main purpose(s) of using the Digital Content\nA Personal Use\n";
    ASSERT_TRUE(item(d, 'B').summary_raw_text.has_value());
    const std::string& raw = *item(d, 'B').summary_raw_text;
    EXPECT_TRUE(raw.starts_with(head));
    // The head is 63 ASCII characters, which leaves 2000 - 63 = 1937 characters of filler, or 5811
    // bytes at three bytes each. A limit counted in bytes would give a shorter text.
    EXPECT_EQ(raw.size() - head.size(), (2000 - head.size()) * std::string("あ").size());
  }
  {
    SCOPED_TRACE("group heading missing");
    std::string text = replaced(en,
                                "3. Sensational Expressions\nF Sexual expressions\nG Expressions of Violence\nH "
                                "Political and religious activities\nPermitted (Content Rating is required)\nPermitted\nProhibited\n",
                                "");
    Vn3Document d = parse_vn3_terms(text, "00");
    EXPECT_EQ(d.warnings, w({{"summary_unknown_wording", "F"},
                             {"summary_unknown_wording", "G"},
                             {"summary_unknown_wording", "H"}}));
    // Present but empty: the summary was recognised, only this group's heading was not found.
    EXPECT_EQ(item(d, 'F').summary_raw_text, "");
    EXPECT_EQ(item(d, 'F').value, "unknown");
    // Group 2 now ends at the heading of group 4, so the removal does not disturb the answers
    // before it.
    EXPECT_EQ(item(d, 'E').condition, "between_users_only");
  }
  {
    SCOPED_TRACE("no summary table");
    // With the detailed section at the very start there is nothing before it to read as a summary,
    // and the detailed answers stand unchecked.
    std::string text = en.substr(en.find("Terms for particular cases"));
    Vn3Document d = parse_vn3_terms(text, "00");
    EXPECT_EQ(d.warnings, w({{"summary_unrecognized", nullptr}}));
    expect_items(d, kEnglishItems);
    EXPECT_EQ(item(d, 'A').summary_raw_text, std::nullopt);
    EXPECT_EQ(item(d, 'X').summary_raw_text, std::nullopt);
  }
}

TEST(Vn3ParserSummary, SpecialNote) {
  const std::string ja = fixture("vn3-ja.txt");
  const std::string note = "本データを利用したことによって生じたトラブルについて、権利者は一切の責任を負いません。";
  {
    SCOPED_TRACE("none in both");
    // Changes the summary and the detailed section alike, so the two still agree. "なし" stays
    // visible as raw text but does not become a special note.
    Vn3Document d = parse_vn3_terms(replaced_all(ja, note, "なし"), "00");
    EXPECT_THAT(d.warnings, ElementsAre());
    EXPECT_EQ(d.special_note, std::nullopt);
    EXPECT_EQ(item(d, 'X').raw_text, "なし");
    EXPECT_EQ(item(d, 'X').summary_raw_text, "なし");
  }
  {
    SCOPED_TRACE("none in detail only");
    std::string text = ja;
    // The last occurrence is the detailed one; the summary keeps its note, which then serves as
    // the document's special note despite the conflict.
    text.replace(text.rfind(note), note.size(), "なし");
    Vn3Document d = parse_vn3_terms(text, "00");
    EXPECT_EQ(d.warnings, w({{"summary_conflict", "X"}}));
    EXPECT_EQ(d.special_note, note);
    EXPECT_EQ(item(d, 'X').value, "unknown");
  }
  {
    SCOPED_TRACE("heading of X missing");
    // Reading stops at the unknown heading, so the note in the summary is not used as a substitute
    // either.
    Vn3Document d = parse_vn3_terms(replaced(ja, "X. 特記事項", "X. 備考"), "00");
    EXPECT_EQ(d.warnings, w({{"unknown_heading", "X"}}));
    EXPECT_EQ(d.special_note, std::nullopt);
  }
}

TEST(Vn3Text, NoneTexts) {
  // White space, ASCII case and full-width letters make no difference, but the wording must be one
  // of the accepted ones: "No special notes." counts, the singular does not, nor does "なし" with a
  // full stop.
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},          {" \n\u3000", true},      {"None", true},         {"NONE", true},
      {" none. ", true},   {"無し", true},             {"なし", true},         {"No special notes.", true},
      {"No special note.", false}, {"なし。", false}, {"nothing", false}, {"ｎｏｎｅ", true},
  };
  for (auto [text, none] : cases) EXPECT_EQ(is_none_text(text), none) << text;
}

TEST(Vn3Text, CompactFormAndSpans) {
  // Full-width letters and brackets become ASCII, and white space of each kind disappears, the
  // ideographic space included.
  EXPECT_EQ(compact_vn3_text("Ｐｅｒｍｉｔｔｅｄ （ＯＫ）\r\n\t\u3000x"), "Permitted(OK)x");
  // Whole-text normalisation composes; the per-character form keeps the sequence.
  EXPECT_EQ(compact_vn3_text("e\u0301"), "\u00e9");
  EXPECT_EQ(Vn3CompactText::build("e\u0301").text, "e\u0301");

  // Byte positions: a space at 0, Ａ at 1 to 4, Ｂ at 4 to 7, the ideographic space at 7 to 10, c at
  // 10 to 11, a space at 11. The compact text keeps three characters, each with its start and end
  // in the input.
  const std::string input = " ＡＢ\u3000c ";
  Vn3CompactText c = Vn3CompactText::build(input);
  EXPECT_EQ(c.text, "ABc");
  EXPECT_THAT(c.starts, ElementsAre(1u, 4u, 10u));
  EXPECT_THAT(c.ends, ElementsAre(4u, 7u, 11u));
  // A span runs from the start of its first character to the end of its last, so the white space
  // between them returns while the outer spaces stay out.
  EXPECT_EQ(input_span(c, 0, 3), "ＡＢ\u3000c");
  EXPECT_EQ(input_span(c, 1, 2), "Ｂ");
  // An end beyond the compact text is cut back to its length.
  EXPECT_EQ(input_span(c, 1, 99), "Ｂ\u3000c");
  EXPECT_EQ(input_span(c, 2, 2), "");
  // A span starting at the end of the compact text is empty.
  EXPECT_EQ(input_span(c, 3, 4), "");
}

}  // namespace
}  // namespace qor::acquisition
