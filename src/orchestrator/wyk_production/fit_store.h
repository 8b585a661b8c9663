#pragma once
// The fit store: named garment fits kept as `fits/<fitId>.json` in the
// production data folder, at most MAX_STORED_FITS of them, found again by the
// identities of garment and Avatar (package hash, prefab path, item name)
// whenever a line assembles that garment onto that Avatar. There is no index
// and no cache: the folder is the store, read afresh by every operation, and
// every file is replaced whole by a rename.
//
// A stored fit whose `fitId` is not its file's name is damaged and counts as
// absent, so no operation on one fit can ever write over another's file.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orchestrator/production_docs/assembly_selection.h"
#include "orchestrator/production_docs/fit_documents.h"
#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/production_docs/recipe_document.h"
#include "orchestrator/task_contract.h"
#include "support/fs/root_name.h"
#include "support/time.h"

namespace qor::orchestrator {

inline constexpr std::size_t MAX_STORED_FITS = 500;
inline constexpr std::size_t MAX_FIT_OBJECTS = 2048;

// "fit-" and 1 to 72 ASCII letters, digits, "_" or "-".
bool is_valid_fit_id(std::string_view id);

// 1 to 80 Unicode scalar values, no control character (C0, DEL, C1), not
// only white space. Stored exactly as given.
bool is_valid_fit_name(std::string_view name);

// `<data_folder>/fits`.
std::filesystem::path fits_folder(const std::filesystem::path& data_folder);

// `<fits>/<id>.json`, or none for an id that breaks the id rule.
std::optional<std::filesystem::path> stored_fit_path(const std::filesystem::path& data_folder, std::string_view id);

// "fit-<nanoseconds of now>", with "_" appended while anything of that name
// plus ".json" exists in the folder. Nothing is created.
std::string new_fit_id(const support::RootName& data_folder, support::SystemTime now);

// Every readable, undamaged stored fit, by `fitId` descending in byte order.
// Never fails: a missing folder (or a link in its place) lists nothing,
// other entries are skipped.
std::vector<StoredFit> list_fits(const support::RootName& data_folder);
std::size_t count_stored_fits(const support::RootName& data_folder);

// The stored fit `id`, or none (bad id, unreadable, damaged).
std::optional<StoredFit> read_stored_fit(const support::RootName& data_folder, std::string_view id);

// Writes `fit` whole to the file its own id names (creating the folder).
// Errors: fit_invalid "Invalid fit identity.", store_failed (the OS text).
std::expected<void, AppErrorV1> write_stored_fit(const support::RootName& data_folder, const StoredFit& fit);

// The first listed fit whose garment and Avatar identities equal these.
std::optional<StoredFit> find_stored_fit(const support::RootName& data_folder, const FitIdentity& garment,
                                         const FitIdentity& avatar);

// The garment and Avatar identities of outfit `source_id` of `selection` on
// `line`, or none when a source or the Avatar prefab is not observed.
std::optional<std::pair<FitIdentity, FitIdentity>> resolve_fit_identities(const ProductionRun& line,
                                                                          const AssemblySelection& selection,
                                                                          std::string_view source_id);

// Renames fit `id`: fit_invalid for a bad name, fit_not_found "There is no
// saved fit with this ID." when it does not read; `updatedAt` becomes `now`.
std::expected<StoredFit, AppErrorV1> rename_fit(const support::RootName& data_folder, std::string_view id,
                                                std::string_view name, std::string_view now);

// Removes fit `id`: fit_not_found for a bad id or no file, store_failed.
std::expected<void, AppErrorV1> delete_fit(const support::RootName& data_folder, std::string_view id);

// The stored fit of every outfit of the line's current selection that has
// one, in selection order.
std::vector<FitRef> stored_fit_refs(const support::RootName& data_folder, const ProductionRun& line);

// The fits an assembly of `selection` applies, at most one per outfit in
// selection order: the first recipe fit whose `materialId` is the outfit
// source's material id (no fit id, no name), else the stored fit of its
// identities. Never fails.
std::vector<AppliedFit> collect_applied_fits(const support::RootName& data_folder, const ProductionRun& line,
                                             const AssemblySelection& selection,
                                             const std::vector<RecipeFit>& recipe_fits);

}  // namespace qor::orchestrator
