#pragma once
// The small evaluation steps the library list, the entry detail and the
// removal preview use to turn store rows into lookup tables and reply rows.

#include <filesystem>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bdl-store/entry_metadata.h"
#include "support/fs/root_name.h"
#include "bdl-store/library_evidence.h"
#include "bdl-store/store.h"
#include "bdl-store/warehouse.h"
#include "support/json/json.h"

namespace qor::acquisition {

// An empty object with room for `members` members. An object that grows
// copies its members as it goes (their keys are const), so reply rows are
// made at their size.
support::json::Value object_with_room(std::size_t members);

// One {copyId, entryId, fileName, artifactSha256, presence} object per copy
// whose role is original, in order. The presence is the stored-copy state of
// the first evidence row of the same copy id, "unreadable" without one.
std::vector<support::json::Value> entry_copy_rows(const std::vector<bdl::ArtifactCopy>& copies,
                                                  const std::vector<bdl::LibraryCopyEvidence>& evidence,
                                                  const support::RootName& warehouse_root);

// The items whose id is not in `removed`, in order.
std::vector<bdl::WarehouseEntryCard> drop_removed_items(std::vector<bdl::WarehouseEntryCard> items,
                                                        const std::unordered_set<std::string>& removed);

// Entry id -> the product its metadata names (rows without one add nothing).
std::unordered_map<std::string, std::string> entry_product_map(const std::vector<bdl::LibraryEntryMetadata>& rows);

// Entry id -> its metadata row (a later row for the same id wins).
std::unordered_map<std::string, bdl::LibraryEntryMetadata> entry_metadata_map(
    std::vector<bdl::LibraryEntryMetadata> rows);

}  // namespace qor::acquisition
