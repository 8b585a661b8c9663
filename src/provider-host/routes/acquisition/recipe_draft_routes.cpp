/*
 * Answers one recipe draft request: it checks that drafts are available, then that the request
 * kind fits the method, and passes the params to the acquisition library. Failures share one
 * message key, so only the code and the category tell them apart.
 */
#include "provider-host/routes/acquisition/recipe_draft_routes.h"

#include "acquisition/library_view/recipe_drafts.h"
#include "provider-host/faces/library_service.h"

namespace qor::host {

namespace {

constexpr std::string_view DRAFT_FAILED = "errors.recipe.draftFailed";

Value draft_error(const RequestIds& ids, std::string_view word, std::string_view category) {
  return build_error_response(ids.request_id, ids.correlation_id, "qor.recipe_draft." + std::string(word),
                              DRAFT_FAILED, category);
}

}  // namespace

Value handle_recipe_draft_request(const ProviderHostState& state, std::string_view method, const Value& request,
                                  const RequestIds& ids) {
  // The cast gives null when there is no library or it is another kind of service; both get the
  // same "unavailable" reply as a service without drafts.
  const auto* service = dynamic_cast<const WarehouseLibraryService*>(state.library.get());
  if (!service || !service->drafts) return draft_error(ids, "unavailable", "unavailable");
  // These three methods only read. Any other name, even an unknown one, must come as a command and
  // is judged further on.
  const bool query = method == "recipeDraft.get" || method == "recipeDraft.list" ||
                     method == "recipeDraft.selectionStatus";
  const Value* kind = nullptr;
  const Value* params = nullptr;
  if (request.is_object()) {
    if (auto it = request.find("kind"); it != request.end()) kind = &*it;
    if (auto it = request.find("params"); it != request.end()) params = &*it;
  }
  // A request that is not an object leaves kind null and is refused here. The string test must
  // come before get_ref, which throws on another type.
  if (!kind || !kind->is_string() || kind->get_ref<const std::string&>() != (query ? "query" : "command")) {
    return draft_error(ids, "invalid_params", "validation");
  }
  const Value given = params ? *params : Value(nullptr);
  // The selection status also needs the BDL store and the warehouse root; the other methods work
  // on the drafts alone.
  auto answer = method == "recipeDraft.selectionStatus"
                    ? acquisition::get_draft_selection_status(*service->library_downloads()->bdl,
                                                              service->library_downloads()->warehouse_root,
                                                              *service->drafts, given)
                    : acquisition::handle_recipe_draft_routes(*service->drafts, method, given);
  // Only "store_failed" counts as internal; every other error word is reported as a validation
  // error.
  if (!answer) return draft_error(ids, answer.error(), answer.error() == "store_failed" ? "internal" : "validation");
  return build_ok_response(ids.request_id, std::move(*answer));
}

}  // namespace qor::host
