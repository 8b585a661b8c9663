#pragma once
// Sharing saved recipes and importing shared ones. Three operations on the
// recipe store `recipes-v04` of the production data folder:
//   build_recipe_share_plan  the recipe's materials with the marketplace
//                            items of the library that hold each package and
//                            the item proposed for it, under a plan digest;
//   export_shared_recipe     the share text and file text for the reviewed
//                            plan and the user's choices, which are kept (by
//                            content hash) in `recipe-source-choices.json`;
//   import_recipe            stores a shared recipe under an id derived from
//                            its content, after writing its origin.
// An origin file per recipe (`recipe-origins/<recipeId>.json`) says where a
// stored recipe came from; only a recipe whose material references were
// observed on its line, or that arrived with its sources, can be shared, and
// only while it still has the digest its origin records.
//
// Every failure is a production error; file, JSON and recipe store failures
// are recipe_store_failed with the error's own text. The operations run on
// the caller's thread and take no lock of their own: every file is replaced
// whole, so a reader sees the old or the new content, and the recipe store
// serialises its own writers.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "orchestrator/production_docs/production_recipe.h"
#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/production_docs/recipe_document_store.h"
#include "orchestrator/production_docs/recipe_share.h"
#include "orchestrator/task_contract.h"
#include "orchestrator/wyk_production/port.h"
#include "support/time.h"

namespace qor::orchestrator {

// Longest origin or choices file read (both stay far smaller).
inline constexpr std::size_t RECIPE_SHARE_FILE_READ_LIMIT = 16u << 20;

// The recipe store of the production data folder. `clock` stamps written
// documents; readers may leave it null.
RecipeDocumentStore production_recipe_store(const support::RootName& data_folder,
                                            support::ClockHandle clock = nullptr);

// <data folder>/recipe-origins/<recipeId>.json.
std::filesystem::path recipe_origin_path(const std::filesystem::path& data_folder, std::string_view recipe_id);

// Writes the origin as indented JSON, replacing the file whole; creates the
// folder (below the data folder, no link followed: a link at
// `recipe-origins` or at the file is recipe_store_failed). The recipe id
// must be a recipe document id.
std::expected<void, AppErrorV1> write_recipe_origin(const support::RootName& data_folder,
                                                    std::string_view recipe_id, const RecipeOrigin& origin);

// The origin of a recipe just saved from `line`: its digest, each material
// id mapped to the line's sources of the same content hash (in line order),
// whether the line's facts listed the used sources, no received sources.
std::expected<void, AppErrorV1> record_saved_recipe_origin(const support::RootName& data_folder,
                                                           const ProductionRun& line,
                                                           const ProductionRecipe& recipe);

// The origin of `recipe` when it allows sharing; recipe_reinspect_for_share
// when there is no origin file (read below the data folder; a link on the
// way is recipe_store_failed), or its digest is not the recipe's, or it has
// neither observed references nor received sources.
std::expected<RecipeOrigin, AppErrorV1> read_recipe_origin_for_share(const support::RootName& data_folder,
                                                                     const ProductionRecipe& recipe);

// The saved choices, content hash -> item number (empty without a file);
// recipe_source_choices_invalid "Saved source choices need repair." at the
// first entry that is not a lowercase 64-digit hash and an item number.
std::expected<std::map<std::string, std::string>, AppErrorV1> load_source_choices(
    const support::RootName& data_folder);

// The share plan of the saved recipe `recipe_id`. Asks `port` which library
// items hold each material.
std::expected<RecipeSharePlan, AppErrorV1> build_recipe_share_plan(const support::RootName& data_folder,
                                                                   WykProductionPort& port,
                                                                   std::string_view recipe_id);

// Exports the saved recipe when `reviewed_digest` is the plan's present
// digest; `choices` maps material ids to item numbers and overrides the
// plan's proposals. Non-empty choices are remembered by content hash.
std::expected<RecipeShareExport, AppErrorV1> export_shared_recipe(
    const support::RootName& data_folder, WykProductionPort& port, std::string_view recipe_id,
    std::string_view reviewed_digest, const std::map<std::string, std::string>& choices);

// Imports a share text or file text under "shared-" and the 64 digits of
// the shared recipe's digest. The first import writes the origin, then the
// document (revision 1); importing the same payload again returns the stored
// document unchanged; a different recipe under that id is
// recipe_import_conflict.
std::expected<StoredRecipeDocument, AppErrorV1> import_recipe(const support::RootName& data_folder,
                                                              support::ClockHandle clock, std::string_view text);

}  // namespace qor::orchestrator
