#pragma once
// The answers of the terms queries: the effective terms of one product
// (TermsDetail) and the check of a planned use (UseCheck), with their JSON
// forms. Every key is always written, in the order of the record's fields;
// an absent optional value is written as null, an empty list as [].

#include <optional>
#include <string>
#include <vector>

#include "acquisition/terms/vn3_document.h"
#include "support/json/json.h"

namespace qor::acquisition {

struct TermsSourceState {
  std::string source_id;
  std::string source_kind;  // "drive", "docs", "vn3", "link"
  std::string source_url;
  std::optional<std::string> google_file_id;
  std::string status;
  std::optional<std::string> fetched_at;
  std::optional<std::string> problem;
  std::optional<TermsDocument> document;

  bool operator==(const TermsSourceState&) const = default;
};

// The stored terms state of one product, as the BDL store derives it.
struct ProductTermsState {
  std::string schema_version = "0.1";
  std::string product_id;
  std::string state;  // "parsed", "partial", "link_only", "no_vn3", "not_observed", "unsupported", ...
  std::optional<std::string> observed_at;
  std::optional<std::string> capture_problem;
  std::vector<TermsSourceState> sources;

  bool operator==(const ProductTermsState&) const = default;
};

struct SpecialNote {
  std::string product_id;
  std::string source_id;
  std::optional<std::string> language;
  std::string text;

  bool operator==(const SpecialNote&) const = default;
};

struct TermsDetail : ProductTermsState {
  std::optional<std::string> effective_language;
  std::vector<TermItem> effective_items;
  std::vector<TermWarning> warnings;
  bool has_special_note = false;
  std::vector<SpecialNote> special_notes;

  bool operator==(const TermsDetail&) const = default;
};

// A term that blocks a planned use; the same record carries advisories.
struct BlockingItem {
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
  std::string decision = "conforms";  // "conforms", "contact_licensor", "unknown", "nonconforming"
  std::vector<BlockingItem> blocking_items;
  std::vector<RequiredCondition> conditions;
  std::vector<BlockingItem> advisories;
  bool has_special_note = false;
  std::vector<SpecialNote> special_notes;

  bool operator==(const UseDecision&) const = default;
};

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
  UseDecision combination;

  bool operator==(const UseCheck&) const = default;
};

// JSON forms. None of them can fail.
support::json::Value serialize_terms_document(const TermsDocument& d);
support::json::Value serialize_terms_detail(const TermsDetail& d);
support::json::Value serialize_use_check(const UseCheck& u);

}  // namespace qor::acquisition
