/*
 * Decides which catalogue products each stored copy belongs to, and which product a warehouse
 * entry matches. Attribution runs in two phases: the first uses store records alone and also lists
 * originals whose content is known from a download, and the second accepts those only where a
 * reconcile proof supports them, then passes products on to generated packages. Products and items
 * travel as indices into the caller's vectors, so both phases need the same vectors in the same
 * order. Matching an entry is a separate path that goes from recorded mappings to product ids in
 * names and then to titles.
 */
#include "acquisition/library_view/attribution.h"

#include <algorithm>

#include "acquisition/catalog/catalog_wire.h"
#include "acquisition/library_reconcile/reconcile_task.h"
#include "support/digest.h"
#include "support/text.h"
#include "support/utf8.h"

namespace qor::acquisition {

namespace {

using bdl::LibraryCopyEvidence;
using support::json::Value;

// An id with this prefix can also be recognised by the digits after it, under the rule in
// mentions_product_id.
constexpr std::string_view PRODUCT_PREFIX = "booth:";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// True when a maximal run of ASCII digits of `text` is exactly `digits`.
bool has_digit_run(std::string_view text, std::string_view digits) {
  // Compares whole runs, so "12345" is found in "pack-12345.zip" but not in "pack-123456.zip".
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_ascii_digit(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_ascii_digit(text[j])) ++j;
    if (text.substr(i, j - i) == digits) return true;
    // Jumps past the whole run, so a tail of a longer number is never compared.
    i = j;
  }
  return false;
}

// The last component of a relative path without its last extension, or none
// when it has no stem of its own.
std::optional<std::string_view> file_stem(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  // Both kinds of slash separate components, whatever the platform.
  const auto slash = name.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  const auto dot = last.rfind('.');
  // A leading dot does not start an extension, so ".config" is kept whole, while "a.tar.gz" gives
  // "a.tar".
  if (dot == std::string_view::npos || dot == 0) return last;
  return last.substr(0, dot);
}

constexpr std::uint32_t NO_INDEX = CopyAttribution::NONE;

// Indices of records by id: searched in place when the records come in id
// order (as the store lists products and items), else through a map of
// views. The first record of an id stands for it.
template <class Record>
class IdIndex {
 public:
  using Key = std::string_view (*)(const Record&);
  // Keeps a reference to `records`, and the map's keys are views, so the vector must outlive the
  // index and stay unchanged. In the unsorted case emplace keeps the first index of a repeated id,
  // as the binary search does in the sorted case.
  IdIndex(const std::vector<Record>& records, Key key) : records_(records), key_(key) {
    sorted_ = std::ranges::is_sorted(records, {}, key);
    if (sorted_) return;
    map_.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) map_.emplace(key(records[i]), static_cast<std::uint32_t>(i));
  }
  std::uint32_t find(std::string_view id) const {
    if (!sorted_) {
      auto it = map_.find(id);
      return it == map_.end() ? NO_INDEX : it->second;
    }
    auto it = std::ranges::lower_bound(records_, id, {}, key_);
    // lower_bound returns the first record not less than `id`, which may be a different one, so
    // equality has to be checked too.
    return it != records_.end() && key_(*it) == id ? static_cast<std::uint32_t>(it - records_.begin()) : NO_INDEX;
  }

 private:
  const std::vector<Record>& records_;
  Key key_;
  bool sorted_ = false;
  std::unordered_map<std::string_view, std::uint32_t> map_;
};

std::string_view listed_id(const ListedProduct& p) { return p.product_id; }
std::string_view item_id(const bdl::WarehouseEntryCard& item) { return item.warehouse_item_id; }

using CatalogIds = IdIndex<ListedProduct>;

// Splits the two ways of attribution: the products recorded on a row count for downloaded items,
// while the sharing with generated packages is for the others.
bool downloaded(const bdl::WarehouseEntryCard& item) { return item.kind == "downloaded_material"; }

// Sorts `indices` and drops repeats.
void sort_unique(std::vector<std::uint32_t>& indices) {
  // `unique` removes only neighbours, so the sort comes first. Later binary searches also need
  // this order.
  std::ranges::sort(indices);
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
}

}  // namespace

// Trims the text, folds each run of white space to one space and lowercases the result: "  My
// PACK " becomes "my pack".
std::string normalise_name_text(std::string_view text) {
  std::string joined;
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += piece;
    piece.clear();
  };
  for (const auto& c : support::Utf8View(text)) {
    if (support::is_white_space(c.code_point)) {
      flush();
    } else {
      support::append_utf8(piece, c.code_point);
    }
  }
  // The last word has no white space after it to flush it.
  flush();
  return support::to_lowercase(joined);
}

// Each name gives two keys, the whole text and its stem: "Dir/My Pack.zip" adds "dir/my pack.zip"
// and "my pack". A name without a stem adds the same key twice, which the set absorbs.
void entry_name_keys(const std::vector<std::string>& names, std::unordered_set<std::string>& keys) {
  for (const auto& name : names) {
    keys.insert(normalise_name_text(name));
    keys.insert(normalise_name_text(file_stem(name).value_or(name)));
  }
}

std::vector<ListedProduct> listed_products(const std::vector<bdl::CatalogProductSummary>& products) {
  std::vector<ListedProduct> out;
  out.reserve(products.size());
  for (const auto& p : products) {
    // The title is a view into `products`, so the result must not outlive that vector.
    out.push_back({p.product_id, p.title ? std::optional<std::string_view>(*p.title) : std::nullopt});
  }
  return out;
}

bool mentions_product_id(const std::vector<std::string>& texts, const bdl::CatalogProductSummary& product) {
  return mentions_product_id(texts, std::string_view(product.product_id));
}

bool mentions_product_id(const std::vector<std::string>& texts, std::string_view id) {
  // Short numbers turn up in file names by chance, so the digits alone count only from five
  // characters on: "booth:12345" is found in "x_12345.zip", while "booth:1234" needs the full id
  // in the text.
  const bool digit_rule = id.size() > PRODUCT_PREFIX.size() && id.starts_with(PRODUCT_PREFIX) &&
                          support::count_scalar_values(std::string_view(id).substr(PRODUCT_PREFIX.size())) >= 5;
  for (const auto& text : texts) {
    if (text.find(id) != std::string::npos) return true;
    if (digit_rule && has_digit_run(text, std::string_view(id).substr(PRODUCT_PREFIX.size()))) return true;
  }
  return false;
}

bool matches_product_title(const std::unordered_set<std::string>& keys, const bdl::CatalogProductSummary& product) {
  return matches_product_title(keys, product.title ? std::optional<std::string_view>(*product.title) : std::nullopt);
}

bool matches_product_title(const std::unordered_set<std::string>& keys, const std::optional<std::string_view>& title) {
  // A product without a title matches nothing.
  return title && keys.contains(normalise_name_text(*title));
}

std::optional<std::int64_t> attributing_downloadable(const LibraryCopyEvidence& row) {
  // The copy's own managed download comes before the archive it was unpacked from.
  return row.managed_downloadable_id ? row.managed_downloadable_id : row.archive_parent_downloadable_id;
}

CopyAttribution attribute_copies_to_products(const std::vector<bdl::WarehouseEntryCard>& items,
                                             const std::vector<bdl::CatalogProductSummary>& products,
                                             const std::vector<LibraryCopyEvidence>& rows,
                                             const DownloadableProducts& downloadables, CopyStates& states,
                                             const std::map<std::string, ReconcileProof>& proofs,
                                             const EntryProducts& metadata_products,
                                             const support::BeneathDir* warehouse) {
  return attribute_copies_to_products(items, listed_products(products), rows, downloadables, states, proofs,
                                      metadata_products, warehouse);
}

CopyAttribution attribute_copies_to_products(const std::vector<bdl::WarehouseEntryCard>& items,
                                             const std::vector<ListedProduct>& products,
                                             const std::vector<LibraryCopyEvidence>& rows,
                                             const DownloadableProducts& downloadables, CopyStates& states,
                                             const std::map<std::string, ReconcileProof>& proofs,
                                             const EntryProducts& metadata_products,
                                             const support::BeneathDir* warehouse) {
  // The store phase needs neither the proofs nor the copy states; these enter in the finishing
  // phase.
  return finish_copy_attribution(attribute_copies_by_store(items, products, rows, downloadables, metadata_products),
                                 items, rows, states, proofs, warehouse);
}

CopyProducts::CopyProducts(const std::vector<LibraryCopyEvidence>& rows) : slots_(rows.size()), spans_(rows.size()) {
  // Copy ids are unique in the store's evidence; rows that share one still
  // share one attribution.
  std::unordered_map<std::string_view, std::uint32_t> first;
  first.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // try_emplace keeps the first index, so if rows 0 and 2 share a copy id both get slot 0 and
    // read the same products.
    slots_[i] = first.try_emplace(rows[i].copy_id, static_cast<std::uint32_t>(i)).first->second;
  }
}

// Replaces the products of the row and of every row with the same copy id; it does not merge.
// `products` must not point into pool_, because the insert below cannot take its source from the
// vector it grows. It should be in ascending order, as other code searches the stored list by
// halves.
void CopyProducts::assign(std::size_t row, std::span<const std::uint32_t> products) {
  Span& span = spans_[slots_[row]];
  if (products.size() <= span.count) {
    // In place: the old products are no longer wanted.
    std::ranges::copy(products, pool_.begin() + span.first);
  } else {
    // A longer list goes to the end of the pool, and the old range is simply left unused.
    span.first = static_cast<std::uint32_t>(pool_.size());
    pool_.insert(pool_.end(), products.begin(), products.end());
  }
  span.count = static_cast<std::uint32_t>(products.size());
}

// Sorted by product and then digest without repeats, which both lookups below depend on.
ProductContents::ProductContents(std::vector<Entry> entries) : entries_(std::move(entries)) {
  std::ranges::sort(entries_);
  entries_.erase(std::unique(entries_.begin(), entries_.end()), entries_.end());
}

bool ProductContents::known(std::uint32_t product) const {
  // Searches by product alone, which works because the product is the first sort key.
  auto it = std::ranges::lower_bound(entries_, product, {}, &Entry::first);
  return it != entries_.end() && it->first == product;
}

// Also false for a product with no recorded content, so a caller that must tell "differs" from
// "nothing known" asks known() first.
bool ProductContents::holds(std::uint32_t product, std::string_view digest) const {
  return std::ranges::binary_search(entries_, Entry{product, digest});
}

CopyAttribution index_copy_rows(const std::vector<bdl::WarehouseEntryCard>& items,
                                const std::vector<LibraryCopyEvidence>& rows) {
  const IdIndex<bdl::WarehouseEntryCard> item_ids(items, item_id);
  CopyAttribution out;
  out.copy_products = CopyProducts(rows);
  out.row_items.resize(rows.size());
  // A row whose item is not in `items` gets NO_INDEX, which the later steps test before using it
  // as an index.
  for (std::size_t i = 0; i < rows.size(); ++i) out.row_items[i] = item_ids.find(rows[i].warehouse_item_id);
  return out;
}

StoreAttribution attribute_copies_by_store(const std::vector<bdl::WarehouseEntryCard>& items,
                                           const std::vector<ListedProduct>& products,
                                           const std::vector<LibraryCopyEvidence>& rows,
                                           const DownloadableProducts& downloadables,
                                           const EntryProducts& metadata_products) {
  return attribute_copies_by_store(index_copy_rows(items, rows), items, products, rows, downloadables,
                                   metadata_products);
}

StoreAttribution attribute_copies_by_store(CopyAttribution indexed, const std::vector<bdl::WarehouseEntryCard>& items,
                                           const std::vector<ListedProduct>& products,
                                           const std::vector<LibraryCopyEvidence>& rows,
                                           const DownloadableProducts& downloadables,
                                           const EntryProducts& metadata_products) {
  const CatalogIds catalog(products, listed_id);
  StoreAttribution base;
  CopyAttribution& out = base.attributed;
  out = std::move(indexed);
  std::vector<ProductContents::Entry> contents;
  // Tells whether the search by content below has anything to look for.
  bool unattributed_original = false;
  std::vector<std::uint32_t> candidates;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const std::uint32_t item = out.row_items[i];
    candidates.clear();
    std::uint32_t downloaded_from = NO_INDEX;
    const auto downloadable = attributing_downloadable(row);
    const auto owner = downloadable ? downloadables.find(*downloadable) : downloadables.end();
    // A download whose product is not in the catalogue counts as no owner, and the row goes on to
    // the next rule.
    const std::uint32_t owner_index = owner != downloadables.end() ? catalog.find(owner->second) : NO_INDEX;
    // A known download settles the row alone; the products listed on the row are not consulted.
    if (owner_index != NO_INDEX) {
      candidates.push_back(owner_index);
      downloaded_from = owner_index;
    } else if (item != NO_INDEX && downloaded(items[item])) {
      // Ids that are not in the catalogue are dropped, which can leave the list empty.
      for (const auto& id : row.product_ids) {
        if (const auto p = catalog.find(id); p != NO_INDEX) candidates.push_back(p);
      }
      sort_unique(candidates);
    } else {
      // An original outside a downloaded item has no store record to go by and may still be
      // claimed through its content.
      if (row.role == bdl::ArtifactRole::original) unattributed_original = true;
      continue;
    }
    if (!candidates.empty()) {
      out.copy_products.assign(i, candidates);
    } else if (row.role == bdl::ArtifactRole::original) {
      unattributed_original = true;
    }
    // Only originals that are a managed file or in the current archive describe what a product
    // delivers. A member of an earlier archive is still attributed above but adds no content, and
    // neither do rows attributed through product_ids.
    if (downloaded_from != NO_INDEX && row.role == bdl::ArtifactRole::original &&
        (row.managed_downloadable_id || row.member_of_current_parent)) {
      contents.emplace_back(downloaded_from, row.artifact_sha256);
    }
  }
  out.product_contents = ProductContents(std::move(contents));

  // Copies of known content elsewhere count only where a proof vouches for
  // the very file the library holds. (artifact digest, product) for the
  // products whose downloads delivered it; wanted only when some original is
  // unattributed.
  if (!unattributed_original || out.product_contents.entries().empty()) return base;
  std::vector<std::pair<std::string_view, std::uint32_t>> known_content;
  known_content.reserve(out.product_contents.entries().size());
  for (const auto& [product, digest] : out.product_contents.entries()) known_content.emplace_back(digest, product);
  // Ordered by digest for equal_range and by product within one digest, so the candidates come out
  // ascending and without repeats.
  std::ranges::sort(known_content);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (row.role != bdl::ArtifactRole::original || out.copy_products.attributed(i)) continue;
    auto known = std::ranges::equal_range(known_content, std::string_view(row.artifact_sha256), {},
                                          &std::pair<std::string_view, std::uint32_t>::first);
    if (known.empty()) continue;
    candidates.clear();
    for (const auto& entry : known) candidates.push_back(entry.second);
    // Metadata that names a product for the item narrows the choice to that one. With candidates 2
    // and 5, a named 5 leaves 5, and a named 7 or an unlisted product leaves none.
    if (auto named = metadata_products.find(row.warehouse_item_id); named != metadata_products.end()) {
      const std::uint32_t p = catalog.find(named->second);
      const bool listed = p != NO_INDEX && std::ranges::binary_search(candidates, p);
      candidates.clear();
      if (listed) candidates.push_back(p);
    }
    // Stores a copy of the list, since `candidates` is reused for the next row.
    if (!candidates.empty()) base.proof_candidates.push_back({i, candidates});
  }
  return base;
}

CopyAttribution finish_copy_attribution(StoreAttribution base, const std::vector<bdl::WarehouseEntryCard>& items,
                                        const std::vector<LibraryCopyEvidence>& rows, CopyStates& states,
                                        const std::map<std::string, ReconcileProof>& proofs,
                                        const support::BeneathDir* warehouse) {
  CopyAttribution out = std::move(base.attributed);
  for (auto& [index, candidates] : base.proof_candidates) {
    const auto& row = rows[index];
    // An earlier row of the same copy id may have been attributed here.
    if (out.copy_products.attributed(index)) continue;
    const std::string_view state = states.at(index);
    const auto proof = proofs.find(row.copy_id);
    // There is no file left to stamp, so the proof is tied to the row by the recorded digest and
    // the hash of the stored path. A proof for another path or an older digest is not accepted.
    if (state == COPY_MISSING) {
      if (proof != proofs.end() && proof->second.outcome == COPY_PRESENT &&
          proof->second.stamp.expected == row.artifact_sha256 &&
          proof->second.stamp.location == support::sha256_hex(row.stored_path)) {
        out.copy_products.assign(index, candidates);
      }
    } else if (state == COPY_PRESENT) {
      // The stamp taken now must equal the proof's in location, digest, length and both times, so
      // a file altered since the check no longer profits from it. Without a warehouse handle no
      // stamp exists and the row stays as it is.
      const auto stamp = warehouse ? take_reconcile_stamp(*warehouse, row) : std::nullopt;
      if (!stamp || proof == proofs.end() || !(proof->second.stamp == *stamp)) continue;
      const std::string& outcome = proof->second.outcome;
      if (outcome == COPY_PRESENT) {
        states.set(index, COPY_PRESENT);
        out.copy_products.assign(index, candidates);
      } else if (outcome == COPY_CHANGED) {
        // The proof still applies but speaks against the copy: its state is updated and no product
        // is assigned.
        states.set(index, COPY_CHANGED);
      } else if (outcome == COPY_UNREADABLE) {
        states.set(index, COPY_UNREADABLE);
      }
    }
  }

  // A generated package belongs to what every original of its item shares.
  // The rows of each item that is not a download, in row order.
  std::vector<std::uint32_t> item_rows_end(items.size() + 1, 0);
  for (const auto item : out.row_items) {
    if (item != NO_INDEX && !downloaded(items[item])) ++item_rows_end[item + 1];
  }
  for (std::size_t i = 0; i < items.size(); ++i) item_rows_end[i + 1] += item_rows_end[i];
  std::vector<std::uint32_t> item_rows(item_rows_end.back());
  {
    // A separate write position for each item leaves the range limits intact for the loop below.
    std::vector<std::uint32_t> next(item_rows_end.begin(), item_rows_end.end() - 1);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto item = out.row_items[i];
      if (item != NO_INDEX && !downloaded(items[item])) item_rows[next[item]++] = static_cast<std::uint32_t>(i);
    }
  }
  std::vector<std::uint32_t> originals;
  std::vector<std::uint32_t> shared;
  for (std::size_t item = 0; item < items.size(); ++item) {
    const std::span<const std::uint32_t> of_item(item_rows.data() + item_rows_end[item],
                                                 item_rows_end[item + 1] - item_rows_end[item]);
    if (of_item.empty()) continue;
    originals.clear();
    for (const auto r : of_item) {
      if (rows[r].role == bdl::ArtifactRole::original) originals.push_back(r);
    }
    // If the first original has no product, nothing can be common to all, so the item is done.
    if (originals.empty() || !out.copy_products.attributed(originals.front())) continue;
    // Collected in a separate vector, because the products read here live in the storage that
    // assign() changes.
    shared.clear();
    for (const auto product : out.copy_products.of(originals.front())) {
      // Originals with products 1, 3 and 3, 4 share 3. An original without products makes the
      // result empty. The search relies on the ascending order of each list.
      const bool everywhere = std::ranges::all_of(originals, [&](std::uint32_t r) {
        return std::ranges::binary_search(out.copy_products.of(r), product);
      });
      if (everywhere) shared.push_back(product);
    }
    if (shared.empty()) continue;
    for (const auto r : of_item) {
      // Runs after the originals are settled by proof and replaces whatever the package had
      // before.
      if (rows[r].role == bdl::ArtifactRole::generated_vpm) out.copy_products.assign(r, shared);
    }
  }
  return out;
}

std::optional<EntryMatch> match_entry_product(const bdl::WarehouseEntryCard& entry,
                                              const std::vector<const LibraryCopyEvidence*>& rows,
                                              const std::vector<bdl::CatalogProductSummary>& products,
                                              const ProductContents& product_contents,
                                              const std::optional<std::string>& metadata_product) {
  return match_entry_product(entry, rows, listed_products(products), product_contents, metadata_product);
}

std::optional<EntryMatch> match_entry_product(const bdl::WarehouseEntryCard& entry,
                                              const std::vector<const LibraryCopyEvidence*>& rows,
                                              const std::vector<ListedProduct>& products,
                                              const ProductContents& product_contents,
                                              const std::optional<std::string>& metadata_product) {
  // Generated copies are left out of mapping, names and content alike.
  std::vector<const LibraryCopyEvidence*> originals;
  for (const auto* row : rows) {
    if (row->role == bdl::ArtifactRole::original) originals.push_back(row);
  }
  const CatalogIds catalog(products, listed_id);
  std::uint32_t chosen = NO_INDEX;
  std::string_view basis;
  // Metadata comes first. An id that is not in the catalogue sets `chosen` back to NO_INDEX, and
  // the mappings on the rows are tried instead.
  if (metadata_product && (chosen = catalog.find(*metadata_product)) != NO_INDEX) {
    basis = "mapping";
  } else {
    std::vector<std::uint32_t> mapped;
    for (const auto* row : originals) {
      for (const auto& id : row->product_ids) {
        if (const auto p = catalog.find(id); p != NO_INDEX) mapped.push_back(p);
      }
    }
    sort_unique(mapped);
    // Contradicting mappings end the search with no match; names are not used to break the tie.
    if (mapped.size() > 1) return std::nullopt;
    if (mapped.size() == 1) {
      chosen = mapped.front();
      basis = "mapping";
    }
  }
  if (chosen == NO_INDEX) {
    // The names tried are the entry's display name and the relative path of each original.
    std::vector<std::string> names{entry.display_name};
    for (const auto* row : originals) names.push_back(row->relative_path);
    std::vector<std::uint32_t> hits;
    for (std::size_t p = 0; p < products.size(); ++p) {
      if (mentions_product_id(names, products[p].product_id)) hits.push_back(static_cast<std::uint32_t>(p));
    }
    // Two products mentioned by id are ambiguous and do not fall back to titles.
    if (hits.size() > 1) return std::nullopt;
    if (hits.size() == 1) {
      chosen = hits.front();
      basis = "product_id";
    } else {
      std::unordered_set<std::string> keys;
      entry_name_keys(names, keys);
      for (std::size_t p = 0; p < products.size(); ++p) {
        if (matches_product_title(keys, products[p].title)) hits.push_back(static_cast<std::uint32_t>(p));
      }
      // `hits` was empty before the title pass, so exactly one title must match; none or several
      // give no match.
      if (hits.size() != 1) return std::nullopt;
      chosen = hits.front();
      basis = "name";
    }
  }
  // A product listed twice is known by its first listing.
  chosen = catalog.find(products[chosen].product_id);
  // "unverified" stands when nothing is known of the product's content, and also when every
  // original is found in it; the loop can only turn it into "different".
  std::string_view content = "unverified";
  if (product_contents.known(chosen)) {
    for (const auto* row : originals) {
      // One original that the product is not known to deliver is enough.
      if (!product_contents.holds(chosen, row->artifact_sha256)) {
        content = "different";
        break;
      }
    }
  }
  return EntryMatch{std::string(products[chosen].product_id), basis, content};
}

Value source_match_object(const bdl::CatalogProductSummary& product, const std::vector<std::string>& sources,
                          std::string_view basis, std::string_view content) {
  Value v = Value::object();
  v["product"] = serialize_catalog_product_summary(product);
  // Set to an array first, so an entry without sources is still written with an empty list.
  v["sources"] = Value::array();
  for (const auto& s : sources) v["sources"].push_back(s);
  v["basis"] = basis;
  v["content"] = content;
  return v;
}

}  // namespace qor::acquisition
