/*
 * Answers two per-product questions about stored copies. The first builds a JSON reply straight
 * from store queries, one item per downloadable, and passes each item's copies to entry_copy_rows
 * with the warehouse root. The second goes through the shared library view and its cache, and
 * picks out the evidence rows attributed to the product. Neither keeps state of its own between
 * calls.
 */
#include "acquisition/library_view/entry_detail.h"

#include <algorithm>

#include "acquisition/library_view/library_query.h"
#include "acquisition/library_view/query_records.h"
#include "acquisition/library_view/view_helpers.h"
#include "bdl-store/catalog.h"
#include "bdl-store/library_evidence.h"
#include "bdl-store/managed_files.h"
#include "bdl-store/products.h"

namespace qor::acquisition {

namespace {

using support::json::Value;

// Gives an evidence row the same shape find_copies_for_downloadable returns, so both branches
// below can feed entry_copy_rows. The braces fill by position, so the order must follow
// ArtifactCopy.
bdl::ArtifactCopy copy_record(const bdl::LibraryCopyEvidence& row) {
  return {row.copy_id, row.warehouse_item_id, row.artifact_sha256, row.relative_path,
          row.stored_path, row.role, row.created_at};
}


}  // namespace

std::expected<Value, std::string> library_entry_detail(bdl::BdlStore& store,
                                                       const support::RootName& warehouse_root,
                                                       std::string_view marketplace_host, const Value& params) {
  const std::string failed = "store_failed";
  auto request = deserialize_entry_detail_request(params);
  if (!request || request->schema_version != "0.1" || !is_library_product_id(request->product_id)) {
    return std::unexpected(std::string("invalid_params"));
  }
  auto product = bdl::get_product_detail(store, request->product_id);
  if (!product) return std::unexpected(failed);
  // Two layers: an empty outer result is a store error, an empty inner one means the store has no
  // such product.
  if (!*product) return std::unexpected(std::string("product_not_found"));
  // Read once for the whole library and reused for each downloadable in the loop.
  auto evidence = bdl::list_library_evidence(store);
  if (!evidence) return std::unexpected(failed);
  auto downloadables = bdl::list_product_downloadables(store, request->product_id);
  if (!downloadables) return std::unexpected(failed);
  Value items = Value::array();
  for (const auto& d : *downloadables) {
    auto managed = bdl::get_managed_library_file(store, static_cast<std::uint64_t>(d.downloadable_id));
    if (!managed) return std::unexpected(failed);
    std::vector<bdl::ArtifactCopy> records;
    Value managed_copy = nullptr;
    // A file with a managed copy lists that copy alone; the wider search by host and downloadable
    // id runs only without one. If the evidence lacks the managed copy, managedCopyId is still set
    // and copies stays empty.
    if (*managed) {
      managed_copy = (*managed)->copy_id;
      for (const auto& row : *evidence) {
        if (row.copy_id == (*managed)->copy_id) records.push_back(copy_record(row));
      }
    } else {
      auto found =
          bdl::find_copies_for_downloadable(store, marketplace_host, static_cast<std::uint64_t>(d.downloadable_id));
      if (!found) return std::unexpected(failed);
      records = std::move(*found);
    }
    Value item = Value::object();
    item["downloadableId"] = d.downloadable_id;
    item["fileName"] = d.anchor_text;
    item["managedCopyId"] = std::move(managed_copy);
    // Set before the loop so that a file without copies still carries an empty array.
    item["copies"] = Value::array();
    for (auto& view : entry_copy_rows(records, *evidence, warehouse_root)) item["copies"].push_back(std::move(view));
    items.push_back(std::move(item));
  }
  Value reply = Value::object();
  reply["schemaVersion"] = "0.1";
  reply["productId"] = request->product_id;
  reply["items"] = std::move(items);
  return reply;
}

std::expected<std::set<std::string>, std::string> list_product_copy_ids(bdl::BdlStore& store,
                                                                        const support::RootName& warehouse_root,
                                                                        ReconcileProofMap& proofs,
                                                                        LibraryViewCache* cache,
                                                                        const std::string& product_id) {
  // The cache holds one view and matches it by mode, so this call replaces a view kept in another
  // mode.
  auto view = read_library_view(store, warehouse_root, bdl::ArtifactMode::use_original_unitypackage, proofs, cache);
  if (!view) return std::unexpected(view.error());
  const LibraryStoreView& d = *view->store;
  std::set<std::string> out;
  // The products are listed in id order; an id listed twice is known by its
  // first listing.
  auto listed = std::ranges::lower_bound(d.listed, std::string_view(product_id), {}, &ListedProduct::product_id);
  // An unknown product yields an empty set, not an error. This list holds products without a row
  // too, such as those with a removed card.
  if (listed == d.listed.end() || listed->product_id != product_id) return out;
  // Attribution names products by position in this list: the third one is index 2.
  const auto index = static_cast<std::uint32_t>(listed - d.listed.begin());
  const auto& copy_products = view->layout->attribution.copy_products;
  for (std::size_t r = 0; r < d.rows.size(); ++r) {
    // A copy may belong to several products, so its whole ascending index list is searched.
    if (std::ranges::binary_search(copy_products.of(r), index)) out.insert(d.rows[r].copy_id);
  }
  return out;
}

}  // namespace qor::acquisition
