#pragma once
// Which catalog product each stored copy belongs to, and which single
// product a local entry most likely is. Pure computations over rows the
// caller has read; only the copy-state refinement looks at files (a fresh
// stamp of a copy that a reconcile proof may vouch for).

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "acquisition/library_reconcile/records.h"
#include "acquisition/library_view/copy_state.h"
#include "support/fs/beneath_root.h"
#include "bdl-store/catalog.h"
#include "bdl-store/library_evidence.h"
#include "bdl-store/warehouse.h"
#include "support/json/json.h"

namespace qor::acquisition {

// `text` split at Unicode white space, empty pieces dropped, joined with one
// space and lower-cased (full Unicode mapping).
std::string normalise_name_text(std::string_view text);

// Adds, for every name, normalise_name_text of the name and of its file stem
// (the last component without its last extension; the whole name when it
// has no stem).
void entry_name_keys(const std::vector<std::string>& names, std::unordered_set<std::string>& keys);

// A listed product as the attribution and the entry match read it: its id
// and title, viewed in the caller's records.
struct ListedProduct {
  std::string_view product_id;
  std::optional<std::string_view> title;
};

// The ids and titles of `products`, viewing into them.
std::vector<ListedProduct> listed_products(const std::vector<bdl::CatalogProductSummary>& products);

// True when one of `texts` names the product: contains its id; or, for an
// id "booth:" + at least five more characters, holds a maximal run of ASCII
// digits equal to those characters.
bool mentions_product_id(const std::vector<std::string>& texts, std::string_view product_id);
bool mentions_product_id(const std::vector<std::string>& texts, const bdl::CatalogProductSummary& product);

// True when the product has a title whose normalise_name_text is in `keys`.
bool matches_product_title(const std::unordered_set<std::string>& keys, const std::optional<std::string_view>& title);
bool matches_product_title(const std::unordered_set<std::string>& keys, const bdl::CatalogProductSummary& product);

// Managed downloadable id -> the product that lists it.
using DownloadableProducts = std::unordered_map<std::int64_t, std::string>;
// Warehouse item id -> the product its entry metadata names.
using EntryProducts = std::unordered_map<std::string, std::string>;

// The products each copy is attributed to, by evidence row: indices into the
// product list the attribution was given, ascending, each once. Rows of one
// copy id share one attribution (as if keyed by the copy id); a copy with
// none is not attributed.
class CopyProducts {
 public:
  CopyProducts() = default;
  explicit CopyProducts(const std::vector<bdl::LibraryCopyEvidence>& rows);

  bool attributed(std::size_t row) const { return spans_[slots_[row]].count != 0; }
  std::span<const std::uint32_t> of(std::size_t row) const {
    const Span s = spans_[slots_[row]];
    return std::span<const std::uint32_t>(pool_).subspan(s.first, s.count);
  }
  // Replaces the row's copy's products with `products` (ascending, each
  // once, not empty).
  void assign(std::size_t row, std::span<const std::uint32_t> products);

 private:
  struct Span {
    std::uint32_t first = 0, count = 0;
  };
  std::vector<std::uint32_t> slots_;  // per row: the first row of its copy id
  std::vector<Span> spans_;           // per slot
  std::vector<std::uint32_t> pool_;
};

// The artifact digests known to be each product's content, as (product
// index, digest) pairs, ascending, each once; the digests view the evidence
// rows.
class ProductContents {
 public:
  using Entry = std::pair<std::uint32_t, std::string_view>;
  ProductContents() = default;
  explicit ProductContents(std::vector<Entry> entries);
  // True when some content of the product is known.
  bool known(std::uint32_t product) const;
  bool holds(std::uint32_t product, std::string_view digest) const;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

struct CopyAttribution {
  CopyProducts copy_products;
  ProductContents product_contents;
  // Per evidence row: the index of its item in the items given, NONE when
  // the item is not among them.
  std::vector<std::uint32_t> row_items;
  static constexpr std::uint32_t NONE = 0xFFFFFFFFu;
};

// The managed downloadable that attributes a row: its own, else its archive
// parent's.
std::optional<std::int64_t> attributing_downloadable(const bdl::LibraryCopyEvidence& row);

// The attribution's part that rests on the store alone: copies attributed by
// managed download or by mapping for downloaded items, the products' known
// contents, and the original copies of known content that only a proof can
// attribute (row index and the products they would go to, in row order).
struct StoreAttribution {
  struct ProofCandidate {
    std::size_t row = 0;
    std::vector<std::uint32_t> products;  // ascending
  };
  CopyAttribution attributed;
  std::vector<ProofCandidate> proof_candidates;
};

StoreAttribution attribute_copies_by_store(const std::vector<bdl::WarehouseEntryCard>& items,
                                           const std::vector<ListedProduct>& products,
                                           const std::vector<bdl::LibraryCopyEvidence>& rows,
                                           const DownloadableProducts& downloadables,
                                           const EntryProducts& metadata_products);

// The same in two steps: what needs no products (each row's item, which
// rows share a copy id: an attribution of nothing), then the rest over it.
CopyAttribution index_copy_rows(const std::vector<bdl::WarehouseEntryCard>& items,
                                const std::vector<bdl::LibraryCopyEvidence>& rows);
StoreAttribution attribute_copies_by_store(CopyAttribution indexed, const std::vector<bdl::WarehouseEntryCard>& items,
                                           const std::vector<ListedProduct>& products,
                                           const std::vector<bdl::LibraryCopyEvidence>& rows,
                                           const DownloadableProducts& downloadables,
                                           const EntryProducts& metadata_products);

// The rest, over the same items and rows: the proof candidates a matching
// proof vouches for (their states replaced by the proof's outcome), then a
// generated copy to what all its item's originals share. Without proof
// candidates neither `states` nor `proofs` is looked at. A present copy's
// stamp is taken below `warehouse` (without it, no proof vouches for a
// present copy). Call with the proof map locked.
CopyAttribution finish_copy_attribution(StoreAttribution base, const std::vector<bdl::WarehouseEntryCard>& items,
                                        const std::vector<bdl::LibraryCopyEvidence>& rows, CopyStates& states,
                                        const std::map<std::string, ReconcileProof>& proofs,
                                        const support::BeneathDir* warehouse = nullptr);

// Attributes the rows to catalog products (by managed download, by mapping
// for downloaded items, by known content vouched for by a proof, and a
// generated copy to what all its item's originals share): the two steps
// above. States of copies that a matching proof vouches for are replaced by
// the proof's outcome, each present copy stamped below `warehouse`.
// `states` must be made for `rows`. Call with the proof map locked.
CopyAttribution attribute_copies_to_products(const std::vector<bdl::WarehouseEntryCard>& items,
                                             const std::vector<ListedProduct>& products,
                                             const std::vector<bdl::LibraryCopyEvidence>& rows,
                                             const DownloadableProducts& downloadables, CopyStates& states,
                                             const std::map<std::string, ReconcileProof>& proofs,
                                             const EntryProducts& metadata_products,
                                             const support::BeneathDir* warehouse = nullptr);
CopyAttribution attribute_copies_to_products(const std::vector<bdl::WarehouseEntryCard>& items,
                                             const std::vector<bdl::CatalogProductSummary>& products,
                                             const std::vector<bdl::LibraryCopyEvidence>& rows,
                                             const DownloadableProducts& downloadables, CopyStates& states,
                                             const std::map<std::string, ReconcileProof>& proofs,
                                             const EntryProducts& metadata_products,
                                             const support::BeneathDir* warehouse = nullptr);

struct EntryMatch {
  std::string product_id;
  std::string_view basis;    // "mapping", "product_id" or "name"
  std::string_view content;  // "unverified" or "different"
  friend bool operator==(const EntryMatch&, const EntryMatch&) = default;
};

// The one catalog product a local entry most likely is, or none. `rows` are
// the entry's (unassigned) evidence rows; `product_contents` is by index
// into `products`.
std::optional<EntryMatch> match_entry_product(const bdl::WarehouseEntryCard& entry,
                                              const std::vector<const bdl::LibraryCopyEvidence*>& rows,
                                              const std::vector<ListedProduct>& products,
                                              const ProductContents& product_contents,
                                              const std::optional<std::string>& metadata_product);
std::optional<EntryMatch> match_entry_product(const bdl::WarehouseEntryCard& entry,
                                              const std::vector<const bdl::LibraryCopyEvidence*>& rows,
                                              const std::vector<bdl::CatalogProductSummary>& products,
                                              const ProductContents& product_contents,
                                              const std::optional<std::string>& metadata_product);

// {"product", "sources", "basis", "content"}.
support::json::Value source_match_object(const bdl::CatalogProductSummary& product,
                                         const std::vector<std::string>& sources, std::string_view basis,
                                         std::string_view content);

}  // namespace qor::acquisition
