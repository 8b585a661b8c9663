#pragma once
// The parse result of one VN3 licence-terms document, as the BDL store keeps
// it (documents keyed by source id, SHA-256 and parser version) and as the
// terms routes carry it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bdl-store/json_documents.h"
#include "bdl-store/terms.h"
#include "support/codec/codec.h"

namespace qor::acquisition {

inline constexpr std::string_view VN3_PARSER_VERSION = "vn3-parser/1";
// Texts longer than this are refused before any work.
inline constexpr std::size_t VN3_TEXT_LIMIT = 2'097'152;

// The store's records, used here as they stand.
using TermWarning = bdl::TermWarning;
using Vn3DocumentItem = bdl::TermItem;
using Vn3Document = bdl::TermsDocument;

// The wire names of the same records.
using TermItem = Vn3DocumentItem;
using TermsDocument = Vn3Document;

// A document that was not parsed: the three texts as given, the one warning
// `warning_code` without item, nothing else.
using bdl::new_unparsed_vn3_document;

}  // namespace qor::acquisition

// JSON forms on the wire: every key always written, an absent value as null.
// The store gives the warning's form.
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
