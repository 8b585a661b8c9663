#pragma once
// The five removal methods of the library family (preview, removal, status,
// pending list, resolve) and the guard that keeps downloads off the files of
// unfinished removals.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "acquisition/library_download/service.h"
#include "acquisition/library_view/recipe_drafts.h"
#include "support/json/json.h"

namespace qor::acquisition {

// The reply value of one removal method, or a failure word ("invalid_params",
// "removal_not_found", "inspection_not_required", "target_not_found",
// "too_many_files", "copy_not_found", "preview_changed", "removal_conflict",
// "file_busy", "store_failed", "reference_read_failed"). `recipes` is the
// stored recipe documents when the provider has them.
std::expected<support::json::Value, std::string> handle_library_removal_route(
    LibraryDownloadService& service, std::string_view method, const support::json::Value& params,
    RecipeDraftStore& drafts, const orchestrator::RecipeDocumentStore* recipes);

// What a removal method's failure word is to the route that answers it.
enum class RemovalFailureKind { refused, conflict, internal };
RemovalFailureKind removal_failure_kind(std::string_view word);

// Whether the pending removal whose stored plan is `plan_text` names the
// product or one of the copies (or a file at one of their locations);
// "store_failed" when the plan or the library cannot be read.
std::expected<bool, std::string> pending_removal_conflicts(const std::string& plan_text,
                                                           const std::vector<std::string>& copy_ids,
                                                           const std::string& product_id, bdl::BdlStore& store);

}  // namespace qor::acquisition
