#include "acquisition/terms/vn3_tables.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "embedded/terms_presets_json.h"
#include "embedded/vn3_vocabulary_json.h"
#include "support/text.h"

namespace qor::acquisition {
namespace {

// Minimal reading of the two fixed tables on the JSON value type. The record
// codec is not available to this module yet; these rules match the ones it
// applies (members by key, undeclared keys skipped, the reader's messages).
using Json = nlohmann::ordered_json;

struct ReadError {
  std::string message;
};

template <typename T>
using Read = std::expected<T, ReadError>;

std::string found_type(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (j.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string: return "string \"" + j.get<std::string>() + "\"";
    case Json::value_t::number_unsigned: return "integer `" + j.dump() + "`";
    case Json::value_t::number_integer: return "integer `" + j.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + j.dump() + "`";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

ReadError type_error(const Json& j, std::string_view expected) {
  return ReadError{"invalid type: " + found_type(j) + ", expected " + std::string(expected)};
}

Read<std::string> read_text(const Json& j) {
  if (!j.is_string()) return std::unexpected(type_error(j, "a string"));
  return j.get<std::string>();
}

Read<std::optional<std::string>> read_optional_text(const Json& j) {
  if (j.is_null()) return std::optional<std::string>();
  auto t = read_text(j);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

Read<bool> read_bool(const Json& j) {
  if (!j.is_boolean()) return std::unexpected(type_error(j, "a boolean"));
  return j.get<bool>();
}

template <typename F>
auto read_list(const Json& j, F element) -> Read<std::vector<typename decltype(element(j))::value_type>> {
  using T = typename decltype(element(j))::value_type;
  if (!j.is_array()) return std::unexpected(type_error(j, "a sequence"));
  std::vector<T> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    auto v = element(e);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

template <typename F>
auto read_map(const Json& j, F element)
    -> Read<std::map<std::string, typename decltype(element(j))::value_type>> {
  using T = typename decltype(element(j))::value_type;
  if (!j.is_object()) return std::unexpected(type_error(j, "a map"));
  std::map<std::string, T> out;
  for (const auto& [k, e] : j.items()) {
    auto v = element(e);
    if (!v) return std::unexpected(v.error());
    out.emplace(k, std::move(*v));
  }
  return out;
}

Read<std::vector<std::string>> read_texts(const Json& j) { return read_list(j, read_text); }

Read<std::pair<std::string, std::string>> read_pair(const Json& j) {
  if (!j.is_array()) return std::unexpected(type_error(j, "a tuple of size 2"));
  if (j.size() != 2) {
    return std::unexpected(ReadError{"invalid length " + std::to_string(j.size()) +
                                     ", expected a tuple of size 2"});
  }
  auto a = read_text(j[0]);
  if (!a) return std::unexpected(a.error());
  auto b = read_text(j[1]);
  if (!b) return std::unexpected(b.error());
  return std::pair{std::move(*a), std::move(*b)};
}

// Looks up a member of a record object; a missing required member is an error.
Read<const Json*> member(const Json& obj, std::string_view key, bool required) {
  auto it = obj.find(std::string(key));
  if (it == obj.end()) {
    if (required) return std::unexpected(ReadError{"missing field `" + std::string(key) + "`"});
    return nullptr;
  }
  return &*it;
}

Read<const Json*> record(const Json& j, std::string_view name) {
  if (!j.is_object()) return std::unexpected(type_error(j, "struct " + std::string(name)));
  return &j;
}

#define QOR_TRY(var, expr)                                  \
  auto var##_r = (expr);                                    \
  if (!var##_r) return std::unexpected(var##_r.error());    \
  auto& var = *var##_r

Read<Choice> read_choice(const Json& j) {
  QOR_TRY(obj, record(j, "Choice"));
  QOR_TRY(text_j, member(*obj, "text", true));
  QOR_TRY(value_j, member(*obj, "value", true));
  QOR_TRY(cond_j, member(*obj, "condition", false));
  Choice c;
  QOR_TRY(text, read_text(*text_j));
  QOR_TRY(value, read_text(*value_j));
  c.text = std::move(text);
  c.value = std::move(value);
  if (cond_j != nullptr) {
    QOR_TRY(cond, read_optional_text(*cond_j));
    c.condition = std::move(cond);
  }
  return c;
}

Read<Preset> read_preset(const Json& j) {
  QOR_TRY(obj, record(j, "Preset"));
  QOR_TRY(id_j, member(*obj, "id", true));
  QOR_TRY(items_j, member(*obj, "items", true));
  QOR_TRY(advisory_j, member(*obj, "advisoryItems", false));
  QOR_TRY(commercial_j, member(*obj, "commercial", true));
  QOR_TRY(explicit_j, member(*obj, "explicitCommercial", true));
  Preset p;
  QOR_TRY(id, read_text(*id_j));
  QOR_TRY(items, read_texts(*items_j));
  QOR_TRY(commercial, read_bool(*commercial_j));
  QOR_TRY(explicit_commercial, read_texts(*explicit_j));
  p.id = std::move(id);
  p.items = std::move(items);
  p.commercial = commercial;
  p.explicit_commercial = std::move(explicit_commercial);
  if (advisory_j != nullptr) {
    QOR_TRY(advisory, read_texts(*advisory_j));
    p.advisory_items = std::move(advisory);
  }
  return p;
}

// Parses the text, refusing a key repeated within one object (the value type
// would silently keep one of them).
Read<Json> parse_json(std::string_view text) {
  std::vector<std::set<std::string>> seen;
  std::optional<std::string> duplicate;
  Json::parser_callback_t cb = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      seen.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      if (!seen.empty()) seen.pop_back();
    } else if (event == Json::parse_event_t::key && !seen.empty()) {
      auto k = parsed.get<std::string>();
      if (!seen.back().insert(k).second && !duplicate) duplicate = k;
    }
    return true;
  };
  try {
    Json j = Json::parse(text.begin(), text.end(), cb);
    if (duplicate) return std::unexpected(ReadError{"duplicate field `" + *duplicate + "`"});
    return j;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(ReadError{e.what()});
  }
}

[[noreturn]] void stop(std::string_view what, const std::string& description) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), description.c_str());
  std::abort();
}

}  // namespace

std::expected<Vocabulary, std::string> read_vocabulary(std::string_view json_text) {
  auto read = [&]() -> Read<Vocabulary> {
    QOR_TRY(root, parse_json(json_text));
    QOR_TRY(obj, record(root, "Vocabulary"));
    QOR_TRY(versions_j, member(*obj, "versions", true));
    QOR_TRY(keys_j, member(*obj, "keys", true));
    QOR_TRY(headings_j, member(*obj, "headings", true));
    QOR_TRY(groups_j, member(*obj, "groups", true));
    QOR_TRY(labels_j, member(*obj, "summaryLabels", true));
    QOR_TRY(values_j, member(*obj, "values", true));
    Vocabulary v;
    QOR_TRY(versions, read_list(*versions_j, read_pair));
    QOR_TRY(keys, read_map(*keys_j, read_text));
    QOR_TRY(headings, read_map(*headings_j, [](const Json& e) { return read_map(e, read_text); }));
    QOR_TRY(groups, read_map(*groups_j, read_texts));
    QOR_TRY(labels, read_map(*labels_j, read_texts));
    QOR_TRY(values, read_list(*values_j, read_choice));
    v.versions = std::move(versions);
    v.keys = std::move(keys);
    v.headings = std::move(headings);
    v.groups = std::move(groups);
    v.summary_labels = std::move(labels);
    v.values = std::move(values);
    return v;
  };
  auto v = read();
  if (!v) return std::unexpected(v.error().message);
  return std::move(*v);
}

std::expected<Presets, std::string> read_presets(std::string_view json_text) {
  auto read = [&]() -> Read<Presets> {
    QOR_TRY(root, parse_json(json_text));
    QOR_TRY(obj, record(root, "Presets"));
    QOR_TRY(presets_j, member(*obj, "presets", true));
    QOR_TRY(presets, read_list(*presets_j, read_preset));
    return Presets{std::move(presets)};
  };
  auto p = read();
  if (!p) return std::unexpected(p.error().message);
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
  for (const auto& [g, l] : v.versions) {
    if (g == generator_version && l == vn3_version) return true;
  }
  return false;
}

std::optional<std::string_view> vn3_term_key(const Vocabulary& v, std::string_view letter) {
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
  if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'W') return std::nullopt;
  auto it = v.summary_labels.find(std::string(language));
  if (it == v.summary_labels.end()) return std::nullopt;
  auto pos = static_cast<std::size_t>(letter[0] - 'A');
  if (pos >= it->second.size()) return std::nullopt;
  return std::string_view(it->second[pos]);
}

const Choice* find_vn3_choice(const Vocabulary& v, std::string_view compact_answer) {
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
