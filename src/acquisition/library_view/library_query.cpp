#include "acquisition/library_view/library_query.h"

#include <algorithm>
#include <unordered_map>

#include "acquisition/catalog/catalog_wire.h"
#include "acquisition/catalog/description_dependencies.h"
#include "acquisition/library_view/query_records.h"
#include "acquisition/library_view/view_helpers.h"
#include "acquisition/warehouse/wire_records.h"
#include "bdl-store/json_documents.h"
#include "bdl-store/library_cards.h"
#include "bdl-store/products.h"
#include "support/text.h"
#include "support/utf8.h"

namespace qor::acquisition {

namespace {

using bdl::LibraryCopyEvidence;
using support::json::Value;
using Rows = std::vector<const LibraryCopyEvidence*>;

constexpr std::uint64_t MAX_OFFSET = 9007199254740991ULL;
constexpr std::size_t MAX_TEXT = 1000;
constexpr std::size_t MAX_CATEGORY = 200;

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::ranges::find(words, word) != words.end();
}

bool query_is_valid(const LibraryQuery& q) {
  if (q.schema_version != "0.1" || q.limit < 1 || q.limit > 200 || q.offset > MAX_OFFSET) return false;
  if (!one_of(q.state, {"all", "missing", "attention", "downloaded", "cloud_only", "in_progress"})) return false;
  if (!one_of(q.source, {"all", "local", "gifts", "bought", "imported", "free_downloads"})) return false;
  if (support::count_scalar_values(q.text) > MAX_TEXT) return false;
  if (q.description_links_to && !is_library_product_id(*q.description_links_to)) return false;
  if (q.availability_status && !one_of(*q.availability_status, {"unknown", "unavailable", "available"})) return false;
  if (q.source_category) {
    const std::size_t n = support::count_scalar_values(*q.source_category);
    if (n < 1 || n > MAX_CATEGORY) return false;
  }
  return true;
}

Value texts(const std::vector<std::string>& list) {
  Value v = Value::array();
  for (const auto& s : list) v.push_back(s);
  return v;
}

Value copy_ids(const Rows& rows) {
  Value v = Value::array();
  for (const auto* row : rows) v.push_back(row->copy_id);
  return v;
}

Value category_value(const std::unordered_map<std::string, std::optional<std::string>>& categories,
                     const std::string& product_id) {
  auto it = categories.find(product_id);
  if (it == categories.end() || !it->second) return nullptr;
  return *it->second;
}

std::uint64_t variant_count(const std::unordered_map<std::string, std::uint32_t>& counts, const std::string& id) {
  auto it = counts.find(id);
  return it == counts.end() ? 0 : it->second;
}

// The batch shown per product: a running one first, then the first listed.
std::unordered_map<std::string, Value> chosen_batches(const std::vector<DownloadBatchStatus>& batches) {
  std::unordered_map<std::string, Value> out;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& batch : batches) {
      const bool running = batch.state == orchestrator::TaskState::running;
      if (running != (pass == 0)) continue;
      if (out.contains(batch.product_id)) continue;
      out.emplace(batch.product_id, codec::encode(batch));
    }
  }
  return out;
}

// The members of a product summary the row filter reads. Product rows carry
// this until paging: only the rows of the page get the full summary, so a
// list of every product does not build (and drop) tens of thousands of them.
Value filtered_product_members(const bdl::CatalogProductSummary& p) {
  Value v = Value::object();
  v["productId"] = p.product_id;
  if (p.title) v["title"] = *p.title;
  if (p.shop_name) v["shopName"] = *p.shop_name;
  if (p.variant_name) v["variantName"] = *p.variant_name;
  v["availabilityStatus"] = bdl::availability_status_word(p.availability_status);
  return v;
}

}  // namespace

std::expected<LibraryViewData, std::string> read_library_view(bdl::BdlStore& store,
                                                              const std::filesystem::path& warehouse_root,
                                                              bdl::ArtifactMode default_mode,
                                                              ReconcileProofMap& proofs) {
  const std::string failed = "store_failed";
  LibraryViewData d;
  auto catalog = bdl::list_all_catalog_products(store);
  if (!catalog) return std::unexpected(failed);
  d.products = std::move(catalog->entries);
  auto removed = bdl::list_removed_entry_ids(store);
  if (!removed) return std::unexpected(failed);
  d.removed_entries = std::move(*removed);
  auto items = bdl::list_warehouse_items(store, default_mode);
  if (!items) return std::unexpected(failed);
  d.items = drop_removed_items(std::move(*items), d.removed_entries);
  auto rows = bdl::list_library_evidence(store);
  if (!rows) return std::unexpected(failed);
  d.rows = std::move(*rows);
  std::erase_if(d.rows, [&](const auto& row) { return d.removed_entries.contains(row.warehouse_item_id); });
  auto metadata = bdl::list_edited_entry_metadata(store);
  if (!metadata) return std::unexpected(failed);
  d.metadata = std::move(*metadata);
  d.metadata_products = entry_product_map(d.metadata);
  d.states = observe_copy_states(warehouse_root, d.rows);
  std::vector<std::int64_t> wanted;
  for (const auto& row : d.rows) {
    if (const auto downloadable = attributing_downloadable(row)) wanted.push_back(*downloadable);
  }
  auto owners = bdl::find_products_for_downloadables(store, wanted);
  if (!owners) return std::unexpected(failed);
  for (auto& [downloadable, product] : *owners) d.downloadables.emplace(downloadable, std::move(product));
  {
    auto held = proofs.lock();
    d.attribution = attribute_copies_to_products(d.items, d.products, d.rows, d.downloadables, d.states, *held,
                                                 d.metadata_products);
  }
  return d;
}

std::expected<Value, std::string> library_query(bdl::BdlStore& store, const std::filesystem::path& warehouse_root,
                                                bdl::ArtifactMode default_mode, LibraryDownloadService& downloads,
                                                const Value& params) {
  const std::string invalid = "invalid_params";
  const std::string failed = "store_failed";
  std::optional<Value> wanted_category;
  if (params.is_object()) {
    for (const char* key : {"availabilityStatus", "descriptionLinksTo"}) {
      if (auto it = params.find(key); it != params.end() && it->is_null()) return std::unexpected(invalid);
    }
    if (auto it = params.find("sourceCategory"); it != params.end()) wanted_category = *it;
  }
  auto query = deserialize_library_query(params);
  if (!query || !query_is_valid(*query)) return std::unexpected(invalid);

  auto categories = bdl::list_product_categories(store);
  if (!categories) return std::unexpected(failed);
  auto variants = bdl::list_product_subproduct_counts(store);
  if (!variants) return std::unexpected(failed);
  std::optional<std::unordered_set<std::string>> linked;
  if (query->description_links_to) {
    auto targets = index_description_link_targets(store, *query->description_links_to);
    if (!targets) return std::unexpected(failed);
    linked.emplace(targets->begin(), targets->end());
  }
  auto view = read_library_view(store, warehouse_root, default_mode, *downloads.proofs);
  if (!view) return std::unexpected(view.error());
  LibraryViewData& d = *view;
  std::vector<std::string> product_ids;
  for (const auto& p : d.products) product_ids.push_back(p.product_id);
  auto types = library_types_by_product(store, product_ids);
  if (!types) return std::unexpected(failed);
  auto batches = list_library_download_batches(downloads);
  if (!batches) return std::unexpected(batches.error());
  auto operations = chosen_batches(*batches);
  auto removed_cards = bdl::list_removed_product_cards(store);
  if (!removed_cards) return std::unexpected(failed);

  // Copies per product and per item, in evidence order.
  std::unordered_map<std::string, Rows> product_rows;
  std::unordered_map<std::string, Rows> item_rows;
  product_rows.reserve(d.products.size());
  item_rows.reserve(d.items.size());
  for (const auto& row : d.rows) {
    item_rows[row.warehouse_item_id].push_back(&row);
    if (auto owners = d.attribution.copy_products.find(row.copy_id); owners != d.attribution.copy_products.end()) {
      for (const auto& product : owners->second) product_rows[product].push_back(&row);
    }
  }
  std::unordered_map<std::string, std::size_t> item_index;
  item_index.reserve(d.items.size());
  for (std::size_t i = 0; i < d.items.size(); ++i) item_index.emplace(d.items[i].warehouse_item_id, i);

  std::vector<Value> rows;
  std::vector<const bdl::CatalogProductSummary*> row_products;  // per row; none for local rows
  rows.reserve(d.products.size() + d.items.size());
  row_products.reserve(d.products.size() + d.items.size());
  const Rows none;
  for (auto& product : d.products) {
    if (removed_cards->contains(product.product_id)) continue;
    auto found = product_rows.find(product.product_id);
    const Rows& copies = found == product_rows.end() ? none : found->second;
    const auto& sources = types->at(product.product_id);
    if (copies.empty() && sources.empty()) continue;
    Value storage = build_storage_summary(copies, d.states);
    product.imported_artifacts = static_cast<std::uint32_t>(storage["presentCopies"].get<std::uint64_t>());
    Value row = Value::object();
    row["kind"] = "product";
    row["product"] = filtered_product_members(product);
    row["variantCount"] = variant_count(*variants, product.product_id);
    row["sources"] = texts(sources);
    row["sourceCategory"] = category_value(*categories, product.product_id);
    row["storage"] = std::move(storage);
    row["copyIds"] = copy_ids(copies);
    if (auto op = operations.find(product.product_id); op != operations.end()) {
      row["operation"] = std::move(op->second);
      operations.erase(op);
    } else {
      row["operation"] = nullptr;
    }
    std::vector<std::size_t> entries;
    for (const auto* copy : copies) {
      auto index = item_index.find(copy->warehouse_item_id);
      if (index != item_index.end() && d.items[index->second].kind == "imported_material") {
        entries.push_back(index->second);
      }
    }
    std::ranges::sort(entries);
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    if (!entries.empty()) {
      Value list = Value::array();
      for (auto i : entries) {
        Value e = Value::object();
        e["entryId"] = d.items[i].warehouse_item_id;
        e["displayName"] = d.items[i].display_name;
        list.push_back(std::move(e));
      }
      row["localEntries"] = std::move(list);
    }
    rows.push_back(std::move(row));
    row_products.push_back(&product);
  }

  const auto metadata = entry_metadata_map(d.metadata);
  std::unordered_map<std::string, const bdl::CatalogProductSummary*> listed;
  listed.reserve(d.products.size());
  for (const auto& p : d.products) listed.emplace(p.product_id, &p);
  for (auto& item : d.items) {
    auto found = item_rows.find(item.warehouse_item_id);
    Rows unassigned;
    if (found != item_rows.end()) {
      for (const auto* row : found->second) {
        if (!d.attribution.copy_products.contains(row->copy_id)) unassigned.push_back(row);
      }
      if (unassigned.empty()) continue;
    }
    std::erase_if(item.artifacts, [&](const bdl::WarehouseArtifactRef& a) {
      return std::ranges::none_of(unassigned, [&](const LibraryCopyEvidence* row) {
        return row->relative_path == a.relative_path && row->artifact_sha256 == a.artifact_sha256 &&
               row->role == a.role;
      });
    });
    std::optional<std::string> named;
    if (auto it = d.metadata_products.find(item.warehouse_item_id); it != d.metadata_products.end()) {
      named = it->second;
    }
    const auto match = match_entry_product(item, unassigned, d.products, d.attribution.product_contents, named);
    Value row = Value::object();
    row["kind"] = "local";
    row["entry"] = codec::encode(item);
    row["storage"] = build_storage_summary(unassigned, d.states);
    row["copyIds"] = copy_ids(unassigned);
    row["sourceCategory"] = nullptr;
    if (auto it = metadata.find(item.warehouse_item_id); it != metadata.end()) {
      row["metadata"] = codec::encode(it->second);
    }
    if (match) {
      if (auto product = listed.find(match->product_id); product != listed.end()) {
        row["sourceMatch"] =
            source_match_object(*product->second, types->at(match->product_id), match->basis, match->content);
        if (match->basis != "name") {
          row["sourceCategory"] = category_value(*categories, match->product_id);
          row["variantCount"] = variant_count(*variants, match->product_id);
        }
      }
    }
    rows.push_back(std::move(row));
    row_products.push_back(nullptr);
  }

  LibraryRowFilter filter{query->source, query->state, support::to_lowercase(query->text),
                          query->availability_status, std::move(linked)};
  std::vector<Value> kept;
  std::vector<const bdl::CatalogProductSummary*> kept_products;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!library_row_matches(filter, rows[i])) continue;
    kept.push_back(std::move(rows[i]));
    kept_products.push_back(row_products[i]);
  }
  rows = std::move(kept);
  row_products = std::move(kept_products);
  const auto found_categories = source_categories(rows);
  if (wanted_category) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!source_category_matches(*wanted_category, rows[i])) continue;
      if (out != i) {
        rows[out] = std::move(rows[i]);
        row_products[out] = row_products[i];
      }
      ++out;
    }
    rows.resize(out);
    row_products.resize(out);
  }
  Value reply = Value::object();
  reply["schemaVersion"] = "0.1";
  reply["total"] = static_cast<std::uint64_t>(rows.size());
  reply["offset"] = query->offset;
  reply["limit"] = query->limit;
  reply["sourceCategories"] = texts(found_categories);
  Value items = Value::array();
  for (std::uint64_t i = query->offset; i < rows.size() && i - query->offset < query->limit; ++i) {
    if (row_products[i]) rows[i]["product"] = serialize_catalog_product_summary(*row_products[i]);
    items.push_back(std::move(rows[i]));
  }
  reply["items"] = std::move(items);
  return reply;
}

}  // namespace qor::acquisition
