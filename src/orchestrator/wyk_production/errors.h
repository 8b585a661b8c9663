#pragma once
// The production error and the small mappings around it. Every refusal and
// failure of production lines, of the production port and of the recipe,
// fit and release work leaves as one kind of application error:
//
//   code            "qor.wyk_production." + a snake_case short code
//   category        validation (whatever the cause: storage and files too)
//   messageKey      "errors.wykProduction.failed" (one key for every code)
//   params          exactly {"detail": <English sentence or error text>}
//   recoverable     true;  retryable false
//   correlationId   "wyk-production";  no fieldPath, no redactedContext
//
// The one exception is the cancelled error of production task bodies,
// which keeps the task runtime's code and category.
//
// Every function here is pure, holds no state, never fails and may be called
// from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "orchestrator/io_error.h"
#include "orchestrator/production_docs/fit_documents.h"
#include "orchestrator/production_docs/recipe_document_store.h"
#include "orchestrator/task_contract.h"
#include "support/codec/codec.h"
#include "support/json/lexer.h"

namespace qor::orchestrator {

inline constexpr std::string_view PRODUCTION_ERROR_PREFIX = "qor.wyk_production.";
inline constexpr std::string_view PRODUCTION_MESSAGE_KEY = "errors.wykProduction.failed";
inline constexpr std::string_view PRODUCTION_CORRELATION_ID = "wyk-production";

// The production error for `short_code` (used unchanged) with `detail` as
// its only parameter.
AppErrorV1 production_error(std::string_view short_code, std::string detail);

// store_failed, its detail the error's own text: the I/O message, the JSON
// reader's message (position included), or the recipe store's text
// ("revision conflict: stored revision is N", "invalid recipe id",
// "recipe store io: <text>").
AppErrorV1 production_store_failed_io(const IoError& error);
AppErrorV1 production_store_failed_json(const support::json::JsonError& error);
AppErrorV1 production_store_failed_json(const codec::CodecError& error);
AppErrorV1 production_store_failed_recipe(const RecipeStoreError& error);

// delete_failed with the I/O message (removing a line).
AppErrorV1 delete_failed_error(const IoError& error);

// preview_invalid "A preview path is outside the work project's preview
// folder: <path>".
AppErrorV1 preview_outside_folder_error(std::string_view path);
// preview_missing "<path>: <I/O message>".
AppErrorV1 preview_missing_error(std::string_view path, const IoError& error);

// Decode failures with fixed sentences; the reader's message is not kept.
AppErrorV1 invalid_stored_recipe_error();      // recipe_scene_unverified "Invalid stored Recipe."
AppErrorV1 unbound_recipe_comparison_error();  // recipe_scene_unverified "Could not bind the Recipe comparison."
AppErrorV1 unverified_recipe_result_error();   // recipe_result_unverified "Unity did not verify the resulting Recipe settings."

// Marks the failed step of a version restore: a production error whose
// short code is the old code without "qor.wyk_production." (or the whole
// old code when it has another prefix) and whose detail is "The restore's
// <step> step failed: <old detail>". The old detail is the text of its
// `detail` parameter, or the old code when there is no text `detail`. Only
// code and detail survive: category, flags and other parameters are dropped.
AppErrorV1 restore_step_error(std::string_view step, const AppErrorV1& error);

// restore_step_error("assembly", inspect_required "Reinspect the current
// Avatar identity before editing.").
AppErrorV1 restore_inspect_required_error();

// The reason word of a failed upload: "cancelled" (category cancelled,
// whatever the code), "timeout" (upload_timeout), "editor_unavailable"
// (editor_unavailable, open_failed), else "unknown". Codes compare whole and
// case-sensitively.
std::string_view classify_upload_failure(const AppErrorV1& error);

// What a production task body returns once its task's cancellation has been
// requested: qor.task.cancelled, category cancelled, "errors.task.cancelled",
// correlation "wyk-production", recoverable, no params.
AppErrorV1 production_cancelled_error();

// The fit baseline of `.qor/wyk-fit-baseline.json`, or none for anything
// that does not decode as one document (only spaces, tabs and line ends may
// follow it). The decode message is dropped: callers treat none like a
// missing file.
std::optional<FitBaseline> parse_fit_baseline(std::string_view bytes);

}  // namespace qor::orchestrator
