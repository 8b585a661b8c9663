#pragma once
// Licence-terms evidence of products: captured terms links (shared sources),
// the latest fetch result of each source, and parsed terms documents cached
// per source, content hash and parser version.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bdl-store/store.h"

namespace qor::bdl {

// One licence-terms document a product description links to, named by a
// stable source id: the same document found twice (in two products, or by
// two spellings of its link) gets the same id.
struct TermsSource {
  // "drive:<file id>" / "docs:<file id>", or "vn3:" / "link:" followed by
  // the SHA-256 hex of source_url; at most 256 bytes.
  std::string source_id;
  std::string source_kind;  // drive | docs | vn3 | link
  // Canonical address for drive and docs; otherwise the parsed link,
  // serialised without its fragment; at most 4096 bytes.
  std::string source_url;
  std::optional<std::string> google_file_id;  // drive and docs only

  bool operator==(const TermsSource&) const = default;
};

struct TermWarning {
  std::string code;
  std::optional<std::string> item;
  friend bool operator==(const TermWarning&, const TermWarning&) = default;
};

struct TermItem {
  std::string item;  // one letter A to X
  std::string term_key;
  std::string value;
  std::optional<std::string> condition;
  std::string raw_text;
  std::optional<std::string> summary_raw_text;
  friend bool operator==(const TermItem&, const TermItem&) = default;
};

struct TermsDocument {
  std::string sha256;  // 64 lowercase hex digits
  std::string parser_version;
  std::string status;  // parsed | unrecognized | unsupported
  std::optional<std::string> generator_version;
  std::optional<std::string> vn3_version;
  std::optional<std::string> language;
  std::optional<std::string> content_title;
  std::optional<std::string> licensor;
  std::optional<std::string> credit_notation;
  std::vector<std::string> hashtags;
  std::optional<std::string> agreement_version;
  std::optional<std::string> special_note;
  std::vector<TermWarning> warnings;
  std::vector<TermItem> items;
  friend bool operator==(const TermsDocument&, const TermsDocument&) = default;
};

struct TermsSourceState {
  std::string source_id;
  std::string source_kind;
  std::string source_url;
  std::optional<std::string> google_file_id;
  std::string status;
  std::optional<std::string> fetched_at;
  std::optional<std::string> problem;
  std::optional<TermsDocument> document;
  bool operator==(const TermsSourceState&) const = default;
};

struct ProductTermsState {
  std::string schema_version = "0.1";
  std::string product_id;
  std::string state;
  std::optional<std::string> observed_at;
  std::optional<std::string> capture_problem;  // "source_limit"
  std::vector<TermsSourceState> sources;       // by source id
  bool operator==(const ProductTermsState&) const = default;
};

// Captures the product's links (the first 256; more mark the snapshot
// "source_limit") in one write transaction, replacing its snapshot and link
// set; sources already known keep their state. A link of another kind or
// over its size limits is InvalidObservation "terms links" and nothing is
// written.
BdlResult<void> replace_terms_links(BdlStore& store, std::string_view product_id, const std::vector<TermsSource>& links,
                                    std::string_view observed_at);
// As replace_terms_links, but only for a product never captured before.
BdlResult<void> store_terms_links_if_absent(BdlStore& store, std::string_view product_id,
                                            const std::vector<TermsSource>& links, std::string_view observed_at);

// Stores one fetch result of a source (and its parsed document, once per
// key) in one write transaction and records it for each linked product.
// Refused with InvalidObservation before the store: "terms result" (status
// outside the five results, document of another status, a parsed document
// over 24 items, items in an unparsed one), "missing terms document"
// (parsed without one). A source that is not stored is "unknown terms
// source" (or the store failure when a document names it). A document that
// the store's rules refuse is "terms document not storable" and the source
// keeps its previous state. Items the table rules refuse are dropped.
BdlResult<void> store_terms_result(BdlStore& store, std::string_view source_id, std::string_view status,
                                   std::string_view fetched_at, const std::optional<std::string>& problem,
                                   const std::optional<TermsDocument>& document);

// The product's terms state with its sources and cached documents.
BdlResult<ProductTermsState> get_product_terms(BdlStore& store, std::string_view product_id);

// The product id and its description; none for an unknown product.
BdlResult<std::optional<std::pair<std::string, std::optional<std::string>>>> get_product_description(
    BdlStore& store, std::string_view product_id);

// Complete products in a library or mapped to an artifact whose card is not
// hidden, by id, with their descriptions.
BdlResult<std::vector<std::pair<std::string, std::optional<std::string>>>> list_products_needing_terms(BdlStore& store);

// The cached document under the three keys, on a locked connection.
BdlResult<std::optional<TermsDocument>> get_vn3_document(support::sqlite::Database& db, std::string_view source_id,
                                                         std::string_view sha256, std::string_view parser_version);
// get_vn3_document under the store's lock.
BdlResult<std::optional<TermsDocument>> find_cached_vn3_document(BdlStore& store, std::string_view source_id,
                                                                 std::string_view sha256,
                                                                 std::string_view parser_version);

// A document with no parse: the status, keys and one warning of that code.
TermsDocument new_unparsed_vn3_document(std::string_view status, std::string_view sha256,
                                        std::string_view parser_version, std::string_view warning_code);

}  // namespace qor::bdl
