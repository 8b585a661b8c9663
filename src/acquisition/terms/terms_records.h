/*
 * Pairs plain value records with the tables that give them a JSON form. The structs hold data and
 * compare by value; further down, one codec::Record specialization per struct lists key and member
 * side by side, and the serialize functions reach those tables through codec::encode. A field
 * added to a struct but not to its table stays out of the JSON. TermsDetail and ProductUseDecision
 * extend another record yet are written flat, so their tables repeat the base's entries, and a
 * change to the base has to be made in both tables.
 */
#pragma once
// The answers of the terms queries: the effective terms of one product
// (TermsDetail) and the check of a planned use (UseCheck), with their JSON
// forms. Every key is always written, in the order of the record's fields;
// an absent optional value is written as null, an empty list as [].

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "acquisition/terms/vn3_document.h"
#include "support/json/json.h"

namespace qor::acquisition {

// The store's records of a product's stored terms, used as they stand.
using TermsSourceState = bdl::TermsSourceState;
using ProductTermsState = bdl::ProductTermsState;

// Names its product as well as its source, because the same record also sits in
// UseCheck::combination, where the enclosing decision has no product id.
struct SpecialNote {
  std::string product_id;
  std::string source_id;
  std::optional<std::string> language;
  std::string text;

  bool operator==(const SpecialNote&) const = default;
};

// Inherits the stored state, so the defaulted comparison below covers the base's fields too: two
// details are equal only if sources, state and capture problem match as well as the effective
// terms.
struct TermsDetail : ProductTermsState {
  std::optional<std::string> effective_language;
  std::vector<TermItem> effective_items;
  std::vector<TermWarning> warnings;
  // Kept apart from special_notes and not derived from it here, so filling the list does not set
  // the flag.
  bool has_special_note = false;
  std::vector<SpecialNote> special_notes;

  bool operator==(const TermsDetail&) const = default;
};

// A term that blocks a planned use; the same record carries advisories.
struct BlockingItem {
  // `item` and `term_key` may both be absent; then the product id and the reason alone say what
  // was found.
  std::string product_id;
  std::optional<std::string> item;
  std::optional<std::string> term_key;
  std::string reason;

  bool operator==(const BlockingItem&) const = default;
};

struct RequiredCondition {
  std::string product_id;
  std::string item;
  std::string condition;

  bool operator==(const RequiredCondition&) const = default;
};

struct UseDecision {
  // A new decision starts as "conforms" with empty lists, so code that finds a block or cannot
  // tell has to overwrite the value; leaving it alone means approval.
  std::string decision = "conforms";  // "conforms", "contact_licensor", "unknown", "nonconforming"
  std::vector<BlockingItem> blocking_items;
  std::vector<RequiredCondition> conditions;
  std::vector<BlockingItem> advisories;
  bool has_special_note = false;
  std::vector<SpecialNote> special_notes;

  bool operator==(const UseDecision&) const = default;
};

// One product's decision with the product named. Slicing it to UseDecision drops the product id
// and the source state but keeps the verdict and its lists.
struct ProductUseDecision : UseDecision {
  std::string product_id;
  std::string source_state;

  bool operator==(const ProductUseDecision&) const = default;
};

struct UseCheck {
  std::string schema_version = "0.1";
  std::string preset_id;
  std::vector<ProductUseDecision> products;
  std::vector<std::string> matching_product_ids;
  // Has the shape of a product's decision but no product id of its own; the entries in its lists
  // each name their product.
  UseDecision combination;

  bool operator==(const UseCheck&) const = default;
};

// What a terms refresh went through, the value its task ends with.
struct RefreshReport {
  std::string schema_version = "0.1";
  // Also counts products passed over because of a capture problem, so it can grow while the
  // document counters stay at zero.
  std::uint64_t processed_products = 0;
  // A source whose handling finishes adds to exactly one of parsed_documents and
  // problem_documents, so their sum is the number of sources finished by the refresh.
  std::uint64_t parsed_documents = 0;
  std::uint64_t problem_documents = 0;
  // Counted on top of the other two, not instead of them: refreshing one product whose single
  // document was parsed before gives processed 1, parsed 1, problem 0, cached 1.
  std::uint64_t cached_documents = 0;

  bool operator==(const RefreshReport&) const = default;
};

// JSON forms. None of them can fail.
support::json::Value serialize_terms_refresh_report(const RefreshReport& r);
support::json::Value serialize_terms_document(const TermsDocument& d);
support::json::Value serialize_terms_detail(const TermsDetail& d);
support::json::Value serialize_use_check(const UseCheck& u);

namespace records_detail {
// A member of base B named through derived record D, so that a flat record's
// table can list its base's members.
template <class D, class B, class M>
M D::*in(M B::*p) {
  // A pointer to an inherited member has the declaring class in its type:
  // `&TermsDetail::schema_version` is a `std::string ProductTermsState::*`, which does not fit a
  // table of TermsDetail members. The return converts it implicitly, which the language allows
  // from a base to a derived class; an ambiguous, inaccessible or virtual base is rejected at
  // compile time.
  return p;
}
}  // namespace records_detail

}  // namespace qor::acquisition

// An explicit specialization has to be declared before anything instantiates codec::Record for the
// same type, so code that encodes one of these records needs this header included first.
template <>
struct qor::codec::Record<qor::acquisition::TermsSourceState> {
  using T = qor::acquisition::TermsSourceState;
  static constexpr std::string_view name = "TermsSourceState";
  // The table is a function-local static: built once on the first call, with thread-safe
  // initialization, and the returned reference stays valid afterwards.
  static const Members<T>& members() {
    // Written with its namespace because this function is called `members` too, and the plain name
    // would find the function instead of the codec's template.
    static const auto m = qor::codec::members<T>(
        required("sourceId", &T::source_id), required("sourceKind", &T::source_kind),
        required("sourceUrl", &T::source_url), optional("googleFileId", &T::google_file_id),
        required("status", &T::status), optional("fetchedAt", &T::fetched_at), optional("problem", &T::problem),
        optional("document", &T::document));
    return m;
  }
};

// The sources nest through the TermsSourceState table above, so a key changed there changes this
// record's JSON and that of TermsDetail as well.
template <>
struct qor::codec::Record<qor::acquisition::ProductTermsState> {
  using T = qor::acquisition::ProductTermsState;
  static constexpr std::string_view name = "ProductTermsState";
  static const Members<T>& members() {
    static const auto m = qor::codec::members<T>(
        required("schemaVersion", &T::schema_version), required("productId", &T::product_id),
        required("state", &T::state), optional("observedAt", &T::observed_at),
        optional("captureProblem", &T::capture_problem), required("sources", &T::sources));
    return m;
  }
};

template <>
struct qor::codec::Record<qor::acquisition::SpecialNote> {
  using T = qor::acquisition::SpecialNote;
  static constexpr std::string_view name = "SpecialNote";
  static const Members<T>& members() {
    // `optional` goes with the std::optional field and `required` with the plain ones; a field
    // whose type changes needs its entry changed with it.
    static const auto m = qor::codec::members<T>(required("productId", &T::product_id),
                                                 required("sourceId", &T::source_id),
                                                 optional("language", &T::language), required("text", &T::text));
    return m;
  }
};

template <>
struct qor::codec::Record<qor::acquisition::TermsDetail> {
  using T = qor::acquisition::TermsDetail;
  using Base = qor::acquisition::ProductTermsState;
  static constexpr std::string_view name = "TermsDetail";
  static const Members<T>& members() {
    using qor::acquisition::records_detail::in;
    // The first six entries repeat the ProductTermsState table with the same keys in the same
    // order, so a detail reads as the stored state followed by the effective terms. Nothing checks
    // that the two lists agree.
    static const auto m = qor::codec::members<T>(
        required("schemaVersion", in<T>(&Base::schema_version)), required("productId", in<T>(&Base::product_id)),
        required("state", in<T>(&Base::state)), optional("observedAt", in<T>(&Base::observed_at)),
        optional("captureProblem", in<T>(&Base::capture_problem)), required("sources", in<T>(&Base::sources)),
        optional("effectiveLanguage", &T::effective_language), required("effectiveItems", &T::effective_items),
        required("warnings", &T::warnings), required("hasSpecialNote", &T::has_special_note),
        required("specialNotes", &T::special_notes));
    return m;
  }
};

template <>
struct qor::codec::Record<qor::acquisition::BlockingItem> {
  using T = qor::acquisition::BlockingItem;
  static constexpr std::string_view name = "BlockingItem";
  static const Members<T>& members() {
    static const auto m = qor::codec::members<T>(required("productId", &T::product_id),
                                                 optional("item", &T::item), optional("termKey", &T::term_key),
                                                 required("reason", &T::reason));
    return m;
  }
};

template <>
struct qor::codec::Record<qor::acquisition::RequiredCondition> {
  using T = qor::acquisition::RequiredCondition;
  static constexpr std::string_view name = "RequiredCondition";
  static const Members<T>& members() {
    static const auto m = qor::codec::members<T>(required("productId", &T::product_id), required("item", &T::item),
                                                 required("condition", &T::condition));
    return m;
  }
};

// Serves UseCheck::combination directly. The products' decisions use the ProductUseDecision table
// instead, which has to list these six entries again.
template <>
struct qor::codec::Record<qor::acquisition::UseDecision> {
  using T = qor::acquisition::UseDecision;
  static constexpr std::string_view name = "UseDecision";
  static const Members<T>& members() {
    static const auto m = qor::codec::members<T>(
        required("decision", &T::decision), required("blockingItems", &T::blocking_items),
        required("conditions", &T::conditions), required("advisories", &T::advisories),
        required("hasSpecialNote", &T::has_special_note), required("specialNotes", &T::special_notes));
    return m;
  }
};

template <>
struct qor::codec::Record<qor::acquisition::ProductUseDecision> {
  using T = qor::acquisition::ProductUseDecision;
  using Base = qor::acquisition::UseDecision;
  static constexpr std::string_view name = "ProductUseDecision";
  static const Members<T>& members() {
    using qor::acquisition::records_detail::in;
    // Here the record's own fields come first and the inherited ones after, the reverse of
    // TermsDetail; the table's order decides what is written, not the order in memory.
    static const auto m = qor::codec::members<T>(
        required("productId", &T::product_id), required("sourceState", &T::source_state),
        required("decision", in<T>(&Base::decision)), required("blockingItems", in<T>(&Base::blocking_items)),
        required("conditions", in<T>(&Base::conditions)), required("advisories", in<T>(&Base::advisories)),
        required("hasSpecialNote", in<T>(&Base::has_special_note)),
        required("specialNotes", in<T>(&Base::special_notes)));
    return m;
  }
};

template <>
struct qor::codec::Record<qor::acquisition::UseCheck> {
  using T = qor::acquisition::UseCheck;
  static constexpr std::string_view name = "UseCheck";
  static const Members<T>& members() {
    // `products` is encoded through the ProductUseDecision table and `combination` through the
    // UseDecision table, so the combination's JSON has neither productId nor sourceState.
    static const auto m = qor::codec::members<T>(
        required("schemaVersion", &T::schema_version), required("presetId", &T::preset_id),
        required("products", &T::products), required("matchingProductIds", &T::matching_product_ids),
        required("combination", &T::combination));
    return m;
  }
};

template <>
struct qor::codec::Record<qor::acquisition::RefreshReport> {
  using T = qor::acquisition::RefreshReport;
  static constexpr std::string_view name = "RefreshReport";
  static const Members<T>& members() {
    static const auto m = qor::codec::members<T>(
        required("schemaVersion", &T::schema_version), required("processedProducts", &T::processed_products, u64),
        required("parsedDocuments", &T::parsed_documents, u64),
        required("problemDocuments", &T::problem_documents, u64),
        required("cachedDocuments", &T::cached_documents, u64));
    return m;
  }
};
