#pragma once
// Small computations of the library maintenance: the library state of each
// selection of a recipe selection draft, the per-file progress of a removal,
// the order of a removal preview's affected items, the copy ids a removal
// plan touches, and the removal of duplicate draft selections.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "acquisition/library_view/maintenance_records.h"
#include "support/fs/root_name.h"
#include "bdl-store/library_evidence.h"
#include "orchestrator/task_store/task_rows.h"
#include "support/json/json.h"

namespace qor::acquisition {

// True when the evidence row is one the selection (a JSON value) names: a
// "cloud" selection by one of the row's mapped products, any other by the
// row's artifact digest and, when it holds a warehouseItemId text, the row's
// item. A selection whose identity is not a text names nothing.
bool selection_matches_evidence(const support::json::Value& selection, const bdl::LibraryCopyEvidence& row);

// One {"index", "storedCopies", "presentCopies", "state"} object per
// selection, in order; the index counts from `first_index`. Looks at the
// stored files of the matching rows.
std::vector<support::json::Value> selection_library_states(const support::json::Value& selections,
                                                           const std::vector<bdl::LibraryCopyEvidence>& rows,
                                                           const support::RootName& warehouse_root,
                                                           std::uint64_t first_index = 0);

// One object per planned file, in plan order: the resolved result's entry
// for the file, copied unchanged, when `resolved` lists it; else {copyId,
// entryId, fileName, phase, errorCode} from the newest removal event of the
// file at or below `revision_bound` ("pending" and null without one).
std::vector<support::json::Value> removal_file_progress(const std::vector<PlannedFile>& files,
                                                        const support::json::Value* resolved,
                                                        const std::vector<orchestrator::TaskEvent>& events,
                                                        std::uint64_t revision_bound);

// The order of affected items: by "kind", then "id" (texts byte-wise; a
// non-text before any text; two non-texts equal). Use with a stable sort.
bool library_item_kind_id_less(const support::json::Value& a, const support::json::Value& b);

// Adds every planned file's copy id and then its affected copy ids.
void plan_touched_copy_ids(const std::vector<PlannedFile>& files, std::set<std::string>& ids);

// A selection's identity for de-duplication.
using SelectionKey = std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::string>>;

// The selections without those whose (source, identity, variantName,
// warehouseItemId) is already in `keys` or met before; `keys` gains the
// survivors' keys.
std::vector<DraftSelection> dedupe_draft_selections(std::vector<DraftSelection> selections,
                                                    std::set<SelectionKey>& keys);

}  // namespace qor::acquisition
