#include "acquisition/library_view/library_query.h"

#include <algorithm>
#include <future>
#include <system_error>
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
#include "bdl-store/rowid_runs.h"
#include "support/sqlite/wal_stamp.h"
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

// Connections of their own for reads of a file store that run side by
// side, each in a read transaction of one and the same commit: the file's
// commit stamp read the same before the first of them began and after the
// last had. None when the store is not a file in write-ahead mode, a
// connection cannot be had, or commits keep coming in between: the reads
// then run one after the other on the store's connection.
//
// The connections are the store's spare readers, opened on first use; they
// go back to the store out of their transactions when this ends, unless
// another call put its own back first. (They do not map the file: every
// commit by another connection unmaps it, and mapping it again page by page
// cost more than reading the pages.)
class SnapshotReaders {
 public:
  SnapshotReaders(bdl::BdlStore& store, std::size_t count) : store_(store) {
    if (!store.path()) return;
    {
      auto spare = store.spare_readers().lock();
      readers_ = std::exchange(*spare, {});
    }
    if (readers_.size() > count) readers_.erase(readers_.begin() + static_cast<std::ptrdiff_t>(count), readers_.end());
    while (readers_.size() < count) {
      support::sqlite::OpenOptions options;
      options.create = false;
      options.read_only = true;
      options.internal_mutex = false;  // each is used under its store's lock
      auto db = support::sqlite::Database::open(*store.path(), options);
      // A reader's pages are dropped at the next commit of another
      // connection, and a call reads most of them once: a small cache spares
      // the memory of a large one.
      if (!db || !db->exec("PRAGMA cache_size = -256")) {
        readers_.clear();
        return;
      }
      readers_.emplace_back(store.path(), std::move(*db));
    }
    if (!begin_together()) {
      hand_back();
      readers_.clear();
    }
  }
  SnapshotReaders(const SnapshotReaders&) = delete;
  SnapshotReaders& operator=(const SnapshotReaders&) = delete;
  ~SnapshotReaders() { hand_back(); }

  bool empty() const { return readers_.empty(); }
  bdl::BdlStore& operator[](std::size_t i) { return readers_[i]; }

 private:
  static bool begin(bdl::BdlStore& reader) {
    auto conn = reader.lock();
    return conn->exec("BEGIN").has_value() && conn->query_int64("SELECT COUNT(*) FROM bdl_meta").has_value();
  }
  static void end(bdl::BdlStore& reader) {
    auto conn = reader.lock();
    if (conn->in_transaction()) (void)conn->exec("COMMIT");
  }

  bool begin_together() {
    // The first reader, once it has read in write-ahead mode, has the file's
    // shared index mapped: its header changes with every commit.
    {
      auto conn = readers_.front().lock();
      auto wal = conn->prepare("PRAGMA journal_mode");
      if (!wal || !wal->step().value_or(false)) return false;
      auto mode = wal->get_text(0);
      if (!mode || *mode != "wal") return false;
    }
    if (!begin(readers_.front())) return false;
    std::optional<support::sqlite::WalCommitStampReader> stamps;
    {
      auto conn = readers_.front().lock();
      stamps.emplace(conn.get());
    }
    end(readers_.front());
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto before = stamps->read();
      if (!before) continue;  // a commit writing the header: look again
      for (auto& reader : readers_) {
        if (!begin(reader)) return false;
      }
      if (stamps->read() == before) return true;
      for (auto& reader : readers_) end(reader);
    }
    return false;
  }

  // Puts the readers that are out of their transactions back with the store.
  void hand_back() {
    std::vector<bdl::BdlStore> idle;
    for (auto& reader : readers_) {
      end(reader);
      if (!reader.lock()->in_transaction()) idle.push_back(std::move(reader));
    }
    readers_.clear();
    if (idle.empty()) return;
    auto spare = store_.spare_readers().lock();
    if (spare->empty()) *spare = std::move(idle);
  }

  bdl::BdlStore& store_;
  std::vector<bdl::BdlStore> readers_;
};

// What the item reads give: the items (removed ones still in), the edited
// entry metadata, the hidden product cards.
struct ItemReads {
  std::vector<bdl::WarehouseEntryCard> items;
  std::vector<bdl::LibraryEntryMetadata> metadata;
  std::unordered_set<std::string> removed_cards;
};

std::optional<ItemReads> read_items(bdl::BdlStore& store, bdl::ArtifactMode mode) {
  ItemReads out;
  auto items = bdl::list_warehouse_entries(store, mode);
  if (!items) return std::nullopt;
  out.items = std::move(*items);
  auto metadata = bdl::list_edited_entry_metadata(store);
  if (!metadata) return std::nullopt;
  out.metadata = std::move(*metadata);
  auto removed_cards = bdl::list_removed_product_cards(store);
  if (!removed_cards) return std::nullopt;
  out.removed_cards = std::move(*removed_cards);
  return out;
}

// Reads the store's part of the view: the copy states are observed over
// the evidence rows (into `states`) while the rest is read. A file store's
// products and items are read beside the evidence, on connections of their
// own that see the same commit.
std::expected<std::shared_ptr<const LibraryStoreView>, std::string> read_store_view(
    bdl::BdlStore& store, const std::filesystem::path& warehouse_root, bdl::ArtifactMode mode,
    std::future<CopyStates>& states, std::shared_ptr<const void> stale) {
  const std::string failed = "store_failed";
  auto view = std::make_shared<LibraryStoreView>();
  LibraryStoreView& d = *view;
  d.mode = mode;
  // The evidence is read on three connections (0 and its helpers), the
  // products on five (1 and its helpers), the items (2) and the downloads'
  // owners (3) on one each.
  constexpr std::size_t kEvidenceHelpers = 2;
  constexpr std::size_t kProductHelpers = 4;
  // Declared before the reads that use them: a read still running when this
  // ends early is waited for before its connection closes.
  SnapshotReaders readers(store, 4 + kEvidenceHelpers + kProductHelpers);
  const bool beside = !readers.empty();
  bdl::BdlStore& evidence_store = beside ? readers[0] : store;
  bdl::BdlStore& product_store = beside ? readers[1] : store;
  bdl::BdlStore& item_store = beside ? readers[2] : store;
  bdl::BdlStore& owner_store = beside ? readers[3] : store;
  std::vector<bdl::BdlStore*> evidence_helpers, product_helpers;
  for (std::size_t i = 0; beside && i < kEvidenceHelpers; ++i) evidence_helpers.push_back(&readers[4 + i]);
  for (std::size_t i = 0; beside && i < kProductHelpers; ++i) {
    product_helpers.push_back(&readers[4 + kEvidenceHelpers + i]);
  }
  auto read_products = [&product_store, &product_helpers] {
    return bdl::list_library_products(product_store, product_helpers);
  };
  auto read_item_rows = [&item_store, mode] { return read_items(item_store, mode); };
  // Every downloadable a copy is attributed by is a managed one (its own or
  // its archive parent's).
  auto read_owners = [&owner_store] { return bdl::list_managed_downloadable_products(owner_store); };
  std::future<bdl::BdlResult<bdl::LibraryProducts>> products;
  std::future<std::optional<ItemReads>> items;
  std::future<bdl::BdlResult<DownloadableProducts>> owners;
  // The view this one replaces is let go on the side, out of every read's way.
  std::future<void> released;
  if (beside) {
    products = bdl::run_beside(read_products);
    items = bdl::run_beside(read_item_rows);
    owners = bdl::run_beside(read_owners);
    released = bdl::run_beside([stale = std::move(stale)]() mutable { stale.reset(); });
  } else {
    products = std::async(std::launch::deferred, read_products);
    items = std::async(std::launch::deferred, read_item_rows);
    owners = std::async(std::launch::deferred, read_owners);
  }
  auto removed = bdl::list_removed_entry_ids(evidence_store);
  if (!removed) return std::unexpected(failed);
  d.removed_entries = std::move(*removed);
  auto rows = bdl::list_library_evidence(evidence_store, evidence_helpers);
  if (!rows) return std::unexpected(failed);
  d.rows = std::move(*rows);
  std::erase_if(d.rows, [&](const auto& row) { return d.removed_entries.contains(row.warehouse_item_id); });
  // The stored files are looked at while the rest is read from the store.
  // The rows stay where they are: the view is held by the caller's future
  // until the looks are done, also when this ends early.
  auto observe = [view, &warehouse_root] { return observe_copy_states(warehouse_root, view->rows); };
  states = bdl::run_beside(observe);
  // What needs no products is done while they may still be read.
  auto item_reads = items.get();
  if (!item_reads) return std::unexpected(failed);
  d.items = drop_removed_items(std::move(item_reads->items), d.removed_entries);
  d.metadata_products = entry_product_map(item_reads->metadata);
  d.metadata = entry_metadata_map(std::move(item_reads->metadata));
  d.removed_cards = std::move(item_reads->removed_cards);
  auto indexed = index_copy_rows(d.items, d.rows);
  auto catalog = products.get();
  if (!catalog) return std::unexpected(failed);
  d.products = std::move(*catalog);
  auto downloadables = owners.get();
  if (!downloadables) return std::unexpected(failed);
  d.downloadables = std::move(*downloadables);
  d.listed.reserve(d.products.rows.size());
  for (const auto& row : d.products.rows) {
    d.listed.push_back({d.products.view(row.product_id), d.products.optional(row.title)});
  }
  d.attribution = attribute_copies_by_store(std::move(indexed), d.items, d.listed, d.rows, d.downloadables,
                                            d.metadata_products);
  if (d.attribution.proof_candidates.empty()) {
    CopyStates unused;
    d.layout = std::make_shared<const LibraryLayout>(
        lay_out_rows(d, finish_copy_attribution(std::move(d.attribution), d.items, d.rows, unused, {})));
  }
  return view;
}

}  // namespace

std::expected<LibraryViewData, std::string> read_library_view(bdl::BdlStore& store,
                                                              const std::filesystem::path& warehouse_root,
                                                              bdl::ArtifactMode default_mode,
                                                              ReconcileProofMap& proofs) {
  const std::string failed = "store_failed";
  LibraryViewData d;
  // The shell asks for the list again and again while nothing changes: the
  // store's part is read again only when the file changed since the kept
  // read, through this connection or by another's commit. The stamp is taken
  // before the read, so a change that races the read only makes the next
  // call read again.
  auto stamp = bdl::read_store_change_stamp(store);
  if (!stamp) return std::unexpected(failed);
  std::shared_ptr<const void> stale;  // a kept read that is out of date
  {
    auto kept = store.library_view_cache().lock();
    if (kept->value && kept->own_changes == stamp->own_changes && kept->data_version == stamp->data_version) {
      auto view = std::static_pointer_cast<const LibraryStoreView>(kept->value);
      if (view->mode == default_mode) d.store = std::move(view);
    }
    if (!d.store) stale = std::exchange(kept->value, nullptr);
  }
  if (d.store) {
    d.states = observe_copy_states(warehouse_root, d.store->rows);
  } else {
    std::future<CopyStates> states;
    auto view = read_store_view(store, warehouse_root, default_mode, states, std::move(stale));
    if (!view) return std::unexpected(view.error());
    d.store = std::move(*view);
    d.states = states.get();
    std::shared_ptr<const void> replaced = d.store;
    {
      auto kept = store.library_view_cache().lock();
      kept->own_changes = stamp->own_changes;
      kept->data_version = stamp->data_version;
      std::swap(kept->value, replaced);
    }
  }
  if (d.store->layout) {
    d.layout = d.store->layout;
  } else {
    const LibraryStoreView& s = *d.store;
    auto held = proofs.lock();
    d.layout = std::make_shared<const LibraryLayout>(
        lay_out_rows(s, finish_copy_attribution(s.attribution, s.items, s.rows, d.states, *held)));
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

  std::optional<std::unordered_set<std::string>> linked;
  if (query->description_links_to) {
    auto targets = index_description_link_targets(store, *query->description_links_to);
    if (!targets) return std::unexpected(failed);
    linked.emplace(targets->begin(), targets->end());
  }
  auto view = read_library_view(store, warehouse_root, default_mode, *downloads.proofs);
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
  auto keep_products = [&](std::size_t from, std::size_t to, std::vector<KeptRow>& kept) {
    RowParts own;
    for (std::size_t i = from; i < to; ++i) {
      const std::uint32_t p = layout.listed[i];
      if (!open) product_parts(p, own);
      if (open || library_row_matches(filter, row_facts(own, d))) kept.push_back({p, true});
    }
  };
  // A large list is filtered in parts side by side, each part's rows kept in
  // order; every part reads the view only.
  constexpr std::size_t kRowsPerPart = 8192;
  constexpr std::size_t kMaxParts = 4;
  const std::size_t parts_count =
      open ? 1 : std::clamp<std::size_t>(layout.listed.size() / kRowsPerPart, 1, kMaxParts);
  const std::size_t part_rows = (layout.listed.size() + parts_count - 1) / parts_count;
  std::vector<std::vector<KeptRow>> kept_parts(parts_count);
  std::vector<std::future<void>> beside;
  for (std::size_t part = 1; part < parts_count; ++part) {
    const std::size_t from = std::min(layout.listed.size(), part * part_rows);
    const std::size_t to = std::min(layout.listed.size(), from + part_rows);
    beside.push_back(bdl::run_beside([&, from, to, part] { keep_products(from, to, kept_parts[part]); }));
  }
  keep_products(0, std::min(layout.listed.size(), part_rows), rows);
  for (std::size_t part = 1; part < parts_count; ++part) {
    beside[part - 1].get();
    rows.insert(rows.end(), kept_parts[part].begin(), kept_parts[part].end());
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
  // rows were matched to, in one read.
  const std::uint64_t first = std::min<std::uint64_t>(query->offset, rows.size());
  const std::uint64_t end = first + std::min<std::uint64_t>(query->limit, rows.size() - first);
  std::vector<std::int64_t> wanted_rowids;
  for (std::uint64_t i = first; i < end; ++i) {
    const std::size_t p = rows[i].product_row ? rows[i].index : layout.locals[rows[i].index].matched;
    if (p != NONE) wanted_rowids.push_back(d.products.rows[p].rowid);
  }
  auto summaries = bdl::read_catalog_summaries(store, wanted_rowids);
  if (!summaries) return std::unexpected(failed);
  Value items = Value::array();
  std::size_t next_summary = 0;
  for (std::uint64_t i = first; i < end; ++i) {
    const KeptRow& row = rows[i];
    Value v = Value::object();
    if (row.product_row) {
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
      if (!parts.local_entries->empty()) {
        Value list = Value::array();
        for (auto e : *parts.local_entries) {
          Value entry = Value::object();
          entry["entryId"] = d.items[e].warehouse_item_id;
          entry["displayName"] = d.items[e].display_name;
          list.push_back(std::move(entry));
        }
        v["localEntries"] = std::move(list);
      }
    } else {
      const auto& local = layout.locals[row.index];
      // The entry shows the artifacts of its unassigned copies only.
      bdl::WarehouseEntryCard item = d.items[local.item];
      item.artifacts = local.artifacts;
      v["kind"] = "local";
      v["entry"] = codec::encode(item);
      v["storage"] = build_storage_summary(local.unassigned, states);
      v["copyIds"] = copy_ids(local.unassigned);
      v["sourceCategory"] = category_value(category_of(row));
      if (auto it = d.metadata.find(item.warehouse_item_id); it != d.metadata.end()) {
        v["metadata"] = codec::encode(it->second);
      }
      if (local.matched != NONE) {
        auto& summary = (*summaries)[next_summary++];
        // A product that got a row of its own shows that row's present copies.
        if (std::ranges::binary_search(layout.listed, static_cast<std::uint32_t>(local.matched))) {
          summary.imported_artifacts =
              static_cast<std::uint32_t>(count_storage(layout.products[local.matched].copies, states).present);
        }
        const auto types = d.products.types(local.matched);
        v["sourceMatch"] = source_match_object(summary, std::vector<std::string>(types.begin(), types.end()),
                                               local.match->basis, local.match->content);
        if (local.match->basis != "name") {
          v["variantCount"] = static_cast<std::uint64_t>(d.products.rows[local.matched].variant_count);
        }
      }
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
