#pragma once
// library.list: the whole local library as one filtered, paged list of
// product rows (marketplace products owned or stored) and local rows
// (warehouse items whose files belong to no listed product). Reads the BDL
// store, the stored files, the download batches and the reconcile proofs;
// writes nothing.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "acquisition/library_download/service.h"
#include "support/fs/root_name.h"
#include "acquisition/library_view/attribution.h"
#include "bdl-store/change_stamp.h"
#include "bdl-store/entry_metadata.h"
#include "bdl-store/library_evidence.h"
#include "bdl-store/store.h"
#include "bdl-store/warehouse.h"
#include "support/guarded.h"
#include "support/json/json.h"

namespace qor::acquisition {

// How the copies fall into rows under one attribution. Copies are viewed in
// the store view's evidence rows, items named by their index there.
struct LibraryLayout {
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  using Copies = std::vector<const bdl::LibraryCopyEvidence*>;
  // A product's copies (evidence order) and the imported items holding
  // them (ascending, each once).
  struct ProductCopies {
    Copies copies;
    std::vector<std::size_t> local_entries;
  };
  // An item with copies no listed product holds, or with none at all: those
  // copies, the item's artifacts that are theirs, and the listed product it
  // most likely is (its index, NONE without a match).
  struct LocalRow {
    std::size_t item = 0;
    Copies unassigned;
    std::vector<bdl::WarehouseArtifactRef> artifacts;
    std::size_t matched = NONE;
    std::optional<EntryMatch> match;
  };
  CopyAttribution attribution;
  std::vector<ProductCopies> products;       // one per product of the store view
  std::vector<std::uint32_t> listed;          // the products that get a row, ascending
  std::vector<LocalRow> locals;               // in item order
};

// Everything the view reads from the store, and what follows from that
// alone. Kept with the store while the file is unchanged and shared by the
// calls that find it there; never changed once built, but for the page
// summaries it gathers.
struct LibraryStoreView {
  bdl::ArtifactMode mode = bdl::ArtifactMode::use_original_unitypackage;  // the items' fallback
  bdl::LibraryProducts products;     // complete products, by id
  std::vector<ListedProduct> listed;  // their ids and titles, in the same order
  std::unordered_set<std::string> removed_entries;
  std::unordered_set<std::string> removed_cards;               // hidden product cards
  std::vector<bdl::WarehouseEntryCard> items;                  // without removed entries or artifacts, by id
  std::vector<bdl::LibraryCopyEvidence> rows;                  // without removed entries
  CopyStates::Slots copy_slots;                                // CopyStates::slots_of(rows)
  std::unordered_map<std::string, bdl::LibraryEntryMetadata> metadata;  // edited entries, by id
  EntryProducts metadata_products;
  DownloadableProducts downloadables;                          // own or archive parent's
  // The layout when no copy waits on a proof (then the store decides it
  // alone); else the attribution's store part, which each call finishes
  // and lays out for itself.
  std::shared_ptr<const LibraryLayout> layout;
  StoreAttribution attribution;
  // The catalog summaries of the products pages have shown, by product
  // index: each read from the store the first time a page needs it.
  mutable support::Guarded<std::unordered_map<std::size_t, bdl::CatalogProductSummary>> summaries{
      "library page summaries"};
};

// The store's part of the view kept between calls while the store's file is
// unchanged: the last one read, with the store and its change stamp taken
// before that read. Any thread may use it; its lock is held only to look
// up or replace the kept view, never while the store's connection is used.
class LibraryViewCache {
 public:
  // The kept view when it was read from `store` in `mode` at `stamp`; else null.
  std::shared_ptr<const LibraryStoreView> find(const bdl::BdlStore& store, const bdl::StoreChangeStamp& stamp,
                                               bdl::ArtifactMode mode);
  // Keeps `view`, read from `store` after `stamp` was taken, in place of the
  // kept one.
  void keep(const bdl::BdlStore& store, const bdl::StoreChangeStamp& stamp,
            std::shared_ptr<const LibraryStoreView> view);

 private:
  struct Kept {
    const bdl::BdlStore* store = nullptr;  // compared only, never used: the view is of this store
    bdl::StoreChangeStamp stamp;           // taken before `view` was read
    std::shared_ptr<const LibraryStoreView> view;  // null until a read is kept
  };
  support::Guarded<Kept> kept_{"library view cache"};
};

// One call's view: the store's, the copy states observed (and refined by
// proofs) for this call, and the layout.
struct LibraryViewData {
  std::shared_ptr<const LibraryStoreView> store;
  CopyStates states;
  std::shared_ptr<const LibraryLayout> layout;
};

// Reads and attributes the library. The store's part is read (removed
// entries, evidence, products, items, metadata, hidden cards, the
// downloadable owners) unless `cache` (may be null) keeps one read from
// `store` in `default_mode` since which nothing was written to the file, by
// this connection or by another; a new read is kept there. The copy states
// are observed on every call, and the attribution finished with the proof
// map locked when a proof can change it. "store_failed" on any store error.
std::expected<LibraryViewData, std::string> read_library_view(bdl::BdlStore& store,
                                                              const support::RootName& warehouse_root,
                                                              bdl::ArtifactMode default_mode,
                                                              ReconcileProofMap& proofs, LibraryViewCache* cache);

// The reply value of library.list for `params` (null when absent), read
// through `downloads.library_view`, or an error word: "invalid_params", "store_failed", "batch_not_found".
std::expected<support::json::Value, std::string> library_query(bdl::BdlStore& store,
                                                               const support::RootName& warehouse_root,
                                                               bdl::ArtifactMode default_mode,
                                                               LibraryDownloadService& downloads,
                                                               const support::json::Value& params);

}  // namespace qor::acquisition
