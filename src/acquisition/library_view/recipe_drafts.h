#pragma once
// Recipe selection drafts: one revisioned JSON document per draft in the
// folder "recipe-selection-drafts" beside the warehouse root, and the draft
// methods (list, get, save, addSelection, selectionStatus). Every method
// holds the draft store's lock for its whole run.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "bdl-store/store.h"
#include "support/fs/root_name.h"
#include "orchestrator/production_docs/recipe_document_store.h"
#include "support/guarded.h"
#include "support/json/json.h"

namespace qor::acquisition {

// The drafts behind their lock ("draft store poisoned").
using RecipeDraftStore = support::Guarded<orchestrator::RecipeDocumentStore>;

// A store over `folder` with the system clock; creates nothing on disk.
std::shared_ptr<RecipeDraftStore> new_recipe_draft_store(orchestrator::StoreFolder folder,
                                                         support::ClockHandle clock = support::new_system_clock());

// recipeDraft.list, .get, .save and .addSelection: the reply value or
// "invalid_params", "draft_not_found", "revision_conflict", "store_failed".
// Any other method is "invalid_params".
std::expected<support::json::Value, std::string> handle_recipe_draft_routes(RecipeDraftStore& drafts,
                                                                            std::string_view method,
                                                                            const support::json::Value& params);

// recipeDraft.selectionStatus: the draft as recipeDraft.get reads it, then
// the library state of each of its selections (the lock is released first).
std::expected<support::json::Value, std::string> get_draft_selection_status(bdl::BdlStore& store,
                                                                            const support::RootName& warehouse_root,
                                                                            RecipeDraftStore& drafts,
                                                                            const support::json::Value& params);

// "recipe-draft-" followed by 1 to 100 ASCII letters, digits, "_" or "-".
bool is_recipe_draft_id(std::string_view id);

}  // namespace qor::acquisition
