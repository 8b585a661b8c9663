#include "acquisition/library_view/library_query.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "acquisition/catalog/catalog_wire.h"
#include "acquisition/catalog/description_dependencies.h"
#include "acquisition/library_view/query_records.h"
#include "acquisition/library_view/view_helpers.h"
#include "acquisition/warehouse/wire_records.h"
#include "bdl-store/change_stamp.h"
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

Value texts(std::span<const std::string> list) {
  Value v = Value::array();
  for (const auto& s : list) v.push_back(s);
  return v;
}

Value copy_ids(const Rows& rows) {
  Value v = Value::array();
  for (const auto* row : rows) v.push_back(row->copy_id);
  return v;
}

Value category_value(const std::optional<std::string_view>& category) {
  if (!category) return nullptr;
  return std::string(*category);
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

constexpr std::size_t NONE = LibraryLayout::NONE;

// What a row is made of before it is written. The filter and the categories
// look at every candidate row through this; only the rows of the page become
// JSON.
struct RowParts {
  bool product_row = false;
  std::size_t index = 0;  // into the products (product row) or the items (local row)
  const Rows* copies = nullptr;  // the product's copies, or the item's unassigned ones
  StorageCounts storage;
  const Value* operation = nullptr;                      // product rows: the chosen batch, if any
  const std::vector<std::size_t>* local_entries = nullptr;  // product rows: imported items holding its copies
  const std::vector<bdl::WarehouseArtifactRef>* artifacts = nullptr;  // local rows: those of its copies
  std::size_t matched = NONE;              // local rows: the listed product of the source match
};

// A row that passed the filter: a product, or an entry of the local rows.
struct KeptRow {
  std::uint32_t index = 0;
  bool product_row = false;
};

LibraryRowFacts::Count count_of(std::uint64_t n) {
  return n > 0 ? LibraryRowFacts::Count::positive : LibraryRowFacts::Count::zero;
}

std::optional<std::string_view> text_member(const Value* object, const char* key) {
  if (!object || !object->is_object()) return std::nullopt;
  auto it = object->find(key);
  if (it == object->end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

// The facts of a row as its JSON form would show them.
LibraryRowFacts row_facts(const RowParts& row, const LibraryStoreView& d) {
  LibraryRowFacts f;
  f.product_row = row.product_row;
  f.storage_state = row.storage.state;
  f.stored = count_of(row.storage.stored);
  f.present = count_of(row.storage.present);
  f.missing = count_of(row.storage.missing);
  if (row.storage.unexpanded_archives > 0) f.unexpanded = LibraryRowFacts::Count::positive;
  if (row.product_row) {
    const auto& p = d.products.rows[row.index];
    f.product_id = d.products.view(p.product_id);
    f.title = d.products.optional(p.title);
    f.shop_name = d.products.optional(p.shop_name);
    f.variant_name = d.products.optional(p.variant_name);
    f.availability_status = bdl::availability_status_word(p.availability_status);
    f.sources = d.products.types(row.index);
    f.has_local_entries = !row.local_entries->empty();
    f.operation_state = text_member(row.operation, "state");
    f.recovery_disposition = text_member(row.operation, "recoveryDisposition");
    return f;
  }
  const auto& item = d.items[row.index];
  f.entry_id = item.warehouse_item_id;
  f.display_name = item.display_name;
  f.folder_name = item.folder_name;
  f.entry_kind = item.kind;
  for (const auto& a : *row.artifacts) f.artifact_paths.push_back(a.relative_path);
  if (row.matched != NONE) {
    const auto& p = d.products.rows[row.matched];
    f.match_title = d.products.optional(p.title);
    f.match_id = d.products.view(p.product_id);
    f.match_shop_name = d.products.optional(p.shop_name);
    f.match_availability_status = bdl::availability_status_word(p.availability_status);
    f.sources = d.products.types(row.matched);
  }
  return f;
}

// The index of the product with this id, or NONE (products are in id order).
std::size_t product_index(const bdl::LibraryProducts& products, std::string_view id) {
  auto it = std::ranges::lower_bound(products.rows, id, {}, [&](const bdl::LibraryProducts::Row& p) {
    return products.view(p.product_id);
  });
  if (it == products.rows.end() || products.view(it->product_id) != id) return NONE;
  return static_cast<std::size_t>(it - products.rows.begin());
}

// Copies per product, and the local rows, under `attribution` (made over
// the view's listed products, items and rows).
LibraryLayout lay_out_rows(const LibraryStoreView& d, CopyAttribution attribution) {
  LibraryLayout layout;
  layout.attribution = std::move(attribution);
  const auto& copy_products = layout.attribution.copy_products;
  const auto& row_items = layout.attribution.row_items;
  const std::size_t product_count = d.products.rows.size();
  layout.products.resize(product_count);
  // Copies per product, and the unassigned ones per item, in evidence order.
  // An item with rows only some product holds gets no local row.
  std::vector<Rows> unassigned_rows(d.items.size());
  std::vector<bool> item_has_rows(d.items.size(), false);
  for (std::size_t r = 0; r < d.rows.size(); ++r) {
    const auto& row = d.rows[r];
    const auto item = row_items[r];
    if (item != CopyAttribution::NONE) item_has_rows[item] = true;
    if (copy_products.attributed(r)) {
      for (const auto product : copy_products.of(r)) layout.products[product].copies.push_back(&row);
    } else if (item != CopyAttribution::NONE) {
      unassigned_rows[item].push_back(&row);
    }
  }

  // A product is listed when the user owns it or has copies of it, and its
  // card was not removed.
  for (std::size_t p = 0; p < product_count; ++p) {
    auto& product = layout.products[p];
    if (product.copies.empty() && d.products.rows[p].type_count == 0) continue;
    if (!d.removed_cards.empty() && d.removed_cards.contains(std::string(d.products.id(p)))) continue;
    layout.listed.push_back(static_cast<std::uint32_t>(p));
    for (const auto* copy : product.copies) {
      const auto index = row_items[static_cast<std::size_t>(copy - d.rows.data())];
      if (index != CopyAttribution::NONE && d.items[index].kind == "imported_material") {
        product.local_entries.push_back(index);
      }
    }
    if (product.local_entries.size() > 1) {
      std::ranges::sort(product.local_entries);
      product.local_entries.erase(std::unique(product.local_entries.begin(), product.local_entries.end()),
                                  product.local_entries.end());
    }
  }

  // Local rows: items with unassigned copies or with none at all.
  for (std::size_t i = 0; i < d.items.size(); ++i) {
    const auto& item = d.items[i];
    if (unassigned_rows[i].empty() && item_has_rows[i]) continue;  // every copy belongs to a listed product
    Rows unassigned = std::move(unassigned_rows[i]);
    LibraryLayout::LocalRow local;
    local.item = i;
    // The artifacts of those copies, by relative path (one copy per path in
    // an item), as the item's own listing would show them.
    local.artifacts.reserve(unassigned.size());
    for (const auto* row : unassigned) {
      local.artifacts.push_back(
          {row->relative_path, row->artifact_sha256, row->artifact_state, row->size_bytes, row->role});
    }
    std::ranges::sort(local.artifacts, {}, &bdl::WarehouseArtifactRef::relative_path);
    std::optional<std::string> named;
    if (auto it = d.metadata_products.find(item.warehouse_item_id); it != d.metadata_products.end()) {
      named = it->second;
    }
    if (auto match =
            match_entry_product(item, unassigned, d.listed, layout.attribution.product_contents, named)) {
      if (const auto p = product_index(d.products, match->product_id); p != NONE) {
        local.matched = p;
        local.match = std::move(match);
      }
    }
    local.unassigned = std::move(unassigned);
    layout.locals.push_back(std::move(local));
  }
  return layout;
}

// Reads the store's part of the view, one table after the other on the
// store's connection.
std::expected<std::shared_ptr<const LibraryStoreView>, std::string> read_store_view(bdl::BdlStore& store,
                                                                                    bdl::ArtifactMode mode) {
  const std::string failed = "store_failed";
  auto view = std::make_shared<LibraryStoreView>();
  LibraryStoreView& d = *view;
  d.mode = mode;
  auto removed = bdl::list_removed_entry_ids(store);
  if (!removed) return std::unexpected(failed);
  d.removed_entries = std::move(*removed);
  auto rows = bdl::list_library_evidence(store);
  if (!rows) return std::unexpected(failed);
  d.rows = std::move(*rows);
  std::erase_if(d.rows, [&](const auto& row) { return d.removed_entries.contains(row.warehouse_item_id); });
  d.copy_slots = CopyStates::slots_of(d.rows);
  auto items = bdl::list_warehouse_entries(store, mode);
  if (!items) return std::unexpected(failed);
  d.items = drop_removed_items(std::move(*items), d.removed_entries);
  auto metadata = bdl::list_edited_entry_metadata(store);
  if (!metadata) return std::unexpected(failed);
  d.metadata_products = entry_product_map(*metadata);
  d.metadata = entry_metadata_map(std::move(*metadata));
  auto removed_cards = bdl::list_removed_product_cards(store);
  if (!removed_cards) return std::unexpected(failed);
  d.removed_cards = std::move(*removed_cards);
  auto catalog = bdl::list_library_products(store);
  if (!catalog) return std::unexpected(failed);
  d.products = std::move(*catalog);
  // Every downloadable a copy is attributed by is a managed one (its own or
  // its archive parent's).
  auto downloadables = bdl::list_managed_downloadable_products(store);
  if (!downloadables) return std::unexpected(failed);
  d.downloadables = std::move(*downloadables);
  d.listed.reserve(d.products.rows.size());
  for (const auto& row : d.products.rows) {
    d.listed.push_back({d.products.view(row.product_id), d.products.optional(row.title)});
  }
  d.attribution = attribute_copies_by_store(index_copy_rows(d.items, d.rows), d.items, d.listed, d.rows,
                                            d.downloadables, d.metadata_products);
  if (d.attribution.proof_candidates.empty()) {
    CopyStates unused;
    d.layout = std::make_shared<const LibraryLayout>(
        lay_out_rows(d, finish_copy_attribution(std::move(d.attribution), d.items, d.rows, unused, {})));
  }
  return view;
}

// The JSON form of a local row; `summary` is the matched product's (null
// without a match).
Value local_row_value(const LibraryStoreView& d, const LibraryLayout& layout, const CopyStates& states,
                      const LibraryLayout::LocalRow& local, std::optional<std::string_view> category,
                      bdl::CatalogProductSummary* summary) {
  Value v = object_with_room(8);
  // The entry shows the artifacts of its unassigned copies only.
  bdl::WarehouseEntryCard item = d.items[local.item];
  item.artifacts = local.artifacts;
  v["kind"] = "local";
  v["entry"] = codec::encode(item);
  v["storage"] = build_storage_summary(local.unassigned, states);
  v["copyIds"] = copy_ids(local.unassigned);
  v["sourceCategory"] = category_value(category);
  if (auto it = d.metadata.find(item.warehouse_item_id); it != d.metadata.end()) {
    v["metadata"] = codec::encode(it->second);
  }
  if (!summary) return v;
  // A product that got a row of its own shows that row's present copies.
  if (std::ranges::binary_search(layout.listed, static_cast<std::uint32_t>(local.matched))) {
    summary->imported_artifacts =
        static_cast<std::uint32_t>(count_storage(layout.products[local.matched].copies, states).present);
  }
  const auto types = d.products.types(local.matched);
  v["sourceMatch"] = source_match_object(*summary, std::vector<std::string>(types.begin(), types.end()),
                                         local.match->basis, local.match->content);
  if (local.match->basis != "name") {
    v["variantCount"] = static_cast<std::uint64_t>(d.products.rows[local.matched].variant_count);
  }
  return v;
}

// The catalog summaries of `products` (indexes into the view's products), in
// that order; those the view lacks are read in one read and kept there.
std::optional<std::vector<bdl::CatalogProductSummary>> page_summaries(bdl::BdlStore& store, const LibraryStoreView& d,
                                                                      const std::vector<std::size_t>& products) {
  std::vector<std::size_t> unread;
  std::vector<std::int64_t> rowids;
  for (const auto p : products) {
    if (d.summaries.lock()->contains(p)) continue;
    unread.push_back(p);
    rowids.push_back(d.products.rows[p].rowid);
  }
  if (!unread.empty()) {
    auto read = bdl::read_catalog_summaries(store, rowids);
    if (!read) return std::nullopt;
    auto kept = d.summaries.lock();
    for (std::size_t i = 0; i < unread.size(); ++i) kept->try_emplace(unread[i], std::move((*read)[i]));
  }
  auto kept = d.summaries.lock();
  std::vector<bdl::CatalogProductSummary> out;
  for (const auto p : products) out.push_back(kept->at(p));
  return out;
}

}  // namespace

std::shared_ptr<const LibraryStoreView> LibraryViewCache::find(const bdl::BdlStore& store,
                                                               const bdl::StoreChangeStamp& stamp,
                                                               bdl::ArtifactMode mode) {
  auto kept = kept_.lock();
  if (kept->store != &store || kept->stamp != stamp || !kept->view || kept->view->mode != mode) return nullptr;
  return kept->view;
}

void LibraryViewCache::keep(const bdl::BdlStore& store, const bdl::StoreChangeStamp& stamp,
                            std::shared_ptr<const LibraryStoreView> view) {
  auto kept = kept_.lock();
  kept->store = &store;
  kept->stamp = stamp;
  // The view this one replaces goes when the lock is let go, unless a call
  // still holds it.
  std::swap(kept->view, view);
}

std::expected<LibraryViewData, std::string> read_library_view(bdl::BdlStore& store,
                                                              const support::RootName& warehouse_root,
                                                              bdl::ArtifactMode default_mode,
                                                              ReconcileProofMap& proofs, LibraryViewCache* cache) {
  LibraryViewData d;
  // The shell asks for the list again and again while nothing changes: the
  // store's part is read again only when the file changed since the kept
  // read, through this connection or by another's commit. The stamp is taken
  // before the read, so a change that races the read only makes the next
  // call read again.
  auto stamp = bdl::read_store_change_stamp(store);
  if (!stamp) return std::unexpected(std::string("store_failed"));
  if (cache) d.store = cache->find(store, *stamp, default_mode);
  if (!d.store) {
    auto view = read_store_view(store, default_mode);
    if (!view) return std::unexpected(view.error());
    d.store = std::move(*view);
    if (cache) cache->keep(store, *stamp, d.store);
  }
  d.states = observe_copy_states(warehouse_root, d.store->rows, &d.store->copy_slots);
  d.layout = d.store->layout;
  if (!d.layout) {
    const LibraryStoreView& s = *d.store;
    auto held = proofs.lock();
    auto warehouse = support::BeneathDir::open_root(warehouse_root);
    d.layout = std::make_shared<const LibraryLayout>(lay_out_rows(
        s, finish_copy_attribution(s.attribution, s.items, s.rows, d.states, *held, warehouse ? &*warehouse : nullptr)));
  }
  return d;
}

std::expected<Value, std::string> library_query(bdl::BdlStore& store, const support::RootName& warehouse_root,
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

  std::optional<std::unordered_set<std::string>> linked;
  if (query->description_links_to) {
    auto targets = index_description_link_targets(store, *query->description_links_to);
    if (!targets) return std::unexpected(failed);
    linked.emplace(targets->begin(), targets->end());
  }
  auto view = read_library_view(store, warehouse_root, default_mode, *downloads.proofs, downloads.library_view.get());
  if (!view) return std::unexpected(view.error());
  const LibraryStoreView& d = *view->store;
  const LibraryLayout& layout = *view->layout;
  const CopyStates& states = view->states;
  auto batches = list_library_download_batches(downloads);
  if (!batches) return std::unexpected(batches.error());
  auto operations = chosen_batches(*batches);

  auto operation_of = [&](std::string_view product) -> const Value* {
    if (operations.empty()) return nullptr;
    auto op = operations.find(std::string(product));
    return op == operations.end() ? nullptr : &op->second;
  };
  auto product_parts = [&](std::size_t p, RowParts& parts) {
    const auto& product = layout.products[p];
    parts.product_row = true;
    parts.index = p;
    parts.copies = &product.copies;
    parts.storage = count_storage(product.copies, states);
    parts.operation = operation_of(d.products.id(p));
    parts.local_entries = &product.local_entries;
    parts.artifacts = nullptr;
    parts.matched = NONE;
  };
  auto local_parts = [&](const LibraryLayout::LocalRow& local, RowParts& parts) {
    parts.product_row = false;
    parts.index = local.item;
    parts.copies = &local.unassigned;
    parts.storage = count_storage(local.unassigned, states);
    parts.operation = nullptr;
    parts.local_entries = nullptr;
    parts.artifacts = &local.artifacts;
    parts.matched = local.matched;
  };
  // A row's "sourceCategory": the product's; for a local row the matched
  // product's unless it was matched by name; else none (null).
  auto category_of = [&](const KeptRow& row) -> std::optional<std::string_view> {
    if (row.product_row) return d.products.optional(d.products.rows[row.index].source_category);
    const auto& local = layout.locals[row.index];
    if (local.matched == NONE || local.match->basis == "name") return std::nullopt;
    return d.products.optional(d.products.rows[local.matched].source_category);
  };

  // Product rows, then local rows, through the filter.
  LibraryRowFilter filter{query->source, query->state, support::to_lowercase(query->text),
                          query->availability_status, std::move(linked)};
  std::vector<KeptRow> rows;
  rows.reserve(layout.listed.size() + layout.locals.size());
  RowParts parts;
  // The shell's plain listing keeps every row: no row's facts are needed.
  const bool open = library_row_filter_is_open(filter);
  for (const std::uint32_t p : layout.listed) {
    if (!open) product_parts(p, parts);
    if (open || library_row_matches(filter, row_facts(parts, d))) rows.push_back({p, true});
  }
  for (std::size_t l = 0; l < layout.locals.size(); ++l) {
    if (!open) local_parts(layout.locals[l], parts);
    if (open || library_row_matches(filter, row_facts(parts, d))) {
      rows.push_back({static_cast<std::uint32_t>(l), false});
    }
  }
  std::vector<std::string> found_categories;
  for (const auto& row : rows) {
    if (auto category = category_of(row)) found_categories.emplace_back(*category);
  }
  std::ranges::sort(found_categories);
  found_categories.erase(std::unique(found_categories.begin(), found_categories.end()), found_categories.end());
  if (wanted_category) {
    std::erase_if(rows, [&](const KeptRow& row) {
      return !json_values_equal(*wanted_category, category_value(category_of(row)));
    });
  }

  // The page: full summaries of its products and of the products its local
  // rows were matched to.
  const std::uint64_t first = std::min<std::uint64_t>(query->offset, rows.size());
  const std::uint64_t end = first + std::min<std::uint64_t>(query->limit, rows.size() - first);
  std::vector<std::size_t> wanted;
  for (std::uint64_t i = first; i < end; ++i) {
    const std::size_t p = rows[i].product_row ? rows[i].index : layout.locals[rows[i].index].matched;
    if (p != NONE) wanted.push_back(p);
  }
  auto summaries = page_summaries(store, d, wanted);
  if (!summaries) return std::unexpected(failed);
  Value items = Value::array();
  std::size_t next_summary = 0;
  for (std::uint64_t i = first; i < end; ++i) {
    const KeptRow& row = rows[i];
    Value v;
    if (row.product_row) {
      v = object_with_room(9);
      product_parts(row.index, parts);
      auto& summary = (*summaries)[next_summary++];
      summary.imported_artifacts = static_cast<std::uint32_t>(parts.storage.present);
      v["kind"] = "product";
      v["product"] = serialize_catalog_product_summary(summary);
      v["variantCount"] = static_cast<std::uint64_t>(d.products.rows[row.index].variant_count);
      v["sources"] = texts(d.products.types(row.index));
      v["sourceCategory"] = category_value(category_of(row));
      v["storage"] = storage_summary_value(parts.storage);
      v["copyIds"] = copy_ids(*parts.copies);
      v["operation"] = parts.operation ? *parts.operation : Value(nullptr);
      for (auto e : *parts.local_entries) {
        v["localEntries"].push_back(
            Value{{"entryId", d.items[e].warehouse_item_id}, {"displayName", d.items[e].display_name}});
      }
    } else {
      const auto& local = layout.locals[row.index];
      bdl::CatalogProductSummary* summary = local.matched != NONE ? &(*summaries)[next_summary++] : nullptr;
      v = local_row_value(d, layout, states, local, category_of(row), summary);
    }
    items.push_back(std::move(v));
  }
  Value reply = Value::object();
  reply["schemaVersion"] = "0.1";
  reply["total"] = static_cast<std::uint64_t>(rows.size());
  reply["offset"] = query->offset;
  reply["limit"] = query->limit;
  reply["sourceCategories"] = texts(found_categories);
  reply["items"] = std::move(items);
  return reply;
}

}  // namespace qor::acquisition
