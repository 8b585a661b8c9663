/*
 * Builds JSON reply rows and hash lookups from store rows the caller has already fetched. The
 * functions do not call each other and share no state. Repeated ids are settled differently: the
 * map builders let a later row replace an earlier one, while the copy rows use the first matching
 * evidence.
 */
#include "acquisition/library_view/view_helpers.h"

#include <algorithm>

#include "acquisition/library_view/copy_state.h"

namespace qor::acquisition {

using support::json::Value;

Value object_with_room(std::size_t members) {
  Value v = Value::object();
  v.get_ref<Value::object_t&>().reserve(members);
  return v;
}

std::vector<Value> entry_copy_rows(const std::vector<bdl::ArtifactCopy>& copies,
                                   const std::vector<bdl::LibraryCopyEvidence>& evidence,
                                   const support::RootName& warehouse_root) {
  std::vector<Value> out;
  for (const auto& copy : copies) {
    if (copy.role != bdl::ArtifactRole::original) continue;
    std::string_view presence = COPY_UNREADABLE;
    // The scan runs once per original copy, so the work grows with copies times evidence rows.
    auto row = std::ranges::find(evidence, copy.copy_id, &bdl::LibraryCopyEvidence::copy_id);
    if (row != evidence.end()) presence = observe_stored_copy_state(warehouse_root, *row);
    Value v = Value::object();
    v["copyId"] = copy.copy_id;
    v["entryId"] = copy.warehouse_item_id;
    v["fileName"] = copy.relative_path;
    v["artifactSha256"] = copy.artifact_sha256;
    v["presence"] = presence;
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<bdl::WarehouseEntryCard> drop_removed_items(std::vector<bdl::WarehouseEntryCard> items,
                                                        const std::unordered_set<std::string>& removed) {
  std::erase_if(items, [&](const auto& item) { return removed.contains(item.warehouse_item_id); });
  return items;
}

std::unordered_map<std::string, std::string> entry_product_map(const std::vector<bdl::LibraryEntryMetadata>& rows) {
  std::unordered_map<std::string, std::string> out;
  for (const auto& row : rows) {
    // A later row without a product does not clear an earlier one: (e1, p1) then (e1, none) leaves
    // e1 -> p1.
    if (row.product_id) out.insert_or_assign(row.entry_id, *row.product_id);
  }
  return out;
}

std::unordered_map<std::string, bdl::LibraryEntryMetadata> entry_metadata_map(
    std::vector<bdl::LibraryEntryMetadata> rows) {
  std::unordered_map<std::string, bdl::LibraryEntryMetadata> out;
  for (auto& row : rows) {
    // The id is copied before the row is moved, so the stored row keeps its own entry_id.
    std::string id = row.entry_id;
    out.insert_or_assign(std::move(id), std::move(row));
  }
  return out;
}

}  // namespace qor::acquisition
