#pragma once
// The parse result of one VN3 licence-terms document, as the BDL store keeps
// it (documents keyed by source id, SHA-256 and parser version) and as the
// terms routes carry it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/codec/codec.h"

namespace qor::acquisition {

inline constexpr std::string_view VN3_PARSER_VERSION = "vn3-parser/1";
// Texts longer than this are refused before any work.
inline constexpr std::size_t VN3_TEXT_LIMIT = 2'097'152;

struct TermWarning {
  std::string code;
  std::optional<std::string> item;  // letter "A".."X" when the warning is about one item

  bool operator==(const TermWarning&) const = default;
};

struct Vn3DocumentItem {
  std::string item;                             // "A".."X"
  std::string term_key;                         // e.g. "vn3.A.personal_use"
  std::string value;                            // "permitted", "prohibited", "contact_licensor", "unknown"
  std::optional<std::string> condition;         // absent when value is "unknown" or the answer has none
  std::string raw_text;                         // wording of the detailed answer; may be empty
  std::optional<std::string> summary_raw_text;  // wording of the summary answer, when there is one

  bool operator==(const Vn3DocumentItem&) const = default;
};

struct Vn3Document {
  std::string sha256;
  std::string parser_version;
  std::string status;  // "parsed", "unrecognized", "unsupported"
  std::optional<std::string> generator_version;
  std::optional<std::string> vn3_version;
  std::optional<std::string> language;  // "ja" or "en"
  std::optional<std::string> content_title;
  std::optional<std::string> licensor;
  std::optional<std::string> credit_notation;
  std::vector<std::string> hashtags;
  std::optional<std::string> agreement_version;
  std::optional<std::string> special_note;
  std::vector<TermWarning> warnings;
  std::vector<Vn3DocumentItem> items;

  bool operator==(const Vn3Document&) const = default;
};

// The wire names of the same records.
using TermItem = Vn3DocumentItem;
using TermsDocument = Vn3Document;

// A document that was not parsed: the three texts as given, the one warning
// `warning_code` without item, nothing else. The BDL store owns this
// constructor in the end; it lives here until the store is built.
Vn3Document new_unparsed_vn3_document(std::string_view status, std::string_view sha256,
                                      std::string_view parser_version, std::string_view warning_code);

}  // namespace qor::acquisition

// JSON forms (the wire and the store's warnings column): every key always
// written, an absent value as null.
template <>
struct qor::codec::Record<qor::acquisition::TermWarning> {
  using T = qor::acquisition::TermWarning;
  static constexpr std::string_view name = "TermWarning";
  static const Members<T>& members() {
    static const auto m = qor::codec::members<T>(required("code", &T::code), optional("item", &T::item));
    return m;
  }
};

template <>
struct qor::codec::Record<qor::acquisition::Vn3DocumentItem> {
  using T = qor::acquisition::Vn3DocumentItem;
  static constexpr std::string_view name = "TermItem";
  static const Members<T>& members() {
    static const auto m = qor::codec::members<T>(
        required("item", &T::item), required("termKey", &T::term_key), required("value", &T::value),
        optional("condition", &T::condition), required("rawText", &T::raw_text),
        optional("summaryRawText", &T::summary_raw_text));
    return m;
  }
};

template <>
struct qor::codec::Record<qor::acquisition::Vn3Document> {
  using T = qor::acquisition::Vn3Document;
  static constexpr std::string_view name = "TermsDocument";
  static const Members<T>& members() {
    static const auto m = qor::codec::members<T>(
        required("sha256", &T::sha256), required("parserVersion", &T::parser_version),
        required("status", &T::status), optional("generatorVersion", &T::generator_version),
        optional("vn3Version", &T::vn3_version), optional("language", &T::language),
        optional("contentTitle", &T::content_title), optional("licensor", &T::licensor),
        optional("creditNotation", &T::credit_notation), required("hashtags", &T::hashtags),
        optional("agreementVersion", &T::agreement_version), optional("specialNote", &T::special_note),
        required("warnings", &T::warnings), required("items", &T::items));
    return m;
  }
};
