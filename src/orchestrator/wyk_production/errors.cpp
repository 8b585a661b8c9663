/*
 * Builds the errors of production work, nearly all through production_error, so that code prefix,
 * category, message key and correlation id are set in one place. The small wrappers choose a short
 * code and pick the text that becomes the detail. restore_step_error goes the other way: it takes
 * a finished error apart and builds a new one from its code and detail. Cancellation bypasses
 * production_error, which lets classify_upload_failure recognise it by category.
 */
#include "orchestrator/wyk_production/errors.h"

#include <utility>
#include <variant>

#include "orchestrator/task_runtime/task_errors.h"

namespace qor::orchestrator {

AppErrorV1 production_error(std::string_view short_code, std::string detail) {
  AppErrorV1 error = app_error_new(std::string(PRODUCTION_ERROR_PREFIX) + std::string(short_code),
                                   ErrorCategory::validation, PRODUCTION_MESSAGE_KEY, PRODUCTION_CORRELATION_ID);
  error.recoverable = true;
  // restore_step_error looks the text up again under this same "detail" key, so the two must
  // change together.
  return app_error_with_param(std::move(error), "detail", ParamValue{std::move(detail)});
}

AppErrorV1 production_store_failed_io(const IoError& error) { return production_error("store_failed", error.message); }

AppErrorV1 production_store_failed_json(const support::json::JsonError& error) {
  return production_error("store_failed", error.message);
}

AppErrorV1 production_store_failed_json(const codec::CodecError& error) {
  return production_error("store_failed", error.message);
}

AppErrorV1 production_store_failed_recipe(const RecipeStoreError& error) {
  return production_error("store_failed", error.text());
}

AppErrorV1 delete_failed_error(const IoError& error) { return production_error("delete_failed", error.message); }

AppErrorV1 preview_outside_folder_error(std::string_view path) {
  return production_error("preview_invalid",
                          "A preview path is outside the work project's preview folder: " + std::string(path));
}

AppErrorV1 preview_missing_error(std::string_view path, const IoError& error) {
  return production_error("preview_missing", std::string(path) + ": " + error.message);
}

AppErrorV1 invalid_stored_recipe_error() { return production_error("recipe_scene_unverified", "Invalid stored Recipe."); }

AppErrorV1 unbound_recipe_comparison_error() {
  return production_error("recipe_scene_unverified", "Could not bind the Recipe comparison.");
}

AppErrorV1 unverified_recipe_result_error() {
  return production_error("recipe_result_unverified", "Unity did not verify the resulting Recipe settings.");
}

AppErrorV1 restore_step_error(std::string_view step, const AppErrorV1& error) {
  // The code stands in as the text until a "detail" parameter holding a string is found; missing
  // parameters, a missing key or a value of another type all leave it in place.
  std::string old_detail = error.code;
  if (error.params) {
    const auto found = error.params->find("detail");
    if (found != error.params->end()) {
      if (const auto* text = std::get_if<std::string>(&found->second)) old_detail = *text;
    }
  }
  std::string_view short_code = error.code;
  // production_error adds the prefix again, so it is taken off first.
  // "qor.wyk_production.store_failed" comes back unchanged, while "qor.task.cancelled" becomes
  // "qor.wyk_production.qor.task.cancelled".
  if (short_code.starts_with(PRODUCTION_ERROR_PREFIX)) short_code.remove_prefix(PRODUCTION_ERROR_PREFIX.size());
  return production_error(short_code,
                          "The restore's " + std::string(step) + " step failed: " + std::move(old_detail));
}

AppErrorV1 restore_inspect_required_error() {
  // Gives the code "qor.wyk_production.inspect_required" and a detail that starts "The restore's
  // assembly step failed: Reinspect".
  return restore_step_error("assembly",
                            production_error("inspect_required", "Reinspect the current Avatar identity before editing."));
}

std::string_view classify_upload_failure(const AppErrorV1& error) {
  // The category is tested before any code, so a cancelled error counts as cancelled even if its
  // code is upload_timeout. The results are string literals and stay valid after the error is
  // gone.
  if (error.category == ErrorCategory::cancelled) return "cancelled";
  if (error.code == "qor.wyk_production.upload_timeout") return "timeout";
  if (error.code == "qor.wyk_production.editor_unavailable" || error.code == "qor.wyk_production.open_failed") {
    return "editor_unavailable";
  }
  return "unknown";
}

AppErrorV1 production_cancelled_error() { return task_cancelled_error(std::string(PRODUCTION_CORRELATION_ID)); }

std::optional<FitBaseline> parse_fit_baseline(std::string_view bytes) {
  auto baseline = read_fit_baseline(bytes);
  if (!baseline) return std::nullopt;
  return std::move(*baseline);
}

}  // namespace qor::orchestrator
