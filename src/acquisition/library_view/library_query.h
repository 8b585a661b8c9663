#pragma once
// library.list: the whole local library as one filtered, paged list of
// product rows (marketplace products owned or stored) and local rows
// (warehouse items whose files belong to no listed product). Reads the BDL
// store, the stored files, the download batches and the reconcile proofs;
// writes nothing.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "acquisition/library_download/service.h"
#include "acquisition/library_view/attribution.h"
#include "bdl-store/entry_metadata.h"
#include "bdl-store/library_evidence.h"
#include "bdl-store/store.h"
#include "bdl-store/warehouse.h"
#include "support/json/json.h"

namespace qor::acquisition {

// Everything the view joins, read once; the copy states observed and refined.
struct LibraryViewData {
  bdl::LibraryProducts products;        // complete products, by id
  std::vector<ListedProduct> listed;     // their ids and titles, in the same order
  std::unordered_set<std::string> removed_entries;
  std::vector<bdl::WarehouseEntryCard> items;                  // without removed entries
  std::vector<bdl::LibraryCopyEvidence> rows;                  // without removed entries
  std::vector<bdl::LibraryEntryMetadata> metadata;
  EntryProducts metadata_products;
  DownloadableProducts downloadables;                          // own or archive parent's
  CopyStateMap states;
  CopyAttribution attribution;
};

// Reads and attributes the library: removed entries, evidence (whose copy
// states are observed meanwhile), products, items, metadata, the
// downloadable owners, then the attribution with the proof map locked.
// "store_failed" on any store error.
std::expected<LibraryViewData, std::string> read_library_view(bdl::BdlStore& store,
                                                              const std::filesystem::path& warehouse_root,
                                                              bdl::ArtifactMode default_mode,
                                                              ReconcileProofMap& proofs);

// The reply value of library.list for `params` (null when absent), or an
// error word: "invalid_params", "store_failed", "batch_not_found".
std::expected<support::json::Value, std::string> library_query(bdl::BdlStore& store,
                                                               const std::filesystem::path& warehouse_root,
                                                               bdl::ArtifactMode default_mode,
                                                               LibraryDownloadService& downloads,
                                                               const support::json::Value& params);

}  // namespace qor::acquisition
