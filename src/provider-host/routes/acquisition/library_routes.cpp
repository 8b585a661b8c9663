/*
 * Sorts one library request into its group and returns that group's reply. Every method needs the
 * library download service; the import, view, cards, metadata and removal methods also need the
 * library to be a WarehouseLibraryService. All other names, unknown ones included, go on to the
 * download handler. The groups check kind and params themselves, while the download path has its
 * kind checked here.
 */
#include "provider-host/routes/acquisition/library_routes.h"

#include "acquisition/library_download/batch_routes.h"
#include "acquisition/library_maintenance/removal_routes.h"
#include "provider-host/routes/acquisition/import_routes.h"
#include "provider-host/faces/library_service.h"
#include "provider-host/routes/acquisition/library_view_routes.h"

namespace qor::host {

namespace {

constexpr std::string_view DOWNLOAD_FAILED = "errors.library.downloadFailed";

Value library_error(const RequestIds& ids, std::string_view word, std::string_view category) {
  return build_error_response(ids.request_id, ids.correlation_id, "qor.library." + std::string(word),
                              DOWNLOAD_FAILED, category);
}

bool library_kind_is(const Value& request, std::string_view kind) {
  if (!request.is_object()) return false;
  auto it = request.find("kind");
  return it != request.end() && it->is_string() && it->get_ref<const std::string&>() == kind;
}

}  // namespace

Value handle_library_routes(const ProviderHostState& state, std::string_view method, const Value& request,
                            const RequestIds& ids, std::string_view request_text) {
  acquisition::LibraryDownloadService* downloads = state.library ? state.library->library_downloads() : nullptr;
  if (!downloads) return library_error(ids, "unavailable", "unavailable");
  // Null when there is no library or it is another kind of library. Only the grouped methods need
  // it, so the download methods still work with a different implementation.
  const auto* service = dynamic_cast<const WarehouseLibraryService*>(state.library.get());
  const bool import = method == "library.importFolders" || method == "library.importPaths";
  const bool view = method == "library.list" || method == "library.productFiles";
  const bool cards = method == "library.removeCards";
  const bool metadata = method == "library.entryMetadata" || method == "library.updateEntryMetadata" ||
                        method == "library.removeLocalEntries";
  const bool removal = is_library_removal_method(method);
  if (import || view || cards || metadata || removal) {
    if (!service) return library_error(ids, "unavailable", "unavailable");
    if (import) return handle_library_import(*service, method, request, ids);
    if (view) return handle_library_view_group(*service, method, request, ids, request_text);
    if (removal) {
      // A removal dispatcher supplied by the service takes precedence; otherwise one is put
      // together below from the download service, the drafts and the recipes.
      if (service->removal) return handle_library_removal_group(service->removal, method, request, ids);
      // The stored recipes count as references only when the job execution
      // service that owns them is there.
      std::optional<orchestrator::RecipeDocumentStore> recipes;
      if (state.job_execution) {
        recipes = orchestrator::RecipeDocumentStore{state.job_execution->recipes, support::new_system_clock()};
      }
      // Captures locals by reference, `recipes` among them, so it must not be kept beyond this
      // call. That holds because handle_library_removal_group runs it before returning. A missing
      // recipe store is passed on as nullptr.
      const LibraryRemovalDispatcher operations = [&](std::string_view m, const Value& p) {
        return acquisition::handle_library_removal_route(*downloads, m, p, *service->drafts,
                                                         recipes ? &*recipes : nullptr);
      };
      return handle_library_removal_group(operations, method, request, ids);
    }
    if (cards) return handle_library_cards_group(*downloads->bdl, request, ids);
    return handle_library_metadata_group(*downloads->bdl, method, request, ids);
  }
  // Only downloadStatus is a query; each other name that gets this far must come as a command, and
  // whether the name is known is left to the download handler.
  const bool status = method == "library.downloadStatus";
  if (!library_kind_is(request, status ? "query" : "command")) return library_error(ids, "invalid_params", "validation");
  if (!status && !state.download_intents) return library_error(ids, "invalid_params", "validation");
  // Absent params are handed on as JSON null, so the download handler decides whether a method can
  // do without them.
  Value params = nullptr;
  if (request.is_object()) {
    if (auto it = request.find("params"); it != request.end()) params = *it;
  }
  auto answer = acquisition::handle_library_download(*downloads, method, params, *state.runtime_events);
  if (!answer) {
    // The failure word itself goes into the error code; its kind only chooses the category, so a
    // word that is not internal is reported as validation.
    const bool internal = acquisition::library_failure_kind(answer.error()) == acquisition::LibraryFailureKind::internal;
    return library_error(ids, answer.error(), internal ? "internal" : "validation");
  }
  return build_ok_response(ids.request_id, std::move(*answer));
}

}  // namespace qor::host
