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

constexpr std::string_view PRODUCT_PREFIX = "booth:";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// True when a maximal run of ASCII digits of `text` is exactly `digits`.
bool has_digit_run(std::string_view text, std::string_view digits) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_ascii_digit(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_ascii_digit(text[j])) ++j;
    if (text.substr(i, j - i) == digits) return true;
    i = j;
  }
  return false;
}

// The last component of a relative path without its last extension, or none
// when it has no stem of its own.
std::optional<std::string_view> file_stem(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  const auto slash = name.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return last;
  return last.substr(0, dot);
}

// The ids of the listed products: searched in place when they come in id
// order (as the library reads them), else through a set of views.
class CatalogIds {
 public:
  explicit CatalogIds(const std::vector<ListedProduct>& products) : products_(products) {
    sorted_ = std::ranges::is_sorted(products, {}, &ListedProduct::product_id);
    if (sorted_) return;
    set_.reserve(products.size());
    for (const auto& p : products) set_.insert(p.product_id);
  }
  bool contains(std::string_view id) const {
    if (!sorted_) return set_.contains(id);
    auto it = std::ranges::lower_bound(products_, id, {}, &ListedProduct::product_id);
    return it != products_.end() && it->product_id == id;
  }

 private:
  const std::vector<ListedProduct>& products_;
  bool sorted_ = false;
  std::unordered_set<std::string_view> set_;
};

bool in_catalog(const CatalogIds& catalog, const std::string& id) { return catalog.contains(id); }

}  // namespace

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
  flush();
  return support::to_lowercase(joined);
}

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
    out.push_back({p.product_id, p.title ? std::optional<std::string_view>(*p.title) : std::nullopt});
  }
  return out;
}

bool mentions_product_id(const std::vector<std::string>& texts, const bdl::CatalogProductSummary& product) {
  return mentions_product_id(texts, std::string_view(product.product_id));
}

bool mentions_product_id(const std::vector<std::string>& texts, std::string_view id) {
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
  return title && keys.contains(normalise_name_text(*title));
}

std::optional<std::int64_t> attributing_downloadable(const LibraryCopyEvidence& row) {
  return row.managed_downloadable_id ? row.managed_downloadable_id : row.archive_parent_downloadable_id;
}

CopyAttribution attribute_copies_to_products(const std::vector<bdl::WarehouseEntryCard>& items,
                                             const std::vector<bdl::CatalogProductSummary>& products,
                                             const std::vector<LibraryCopyEvidence>& rows,
                                             const DownloadableProducts& downloadables, CopyStateMap& states,
                                             const std::map<std::string, ReconcileProof>& proofs,
                                             const EntryProducts& metadata_products) {
  return attribute_copies_to_products(items, listed_products(products), rows, downloadables, states, proofs,
                                      metadata_products);
}

CopyAttribution attribute_copies_to_products(const std::vector<bdl::WarehouseEntryCard>& items,
                                             const std::vector<ListedProduct>& products,
                                             const std::vector<LibraryCopyEvidence>& rows,
                                             const DownloadableProducts& downloadables, CopyStateMap& states,
                                             const std::map<std::string, ReconcileProof>& proofs,
                                             const EntryProducts& metadata_products) {
  return finish_copy_attribution(attribute_copies_by_store(items, products, rows, downloadables, metadata_products),
                                 items, rows, states, proofs);
}

StoreAttribution attribute_copies_by_store(const std::vector<bdl::WarehouseEntryCard>& items,
                                           const std::vector<ListedProduct>& products,
                                           const std::vector<LibraryCopyEvidence>& rows,
                                           const DownloadableProducts& downloadables,
                                           const EntryProducts& metadata_products) {
  const CatalogIds catalog(products);
  std::unordered_map<std::string_view, std::string_view> item_kinds;
  item_kinds.reserve(items.size());
  for (const auto& item : items) item_kinds.emplace(item.warehouse_item_id, item.kind);

  StoreAttribution base;
  CopyAttribution& out = base.attributed;
  out.copy_products.reserve(rows.size());
  bool unattributed_original = false;
  for (const auto& row : rows) {
    std::set<std::string> candidates;
    std::optional<std::string> downloaded_from;
    const auto downloadable = attributing_downloadable(row);
    const auto owner = downloadable ? downloadables.find(*downloadable) : downloadables.end();
    if (owner != downloadables.end() && in_catalog(catalog, owner->second)) {
      candidates.insert(owner->second);
      downloaded_from = owner->second;
    } else if (auto kind = item_kinds.find(row.warehouse_item_id);
               kind != item_kinds.end() && kind->second == "downloaded_material") {
      for (const auto& id : row.product_ids) {
        if (in_catalog(catalog, id)) candidates.insert(id);
      }
    } else {
      if (row.role == bdl::ArtifactRole::original) unattributed_original = true;
      continue;
    }
    if (!candidates.empty()) {
      out.copy_products.insert_or_assign(row.copy_id, std::move(candidates));
    } else if (row.role == bdl::ArtifactRole::original) {
      unattributed_original = true;
    }
    if (downloaded_from && row.role == bdl::ArtifactRole::original &&
        (row.managed_downloadable_id || row.member_of_current_parent)) {
      out.product_contents[*downloaded_from].insert(row.artifact_sha256);
    }
  }

  // Copies of known content elsewhere count only where a proof vouches for
  // the very file the library holds. Artifact digest -> the products whose
  // downloads delivered it; wanted only when some original is unattributed.
  std::unordered_map<std::string_view, std::set<std::string>> known_content;
  if (unattributed_original) {
    for (const auto& [product, digests] : out.product_contents) {
      for (const auto& digest : digests) known_content[digest].insert(product);
    }
  }
  if (known_content.empty()) return base;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (row.role != bdl::ArtifactRole::original || out.copy_products.contains(row.copy_id)) continue;
    auto known = known_content.find(row.artifact_sha256);
    if (known == known_content.end()) continue;
    std::set<std::string> candidates = known->second;
    if (auto named = metadata_products.find(row.warehouse_item_id); named != metadata_products.end()) {
      std::set<std::string> only;
      if (candidates.contains(named->second)) only.insert(named->second);
      candidates = std::move(only);
    }
    if (!candidates.empty()) base.proof_candidates.push_back({i, std::move(candidates)});
  }
  return base;
}

CopyAttribution finish_copy_attribution(StoreAttribution base, const std::vector<bdl::WarehouseEntryCard>& items,
                                        const std::vector<LibraryCopyEvidence>& rows, CopyStateMap& states,
                                        const std::map<std::string, ReconcileProof>& proofs) {
  CopyAttribution out = std::move(base.attributed);
  for (auto& [index, candidates] : base.proof_candidates) {
    const auto& row = rows[index];
    // An earlier row of the same copy id may have been attributed here.
    if (out.copy_products.contains(row.copy_id)) continue;
    std::string_view& state = states.at(row.copy_id);
    const auto proof = proofs.find(row.copy_id);
    if (state == COPY_MISSING) {
      if (proof != proofs.end() && proof->second.outcome == COPY_PRESENT &&
          proof->second.stamp.expected == row.artifact_sha256 &&
          proof->second.stamp.location == support::sha256_hex(row.stored_path)) {
        out.copy_products.insert_or_assign(row.copy_id, std::move(candidates));
      }
    } else if (state == COPY_PRESENT) {
      const auto stamp = take_reconcile_stamp(row);
      if (!stamp || proof == proofs.end() || !(proof->second.stamp == *stamp)) continue;
      const std::string& outcome = proof->second.outcome;
      if (outcome == COPY_PRESENT) {
        state = COPY_PRESENT;
        out.copy_products.insert_or_assign(row.copy_id, std::move(candidates));
      } else if (outcome == COPY_CHANGED) {
        state = COPY_CHANGED;
      } else if (outcome == COPY_UNREADABLE) {
        state = COPY_UNREADABLE;
      }
    }
  }

  // A generated package belongs to what every original of its item shares.
  std::unordered_map<std::string_view, std::string_view> item_kinds;
  item_kinds.reserve(items.size());
  for (const auto& item : items) item_kinds.emplace(item.warehouse_item_id, item.kind);
  std::unordered_map<std::string_view, std::vector<const LibraryCopyEvidence*>> by_item;
  for (const auto& row : rows) {
    auto kind = item_kinds.find(row.warehouse_item_id);
    if (kind != item_kinds.end() && kind->second != "downloaded_material") {
      by_item[row.warehouse_item_id].push_back(&row);
    }
  }
  for (const auto& item : items) {
    if (item.kind == "downloaded_material") continue;
    auto found = by_item.find(item.warehouse_item_id);
    if (found == by_item.end()) continue;
    std::vector<const LibraryCopyEvidence*> originals;
    for (const auto* row : found->second) {
      if (row->role == bdl::ArtifactRole::original) originals.push_back(row);
    }
    if (originals.empty()) continue;
    auto first = out.copy_products.find(originals.front()->copy_id);
    if (first == out.copy_products.end()) continue;
    std::set<std::string> shared;
    for (const auto& product : first->second) {
      bool everywhere = true;
      for (const auto* row : originals) {
        auto attributed = out.copy_products.find(row->copy_id);
        if (attributed == out.copy_products.end() || !attributed->second.contains(product)) {
          everywhere = false;
          break;
        }
      }
      if (everywhere) shared.insert(product);
    }
    if (shared.empty()) continue;
    for (const auto* row : found->second) {
      if (row->role == bdl::ArtifactRole::generated_vpm) out.copy_products.insert_or_assign(row->copy_id, shared);
    }
  }
  return out;
}

std::optional<EntryMatch> match_entry_product(
    const bdl::WarehouseEntryCard& entry, const std::vector<const LibraryCopyEvidence*>& rows,
    const std::vector<bdl::CatalogProductSummary>& products,
    const std::unordered_map<std::string, std::unordered_set<std::string>>& product_contents,
    const std::optional<std::string>& metadata_product) {
  return match_entry_product(entry, rows, listed_products(products), product_contents, metadata_product);
}

std::optional<EntryMatch> match_entry_product(
    const bdl::WarehouseEntryCard& entry, const std::vector<const LibraryCopyEvidence*>& rows,
    const std::vector<ListedProduct>& products,
    const std::unordered_map<std::string, std::unordered_set<std::string>>& product_contents,
    const std::optional<std::string>& metadata_product) {
  std::vector<const LibraryCopyEvidence*> originals;
  for (const auto* row : rows) {
    if (row->role == bdl::ArtifactRole::original) originals.push_back(row);
  }
  std::unordered_set<std::string_view> catalog;
  for (const auto& p : products) catalog.insert(p.product_id);
  auto listed = [&](const std::string& id) { return catalog.contains(id); };
  std::optional<std::string> chosen;
  std::string_view basis;
  if (metadata_product && listed(*metadata_product)) {
    chosen = *metadata_product;
    basis = "mapping";
  } else {
    std::set<std::string> mapped;
    for (const auto* row : originals) {
      for (const auto& id : row->product_ids) {
        if (listed(id)) mapped.insert(id);
      }
    }
    if (mapped.size() > 1) return std::nullopt;
    if (mapped.size() == 1) {
      chosen = *mapped.begin();
      basis = "mapping";
    }
  }
  if (!chosen) {
    std::vector<std::string> names{entry.display_name};
    for (const auto* row : originals) names.push_back(row->relative_path);
    std::vector<const ListedProduct*> hits;
    for (const auto& p : products) {
      if (mentions_product_id(names, p.product_id)) hits.push_back(&p);
    }
    if (hits.size() > 1) return std::nullopt;
    if (hits.size() == 1) {
      chosen = std::string(hits.front()->product_id);
      basis = "product_id";
    } else {
      std::unordered_set<std::string> keys;
      entry_name_keys(names, keys);
      for (const auto& p : products) {
        if (matches_product_title(keys, p.title)) hits.push_back(&p);
      }
      if (hits.size() != 1) return std::nullopt;
      chosen = std::string(hits.front()->product_id);
      basis = "name";
    }
  }
  std::string_view content = "unverified";
  if (auto known = product_contents.find(*chosen); known != product_contents.end()) {
    for (const auto* row : originals) {
      if (!known->second.contains(row->artifact_sha256)) {
        content = "different";
        break;
      }
    }
  }
  return EntryMatch{std::move(*chosen), basis, content};
}

Value source_match_object(const bdl::CatalogProductSummary& product, const std::vector<std::string>& sources,
                          std::string_view basis, std::string_view content) {
  Value v = Value::object();
  v["product"] = serialize_catalog_product_summary(product);
  v["sources"] = Value::array();
  for (const auto& s : sources) v["sources"].push_back(s);
  v["basis"] = basis;
  v["content"] = content;
  return v;
}

}  // namespace qor::acquisition
