/*
 * Decodes two embedded JSON texts into structs and answers lookups on them. The Record
 * specialisations bind JSON keys to struct members, and the codec uses them when read_vocabulary
 * and read_presets decode a text. vn3_vocabulary and terms_presets run those readers once and keep
 * the results in function-local statics. Lookups that return text or records hand out views and
 * pointers into a table, so a result lives only as long as that table; list_terms_preset_ids
 * returns its own copies.
 */
#include "acquisition/terms/vn3_tables.h"

#include <cstdio>
#include <cstdlib>

#include "embedded/terms_presets_json.h"
#include "embedded/vn3_vocabulary_json.h"
#include "support/codec/codec.h"
#include "support/text.h"

// The tables' records; keys they do not declare ("parserVersion", "version")
// are skipped.
template <>
struct qor::codec::Record<qor::acquisition::Choice> {
  using T = qor::acquisition::Choice;
  static constexpr std::string_view name = "Choice";
  static const Members<T>& members() {
    // A choice without "condition" decodes with an empty optional, while one without "text" or
    // "value" fails the whole read.
    static const auto m = qor::codec::members<T>(required("text", &T::text), required("value", &T::value),
                                                 optional("condition", &T::condition));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::acquisition::Vocabulary> {
  using T = qor::acquisition::Vocabulary;
  static constexpr std::string_view name = "Vocabulary";
  static const Members<T>& members() {
    static const auto m = qor::codec::members<T>(
        required("versions", &T::versions), required("keys", &T::keys), required("headings", &T::headings),
        required("groups", &T::groups), required("summaryLabels", &T::summary_labels),
        required("values", &T::values));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::acquisition::Preset> {
  using T = qor::acquisition::Preset;
  static constexpr std::string_view name = "Preset";
  static const Members<T>& members() {
    // Only "advisoryItems" may be absent, and it then stays an empty vector; the other four keys
    // must be present, even if their value is an empty list.
    static const auto m = qor::codec::members<T>(
        required("id", &T::id), required("items", &T::items), defaulted("advisoryItems", &T::advisory_items),
        required("commercial", &T::commercial), required("explicitCommercial", &T::explicit_commercial));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::acquisition::Presets> {
  using T = qor::acquisition::Presets;
  static constexpr std::string_view name = "Presets";
  static const Members<T>& members() {
    static const auto m = qor::codec::members<T>(required("presets", &T::presets));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

namespace qor::acquisition {
namespace {

// The precision argument bounds the print because a string_view need not end in a null byte. Being
// noreturn, it lets the callers use their result straight after the failure check.
[[noreturn]] void stop(std::string_view what, const std::string& description) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), description.c_str());
  std::abort();
}

}  // namespace

std::expected<Vocabulary, std::string> read_vocabulary(std::string_view json_text) {
  auto v = codec::decode_text<Vocabulary>(json_text);
  if (!v) return std::unexpected(std::move(v.error().message));
  return std::move(*v);
}

std::expected<Presets, std::string> read_presets(std::string_view json_text) {
  auto p = codec::decode_text<Presets>(json_text);
  if (!p) return std::unexpected(std::move(p.error().message));
  return std::move(*p);
}

const Vocabulary& vn3_vocabulary() {
  // A function-local static gives the one-reader, others-wait first use.
  static const Vocabulary v = [] {
    auto r = read_vocabulary(embedded::vn3_vocabulary_json());
    if (!r) stop("versioned VN3 vocabulary", r.error());
    return std::move(*r);
  }();
  return v;
}

const std::vector<Preset>& terms_presets() {
  static const std::vector<Preset> p = [] {
    auto r = read_presets(embedded::terms_presets_json());
    if (!r) stop("versioned presets", r.error());
    return std::move(r->presets);
  }();
  return p;
}

bool is_supported_vn3_version(const Vocabulary& v, std::string_view generator_version,
                              std::string_view vn3_version) {
  // Both halves must match within one row. With the rows (1.10, 1.10) and (1.11, 1.10), the pair
  // (1.10, 1.11) is refused although each string occurs in the table.
  for (const auto& [g, l] : v.versions) {
    if (g == generator_version && l == vn3_version) return true;
  }
  return false;
}

std::optional<std::string_view> vn3_term_key(const Vocabulary& v, std::string_view letter) {
  // The map's default ordering compares std::string only, so the view is copied into a string for
  // the search. The returned view points into `v`, which must outlive it and stay unchanged.
  auto it = v.keys.find(std::string(letter));
  if (it == v.keys.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<std::string_view> vn3_item_heading(const Vocabulary& v, std::string_view language,
                                                 std::string_view letter) {
  auto lang = v.headings.find(std::string(language));
  if (lang == v.headings.end()) return std::nullopt;
  auto it = lang->second.find(std::string(letter));
  if (it == lang->second.end()) return std::nullopt;
  return std::string_view(it->second);
}

const std::vector<std::string>* vn3_section_headings(const Vocabulary& v, std::string_view language) {
  auto it = v.groups.find(std::string(language));
  return it == v.groups.end() ? nullptr : &it->second;
}

std::optional<std::string_view> vn3_summary_label(const Vocabulary& v, std::string_view language,
                                                  std::string_view letter) {
  // The labels are a plain list, so the letter is turned into an index: A gives 0, C gives 2, W
  // gives 22. The length test comes first, so an empty letter is never indexed; lower-case letters
  // are refused.
  if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'W') return std::nullopt;
  auto it = v.summary_labels.find(std::string(language));
  if (it == v.summary_labels.end()) return std::nullopt;
  auto pos = static_cast<std::size_t>(letter[0] - 'A');
  // A language with a shorter list gives nothing for the letters past its end: with three labels,
  // D gives index 3 and is refused.
  if (pos >= it->second.size()) return std::nullopt;
  return std::string_view(it->second[pos]);
}

const Choice* find_vn3_choice(const Vocabulary& v, std::string_view compact_answer) {
  // `compact_answer` is not compacted here, so the caller has to do that first; an answer that
  // still holds spaces would miss its entry.
  for (const auto& c : v.values) {
    if (support::equals_ignore_ascii_case(c.text, compact_answer)) return &c;
  }
  return nullptr;
}

const Choice* find_vn3_choice(std::string_view compact_answer) {
  return find_vn3_choice(vn3_vocabulary(), compact_answer);
}

const Preset* find_terms_preset(std::string_view id) {
  for (const auto& p : terms_presets()) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

std::vector<std::string> list_terms_preset_ids() {
  std::vector<std::string> ids;
  for (const auto& p : terms_presets()) ids.push_back(p.id);
  return ids;
}

}  // namespace qor::acquisition
