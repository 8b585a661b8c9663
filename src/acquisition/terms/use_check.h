#pragma once
// The effective terms of a product and the check of a planned use (one of
// the built-in presets) against the terms of several products. Both are pure
// reads of the stored terms evidence.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "acquisition/terms/terms_records.h"
#include "bdl-store/error.h"

namespace qor::acquisition {

// What the use check reads of the BDL store: the stored terms of one product
// (sources in ascending source id, each with its stored document and items).
// A product the store does not hold reads as state "not_observed" with no
// sources. Implementations take their own locks.
class TermsEvidence {
 public:
  virtual ~TermsEvidence() = default;
  virtual std::expected<ProductTermsState, bdl::BdlError> get_product_terms(
      std::string_view product_id) const = 0;
};

// A preset id that names no built-in preset.
struct NotFound {
  std::string what;  // "preset"
};

// Why a use check gave no answer: an unknown preset, or the store's error.
using UseCheckError = std::variant<NotFound, bdl::BdlError>;

// The sources whose status is "parsed" and whose document is present and
// "parsed", in source order. The pointers point into `sources`.
std::vector<std::pair<const TermsSourceState*, const TermsDocument*>> usable_vn3_documents(
    const std::vector<TermsSourceState>& sources);

// The product's stored terms with the effective items: the baseline is the
// first usable Japanese document (else the first usable one); items on which
// another usable document disagrees become "unknown" with a conflict warning.
std::expected<TermsDetail, bdl::BdlError> product_terms_detail(const TermsEvidence& store,
                                                                   std::string_view product_id);

// Adds one blocking entry to `decision` (item and term key taken from
// `effective_item` when given) and moves the decision to `word` when that is
// more severe.
void raise_use_decision(UseDecision& decision, std::string_view product_id, const TermItem* effective_item,
                        std::string_view word, std::string_view reason);

// Checks preset `preset_id` against each product, in request order. Errors: a
// not-found error "preset" for an unknown id, or the first store error.
std::expected<UseCheck, UseCheckError> check_use_against_preset(const TermsEvidence& store,
                                                                std::string_view preset_id,
                                                                const std::vector<std::string>& product_ids);

}  // namespace qor::acquisition
