#pragma once
// The removal plan: which stored copies a removal of a library entry or of a
// product's files would delete, which copies share their files on disk,
// which drafts and recipes would lose a source, and the digest the removal
// must carry. Reads only.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "acquisition/library_download/service.h"
#include "acquisition/library_maintenance/removal_records.h"
#include "acquisition/library_view/recipe_drafts.h"
#include "support/json/json.h"

namespace qor::acquisition {

struct RemovalPreviewPlan {
  support::json::Value preview;  // the library.removalPreview reply
  std::vector<PlannedFile> files;
};

// Builds the plan for `target` (narrowed to `copy_ids` when given), or one of
// "invalid_params", "target_not_found", "store_failed", "copy_not_found",
// "too_many_files", "reference_read_failed". `recipes` is the stored recipe
// documents when the provider has them.
std::expected<RemovalPreviewPlan, std::string> build_removal_plan(
    LibraryDownloadService& service, const RemovalTarget& target,
    const std::optional<std::vector<std::string>>& copy_ids, RecipeDraftStore& drafts,
    const orchestrator::RecipeDocumentStore* recipes);

// The planned file's JSON object with all eleven members.
support::json::Value planned_file_json(const PlannedFile& file);

}  // namespace qor::acquisition
