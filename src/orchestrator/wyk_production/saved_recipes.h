#pragma once
// Saved recipes of production lines: a recipe saved from an assembled line
// into the recipe store `recipes-v04` of the production data folder, the
// listing and loading of saved recipes, and a new line prepared from one.
//
// A saved recipe is written once under its id and never rewritten here; a
// revised recipe is saved under a new id. Every failure is a production
// error; store and JSON failures are store_failed with the failure's own
// text. Any thread; no lock of its own (the recipe store serialises its
// writers, and a document created meanwhile fails the write).
//
// The share text of a saved recipe is the codec of recipe/share.h.

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/recipe_document_store.h"
#include "orchestrator/task_contract.h"
#include "orchestrator/wyk_production/service.h"

namespace qor::orchestrator {

// The saved recipes' summaries in the store's order.
std::expected<std::vector<RecipeListEntry>, AppErrorV1> list_saved_recipes(const WykProductionService& service);

// The stored document of `recipe_id` as read, after checking that its recipe
// reads (store_failed with the reader's text), is valid (recipe_invalid) and
// carries that id (recipe_invalid "Recipe identity changed."). An absent
// document is recipe_missing; a store failure (a bad id too) store_failed.
std::expected<StoredRecipeDocument, AppErrorV1> load_saved_recipe(const WykProductionService& service,
                                                                  std::string_view recipe_id);
// The same, in the production data folder `data_folder`.
std::expected<StoredRecipeDocument, AppErrorV1> load_saved_recipe(const support::RootName& data_folder,
                                                                  std::string_view recipe_id);

// Saves the recipe of the line `run_id` as the new document `recipe_id`:
// refuses a line that needs a manual face-tracking replay, one not in phase
// "succeeded" or "ready" or whose project changed (inspect_required), and an
// id already saved (recipe_exists). The recipe's origin is written before
// the document and stays when the document write fails. The line file is
// written only to bring an older fingerprint text up to date.
std::expected<StoredRecipeDocument, AppErrorV1> save_line_recipe(WykProductionService& service,
                                                                 std::string_view run_id, std::string_view recipe_id,
                                                                 std::string_view title);

// Creates the line `run_id` from the saved recipe `recipe_id` with the
// editor at `editor_path`, which must be the recipe's exact Unity version
// (recipe_editor_mismatch). The line carries the recipe's id, pins,
// adjustments, source hashes and selection.
std::expected<void, AppErrorV1> prepare_line_from_recipe(WykProductionService& service, std::string_view run_id,
                                                         std::string_view recipe_id, std::string_view editor_path);

}  // namespace qor::orchestrator
