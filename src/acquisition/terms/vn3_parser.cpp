/*
 * Turns licence text into a document record in stages, the first of which can end the parse early:
 * size limit, closing version lines, supported version pair, heading of the detailed section.
 * Headings, labels and answers are matched on a compact form of the text, while the wording
 * reported is cut from the original input through input_span. The last detailed heading splits the
 * text at position p: what stands before it is read as the summary table, what follows gives
 * clauses and lettered items. Each lettered answer is then checked against the summary, and a
 * disagreement turns its value to "unknown".
 */
#include "acquisition/terms/vn3_parser.h"

#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "support/text.h"

namespace qor::acquisition {
namespace {

// Fixed wording of one language, all in compact form.
struct LanguageTexts {
  // Joins the section title with the heading of clause 1, so the title on its own does not match.
  std::string_view detailed_heading;
  // Clause 3 has no entry: its heading stands in kAnswerEnds, and the note itself is read as item
  // X.
  std::string_view clause1, clause2, clause4, clause5, clause6, clause7, clause8;
  std::string_view closing_start;
  std::string_view special_heading;
  // Either text may follow the note in the summary; the nearer one ends it.
  std::array<std::string_view, 2> summary_note_ends;
};

constexpr LanguageTexts kEnglish{
    "Termsforparticularcases1.TheDigitalContenttobelicensed",
    "1.TheDigitalContenttobelicensed",
    "2.Conditionsofuse",
    "4.Licensor(s)andtheircontactinformation",
    "5.Creditnotation",
    "6.Recommendedhashtags",
    "7.Licenseperiodandmodificationofthelicense",
    "8.VersionofthisAgreement",
    "ThisAgreementwascreatedby",
    "Specialnote",
    {"TheDigitalContenttobelicensed", "Termsforparticularcases"},
};

constexpr LanguageTexts kJapanese{
    "個別条件1.許諾対象データ",
    "1.許諾対象データ",
    "2.利用条件",
    "4.権利者および権利者への問い合わせ先",
    "5.クレジット表記",
    "6.推奨するハッシュタグ",
    "7.許諾期間および許諾の変更等",
    "8.利用規約のバージョン",
    "この利用規約は、VN3ライセンス",
    "特記事項",
    {"許諾対象データ", "個別条件"},
};

// Where an answer in the detailed section ends, whatever the language.
constexpr std::array<std::string_view, 12> kAnswerEnds = {
    "TheUser(s)aregrantedpermission", "上記の利用の許可には", "3.Specialnote", "3.特記事項",
    "(1)", "(2)", "(3)", "(4)", "(5)", "(6)", "(7)", "(8)"};

// Summary groups: the items answered under section heading n (n = 1..8).
const std::array<std::vector<std::string>, 8> kGroups = {{
    {"A", "B"}, {"C", "D", "E"}, {"F", "G", "H"}, {"I", "J", "K", "L"},
    {"M", "N"}, {"O", "P", "Q", "R"}, {"S", "T", "U"}, {"V", "W"},
}};

// Counted in characters, not bytes, and applied only to groups that could not be read, whose raw
// text is repeated in each item of the group.
constexpr std::size_t kMaxGroupRawChars = 2000;

// The version and label patterns run on compact text. The hashtag pattern runs on the original
// wording of clause 6, where white space still ends a tag.
struct Patterns {
  RE2 ja_version;
  RE2 en_version;
  RE2 item_label;
  RE2 hashtag;

  Patterns()
      : ja_version("VN3ライセンスVer\\.([0-9][0-9A-Za-z._-]*)に準拠したVN3ライセンス利用規約ジェネレータVer\\.([0-9][0-9A-Za-z._-]*)"),
        en_version("(?i)VN3licensegeneratorversion([0-9][0-9A-Za-z._-]*)basedontheVN3licenseversion([0-9][0-9A-Za-z._-]*)"),
        item_label("([A-X])\\."),
        hashtag("#[\\p{L}\\p{M}\\p{N}_]+") {
    check(ja_version, "version regex");
    check(en_version, "version regex");
    check(item_label, "item regex");
    check(hashtag, "hashtag regex");
  }

  // The patterns are constants, so one that does not compile is a programming error: the process
  // stops with RE2's message instead of running on without matches.
  static void check(const RE2& re, const char* name) {
    if (!re.ok()) {
      std::fprintf(stderr, "%s: %s\n", name, re.error().c_str());
      std::abort();
    }
  }
};

// Prepared once; RE2 objects are safe to share between threads.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Compared field by field: identical repeats count as one line, while a difference in version or
// language makes the document ambiguous.
struct VersionLine {
  std::string generator_version;
  std::string language;
  std::string vn3_version;
  bool operator==(const VersionLine&) const = default;
};

// The version pattern admits full stops and so also takes the one ending the sentence: "1.10."
// becomes "1.10".
std::string strip_full_stops(re2::StringPiece piece) {
  std::string_view s(piece.data(), piece.size());
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

std::vector<VersionLine> find_version_lines(std::string_view compact) {
  std::vector<VersionLine> lines;
  re2::StringPiece first, second;
  re2::StringPiece rest(compact.data(), compact.size());
  while (RE2::FindAndConsume(&rest, patterns().ja_version, &first, &second)) {
    // The Japanese line names the licence version first and the generator second, the English line
    // the other way round, hence the swapped captures.
    lines.push_back({strip_full_stops(second), "ja", strip_full_stops(first)});
  }
  // The first loop has consumed part of the input, so the English search starts again from the
  // beginning.
  rest = re2::StringPiece(compact.data(), compact.size());
  while (RE2::FindAndConsume(&rest, patterns().en_version, &first, &second)) {
    lines.push_back({strip_full_stops(first), "en", strip_full_stops(second)});
  }
  return lines;
}

std::size_t find_from(std::string_view hay, std::string_view needle, std::size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  return hay.find(needle, from);
}

struct ItemLabel {
  std::string letter;
  std::size_t start = 0;
  std::size_t end = 0;
};

// Returns labels in text order, with positions counted from the start of the whole compact text,
// hence the added s. Repeated letters are kept, because the caller reports them as duplicates.
std::vector<ItemLabel> find_item_labels(std::string_view compact, std::size_t s, std::size_t e) {
  std::vector<ItemLabel> labels;
  if (s >= e) return labels;
  std::string_view region = compact.substr(s, e - s);
  re2::StringPiece input(region.data(), region.size());
  re2::StringPiece groups[2];
  // The label pattern never matches empty, so each match moves `pos` on.
  std::size_t pos = 0;
  while (pos < region.size() &&
         patterns().item_label.Match(input, pos, region.size(), RE2::UNANCHORED, groups, 2)) {
    std::size_t start = static_cast<std::size_t>(groups[0].data() - region.data());
    std::size_t end = start + groups[0].size();
    labels.push_back({std::string(groups[1].data(), groups[1].size()), s + start, s + end});
    pos = end;
    // The note under X is free text; an "A." inside it would otherwise make item A a duplicate.
    if (groups[1] == re2::StringPiece("X")) break;  // everything after the first X label is ignored
  }
  return labels;
}

// For a readable group raw_text is this one answer; for an unreadable one it is the shared span of
// the group.
struct SummaryAnswer {
  std::string value;
  std::optional<std::string> condition;
  std::string raw_text;
};

using SummaryMap = std::map<std::string, SummaryAnswer>;

// Answers belong to letters only by their position, so a group is read whole or marked unknown
// whole.
void fill_group_unknown(SummaryMap& map, const std::vector<std::string>& letters, const std::string& raw) {
  for (const auto& l : letters) map[l] = SummaryAnswer{"unknown", std::nullopt, raw};
}

// Reads the summary table in compact positions [0, p).
SummaryMap read_summary(const Vn3CompactText& c, std::size_t p, const Vocabulary& vocab,
                        const std::string& lang) {
  // An empty map means that none of the eight group headings was found. Otherwise each letter A to
  // W gets an entry; X is left to read_special_note.
  SummaryMap map;
  std::string_view region = std::string_view(c.text).substr(0, p);
  const auto& headings = *vn3_section_headings(vocab, lang);
  bool any = false;
  for (std::size_t g = 0; g < 8; ++g) {
    if (region.find(headings[g]) != std::string_view::npos) any = true;
  }
  if (!any) return map;

  for (std::size_t g = 0; g < 8; ++g) {
    const auto& letters = kGroups[g];
    std::size_t gpos = region.find(headings[g]);
    if (gpos == std::string_view::npos) {
      fill_group_unknown(map, letters, "");
      continue;
    }
    std::size_t block_end = p;
    // The block ends at the nearest later heading, the ninth (index 8) included. If heading 3 is
    // missing, group 2 still ends at heading 4; without a later heading the block runs to p.
    for (std::size_t later = g + 1; later < 9; ++later) {
      std::size_t at = region.find(headings[later], gpos);
      if (at != std::string_view::npos && at < block_end) block_end = at;
    }

    std::size_t cursor = gpos;
    bool labels_found = true;
    // The table lists the labels of a group first and its answers after them, so the cursor must
    // pass the last label before reading starts.
    for (const auto& l : letters) {
      std::string needle = l + std::string(*vn3_summary_label(vocab, lang, l));
      // Cutting at block_end keeps a label of a later group from being taken for this one.
      std::size_t at = region.substr(0, block_end).find(needle, cursor);
      if (at == std::string_view::npos) {
        labels_found = false;
        break;
      }
      cursor = at + needle.size();
    }
    if (!labels_found) {
      // With incomplete labels the raw text starts at the group heading; further down, with
      // complete labels, it starts at the first answer.
      fill_group_unknown(map, letters, std::string(first_chars(input_span(c, gpos, block_end), kMaxGroupRawChars)));
      continue;
    }

    std::size_t reading = cursor;
    std::vector<SummaryAnswer> answers;
    for (std::size_t i = 0; i < letters.size(); ++i) {
      // Compact answers stand end to end without separators. In
      // "Permitted(ContentRatingisrequired)Permitted" the short choice would leave a rest that
      // begins no answer, so the longest one is taken.
      const Choice* choice = longest_vn3_choice_prefix(vocab, region.substr(reading, block_end - reading));
      if (choice == nullptr) break;
      answers.push_back({choice->value, choice->condition, input_span(c, reading, reading + choice->text.size())});
      // The match ignores only ASCII case, which leaves byte lengths equal, so the length of the
      // choice is also the length matched.
      reading += choice->text.size();
    }
    // Reading must stop exactly at the block's end; a trailing remark makes the whole group
    // unknown.
    if (answers.size() == letters.size() && reading == block_end) {
      for (std::size_t i = 0; i < letters.size(); ++i) map[letters[i]] = std::move(answers[i]);
    } else {
      fill_group_unknown(map, letters, std::string(first_chars(input_span(c, cursor, block_end), kMaxGroupRawChars)));
    }
  }
  return map;
}

void warn(Vn3Document& d, std::string_view code, std::string_view item) {
  d.warnings.push_back(TermWarning{std::string(code), std::string(item)});
}

// Holds references to locals of parse_vn3_terms and must not outlive that call.
struct ItemContext {
  const Vn3CompactText& c;
  const Vocabulary& vocab;
  const std::string& lang;
  const LanguageTexts& texts;
  // Start of the detailed section in the compact text; the summary lies before it.
  std::size_t p;
  const SummaryMap& summary;
};

// Expects item.value to be "unknown" on entry, and it stays so when the heading or the wording is
// not recognised.
void read_lettered_item(const ItemContext& ctx, Vn3Document& d, Vn3DocumentItem& item, std::size_t from,
                        std::size_t to) {
  std::string_view compact = ctx.c.text;
  std::string_view item_text = compact.substr(from, to - from);
  std::string_view heading = *vn3_item_heading(ctx.vocab, ctx.lang, item.item);
  if (!support::starts_with_ignore_ascii_case(item_text, heading)) {
    // Returns before the summary is consulted, so summary_raw_text stays absent.
    item.raw_text = input_span(ctx.c, from, to);
    warn(d, "unknown_heading", item.item);
    return;
  }
  std::size_t answer_start = from + heading.size();
  std::size_t answer_end = to;
  // Group titles such as "(2) Upload to internet services" stand between two items without a
  // letter label and would otherwise count as part of the answer before them.
  for (auto marker : kAnswerEnds) {
    std::size_t at = find_from(compact.substr(0, to), marker, answer_start);
    if (at != std::string_view::npos && at < answer_end) answer_end = at;
  }
  item.raw_text = input_span(ctx.c, answer_start, answer_end);
  if (const Choice* choice = find_vn3_choice(ctx.vocab, compact.substr(answer_start, answer_end - answer_start))) {
    item.value = choice->value;
    item.condition = choice->condition;
  } else {
    warn(d, "unknown_wording", item.item);
  }
  auto s = ctx.summary.find(item.item);
  // Happens only when the summary as a whole was not recognised; the detailed answer then stands
  // unchecked.
  if (s == ctx.summary.end()) return;
  item.summary_raw_text = s->second.raw_text;
  // Tested before the comparison, so that an unreadable summary is not reported as a conflict.
  if (s->second.value == "unknown") {
    item.value = "unknown";
    item.condition.reset();
    warn(d, "summary_unknown_wording", item.item);
  } else if (s->second.value != item.value || s->second.condition != item.condition) {
    // An unrecognised detailed wording with a readable summary also gets here, so an item can
    // carry both "unknown_wording" and "summary_conflict".
    item.value = "unknown";
    item.condition.reset();
    warn(d, "summary_conflict", item.item);
  }
}

// Leaves item.value at "unknown", since a note is no choice; the wording goes to raw_text and,
// unless it says there is none, to special_note.
void read_special_note(const ItemContext& ctx, Vn3Document& d, Vn3DocumentItem& item, std::size_t from,
                       std::size_t to) {
  std::string_view compact = ctx.c.text;
  std::string_view heading = ctx.texts.special_heading;
  // Unlike the headings of the other items, this one must match in letter case too.
  if (!compact.substr(from, to - from).starts_with(heading)) {
    item.raw_text = input_span(ctx.c, from, to);
    warn(d, "unknown_heading", "X");
    return;
  }
  std::size_t note_start = from + heading.size();
  std::string_view detailed_compact = compact.substr(note_start, to - note_start);
  item.raw_text = input_span(ctx.c, note_start, to);
  if (!is_none_text(detailed_compact)) d.special_note = item.raw_text;

  const auto& sections = *vn3_section_headings(ctx.vocab, ctx.lang);
  std::string row = sections[8] + "X" + std::string(heading);
  std::string_view region = compact.substr(0, ctx.p);
  std::size_t at = region.find(row);
  if (at == std::string_view::npos) return;
  std::size_t summary_start = at + row.size();
  std::size_t summary_end = ctx.p;
  for (auto end_text : ctx.texts.summary_note_ends) {
    std::size_t e = region.find(end_text, summary_start);
    if (e != std::string_view::npos && e < summary_end) summary_end = e;
  }
  std::string summary_text = input_span(ctx.c, summary_start, summary_end);
  item.summary_raw_text = summary_text;
  // Compared in compact form, so different line breaks in table and section are no conflict.
  if (!support::equals_ignore_ascii_case(compact_vn3_text(summary_text), detailed_compact)) {
    warn(d, "summary_conflict", "X");
    // The detailed note has precedence; the summary's note only fills in when the detailed one
    // says none.
    if (!d.special_note && !is_none_text(summary_text)) d.special_note = summary_text;
  }
}

}  // namespace

std::optional<std::string> clause_text(const Vn3CompactText& c, std::size_t from, std::string_view open,
                                       std::string_view close) {
  std::string_view compact = c.text;
  std::size_t o = find_from(compact, open, from);
  if (o == std::string_view::npos) return std::nullopt;
  std::size_t body = o + open.size();
  std::size_t e = find_from(compact, close, body);
  if (e == std::string_view::npos) return std::nullopt;
  std::string span = input_span(c, body, e);
  if (span.empty()) return std::nullopt;
  return span;
}

const Choice* longest_vn3_choice_prefix(const Vocabulary& v, std::string_view compact) {
  const Choice* best = nullptr;
  for (const auto& choice : v.values) {
    if (support::starts_with_ignore_ascii_case(compact, choice.text) && (best == nullptr || choice.text.size() >= best->text.size())) {
      // Points into the vocabulary, so the result is valid only while v and its values stay
      // unchanged.
      best = &choice;
    }
  }
  return best;
}

Vn3Document parse_vn3_terms(std::string_view text, std::string_view sha256) {
  // The early exits below rewrite the code of this one warning instead of adding another, which
  // keeps it the only one.
  Vn3Document d = new_unparsed_vn3_document("unrecognized", sha256, VN3_PARSER_VERSION, "unrecognized_version");
  if (text.size() > VN3_TEXT_LIMIT) {
    d.status = "unsupported";
    d.warnings.front().code = "text_limit";
    return d;
  }
  const Vocabulary& vocab = vn3_vocabulary();
  Vn3CompactText c = Vn3CompactText::build(text);
  std::string_view compact = c.text;

  std::vector<VersionLine> lines = find_version_lines(compact);
  if (lines.empty()) return d;
  for (const auto& line : lines) {
    if (!(line == lines.front())) {
      d.warnings.front().code = "ambiguous_version";
      return d;
    }
  }
  const VersionLine& line = lines.front();
  // Set before the support check, so an unlisted pair still shows which versions were found.
  d.generator_version = line.generator_version;
  d.vn3_version = line.vn3_version;
  d.language = line.language;
  if (!is_supported_vn3_version(vocab, line.generator_version, line.vn3_version)) return d;

  const LanguageTexts& texts = line.language == "ja" ? kJapanese : kEnglish;
  // The last occurrence counts; the same wording further up stays in the summary part.
  std::size_t p = compact.rfind(texts.detailed_heading);
  if (p == std::string_view::npos) {
    d.warnings.front().code = "missing_detailed_section";
    return d;
  }
  d.status = "parsed";
  // From here on the list collects only warnings about a document that is read.
  d.warnings.clear();

  d.content_title = clause_text(c, p, texts.clause1, texts.clause2);
  d.licensor = clause_text(c, p, texts.clause4, texts.clause5);
  d.credit_notation = clause_text(c, p, texts.clause5, texts.clause6);
  // Kept in compact form, unlike the other clauses, so a version broken over two lines is joined.
  if (auto v = clause_text(c, p, texts.clause8, texts.closing_start)) {
    // Kept absent rather than empty, like every other clause.
    if (std::string compact_version = compact_vn3_text(*v); !compact_version.empty()) {
      d.agreement_version = std::move(compact_version);
    }
  }

  if (auto tags = clause_text(c, p, texts.clause6, texts.clause7)) {
    re2::StringPiece input(tags->data(), tags->size());
    re2::StringPiece tag;
    std::size_t pos = 0;
    // Tags are kept in text order, repeats included.
    while (pos < tags->size() && patterns().hashtag.Match(input, pos, tags->size(), RE2::UNANCHORED, &tag, 1)) {
      d.hashtags.emplace_back(tag.data(), tag.size());
      pos = static_cast<std::size_t>(tag.data() - tags->data()) + tag.size();
    }
    if (d.hashtags.empty() && !is_none_text(*tags)) d.warnings.push_back(TermWarning{"unrecognized_hashtags", std::nullopt});
  }

  // Items are sought between the headings of clauses 2 and 4. Without clause 4 the region runs to
  // the end of the text, without clause 2 it starts at p.
  std::size_t e = find_from(compact, texts.clause4, p);
  if (e == std::string_view::npos) e = compact.size();
  std::size_t s = p;
  std::size_t h2 = find_from(compact, texts.clause2, p);
  if (h2 != std::string_view::npos && h2 + texts.clause2.size() <= e) s = h2 + texts.clause2.size();
  std::vector<ItemLabel> labels = find_item_labels(compact, s, e);

  SummaryMap summary = read_summary(c, p, vocab, line.language);
  ItemContext ctx{c, vocab, line.language, texts, p, summary};

  // Adds one item per letter whatever was found, so an item can be reached by its distance from
  // 'A'.
  for (char letter = 'A'; letter <= 'X'; ++letter) {
    Vn3DocumentItem item;
    item.item = std::string(1, letter);
    item.term_key = std::string(*vn3_term_key(vocab, item.item));
    item.value = "unknown";
    std::size_t count = 0;
    std::size_t index = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (labels[i].letter == item.item) {
        ++count;
        index = i;
      }
    }
    if (count == 0) {
      warn(d, "missing_item", item.item);
    } else if (count > 1) {
      // Neither occurrence is read: the value stays "unknown", the raw text empty, and the summary
      // is not compared.
      warn(d, "duplicate_item", item.item);
    } else {
      std::size_t from = labels[index].end;
      // An item runs to the next label, whatever its letter. X ends the label search and therefore
      // runs to e.
      std::size_t to = index + 1 < labels.size() ? labels[index + 1].start : e;
      if (letter == 'X') {
        read_special_note(ctx, d, item, from, to);
      } else {
        read_lettered_item(ctx, d, item, from, to);
      }
    }
    d.items.push_back(std::move(item));
  }
  if (summary.empty()) d.warnings.push_back(TermWarning{"summary_unrecognized", std::nullopt});
  return d;
}

}  // namespace qor::acquisition
