#pragma once
// The two built-in licence-terms tables: the VN3 vocabulary (the wording the
// terms parser recognises, in Japanese and English) and the planned-use
// presets the use check tests against. Both are JSON texts embedded in the
// program, read once on first use and then shared read-only.

#include <array>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::acquisition {

// One recognised answer text. `text` is in compact form (NFKC, no white space).
struct Choice {
  std::string text;
  std::string value;                     // "permitted", "prohibited", "contact_licensor"
  std::optional<std::string> condition;  // one of the nine condition words, or none
};

struct Vocabulary {
  std::vector<std::array<std::string, 2>> versions;  // (generator, licence)
  std::map<std::string, std::string> keys;                    // letter -> term key, A..X
  std::map<std::string, std::map<std::string, std::string>> headings;  // lang -> letter -> heading, A..W
  std::map<std::string, std::vector<std::string>> groups;              // lang -> nine section headings
  std::map<std::string, std::vector<std::string>> summary_labels;      // lang -> labels of A..W
  std::vector<Choice> values;                                          // table order
};

struct Preset {
  std::string id;
  std::vector<std::string> items;
  std::vector<std::string> advisory_items;  // empty when the text leaves the key out
  bool commercial = false;
  std::vector<std::string> explicit_commercial;
};

struct Presets {
  std::vector<Preset> presets;
};

// Reads a vocabulary text. Undeclared keys (such as "parserVersion") are
// skipped; a missing required key, a key given twice or a value of the wrong
// type gives the reader's description of the fault.
std::expected<Vocabulary, std::string> read_vocabulary(std::string_view json_text);
// Reads a presets text by the same rules.
std::expected<Presets, std::string> read_presets(std::string_view json_text);

// The shared vocabulary, read from the embedded text on the first call (one
// reader; concurrent first callers wait). The reference stays valid until the
// process ends. The embedded text is fixed, so an unreadable one is a build
// defect: the process stops with "versioned VN3 vocabulary: <description>".
const Vocabulary& vn3_vocabulary();
// The shared presets in table order; same lifetime and failure rule, with
// "versioned presets: <description>".
const std::vector<Preset>& terms_presets();

// True when the vocabulary lists the pair (generator, licence) byte for byte.
bool is_supported_vn3_version(const Vocabulary& v, std::string_view generator_version,
                              std::string_view vn3_version);
// Term key of a letter A..X; nothing for any other letter.
std::optional<std::string_view> vn3_term_key(const Vocabulary& v, std::string_view letter);
// Item heading of a language and letter A..W; nothing otherwise.
std::optional<std::string_view> vn3_item_heading(const Vocabulary& v, std::string_view language,
                                                 std::string_view letter);
// The nine section headings of a language (entry n-1 is section n); nothing
// for an unknown language.
const std::vector<std::string>* vn3_section_headings(const Vocabulary& v, std::string_view language);
// Summary label of a language and letter A..W; nothing otherwise.
std::optional<std::string_view> vn3_summary_label(const Vocabulary& v, std::string_view language,
                                                  std::string_view letter);
// The first choice whose text equals `compact_answer`, ASCII letters compared
// regardless of case and every other byte as it stands; nullptr when none.
const Choice* find_vn3_choice(const Vocabulary& v, std::string_view compact_answer);
const Choice* find_vn3_choice(std::string_view compact_answer);

// The first preset whose id equals `id` byte for byte; nullptr when none.
const Preset* find_terms_preset(std::string_view id);
// The ids of the built-in presets, in table order.
std::vector<std::string> list_terms_preset_ids();

}  // namespace qor::acquisition
