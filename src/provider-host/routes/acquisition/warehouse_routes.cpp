/*
 * Turns a request into a store call or a submitted task and wraps the outcome in a reply payload.
 * handle_warehouse_routes finds the service first, then builds a Warehouse that borrows the
 * request for one call and picks a method by name. Its methods check the params, read the global
 * default mode where an entry's mode matters, and then call the store or submit the task; a failed
 * check or read ends the request at once. Work handed to a task is not awaited, so those replies
 * carry a task id or a count of tasks, not the result of the work.
 */
#include "provider-host/routes/acquisition/warehouse_routes.h"

#include "acquisition/warehouse/artifact_inspection.h"
#include "acquisition/warehouse/download_adopt.h"
#include "acquisition/warehouse/maintenance.h"
#include "acquisition/warehouse/wire_records.h"
#include "bdl-store/completed_downloads.h"
#include "bdl-store/mappings.h"
#include "provider-host/routes/acquisition/import_routes.h"
#include "provider-host/faces/library_service.h"

namespace qor::host {

namespace {

using bdl::ArtifactMode;

// Gives null as soon as a step is not an object or lacks the key. A JSON null that is present
// comes back as a non-null pointer, which set_artifact_mode needs to tell a null mode from a
// missing one. The pointer leads into `v`, so it holds only while `v` lives unchanged.
const Value* at(const Value& v, std::initializer_list<std::string_view> path) {
  const Value* p = &v;
  for (auto key : path) {
    if (!p->is_object()) return nullptr;
    auto it = p->find(key);
    if (it == p->end()) return nullptr;
    p = &*it;
  }
  return p;
}

// The text at /params/<name> when it is a non-empty string.
std::optional<std::string> text_param(const Value& request, std::string_view name) {
  // Missing, non-text and empty values all become none, so callers need one test before they
  // answer invalid.
  const Value* v = at(request, {"params", name});
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

// Null gives none just like an unknown word, so a caller for which null has a meaning must test
// for it first.
std::optional<ArtifactMode> mode_word(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  if (v == "use_original_unitypackage") return ArtifactMode::use_original_unitypackage;
  if (v == "generate_vpm") return ArtifactMode::generate_vpm;
  return std::nullopt;
}

// The members are all references, so an instance must not outlive the call that built it. The
// const methods can still write to the store and start tasks, because const does not reach through
// a reference member.
struct Warehouse {
  const ProviderHostState& state;
  const WarehouseLibraryService& service;
  acquisition::LibraryDownloadService& downloads;
  const Value& request;
  const RequestIds& ids;

  Value error(std::string_view code, std::string_view key, std::string_view category) const {
    return build_error_response(ids.request_id, ids.correlation_id, code, key, category);
  }
  Value invalid() const { return error("qor.warehouse.invalid_params", "errors.warehouse.invalidParams", "validation"); }
  Value not_found() const {
    return error("qor.warehouse.entry_not_found", "errors.warehouse.entryNotFound", "validation");
  }
  Value store_failed() const { return warehouse_store_failed_response(ids); }
  Value unavailable() const { return error("qor.warehouse.unavailable", "errors.warehouse.unavailable", "unavailable"); }

  // None means that the store could not be read. A store that was read but holds no default gives
  // the service's default_mode() instead, so a fresh store is not an error.
  std::optional<ArtifactMode> global_default() const {
    auto stored = bdl::get_global_default_mode(*downloads.bdl);
    if (!stored) return std::nullopt;
    return stored->value_or(service.default_mode());
  }

  // Base of the flat replies, where the caller adds its fields beside schemaVersion and operation.
  // list_entries and entry_detail go through ok_operation_response instead.
  Value setting(std::string_view method) const {
    Value v = Value::object();
    v["schemaVersion"] = "0.5";
    v["operation"] = method;
    return v;
  }

  // The correlation id is the one the task was submitted with, so a client can match the task to
  // its request.
  Value task_reply(std::string_view method, const std::string& task_id) const {
    Value v = setting(method);
    v["taskId"] = task_id;
    v["correlationId"] = ids.correlation_id;
    return build_ok_response(ids.request_id, std::move(v));
  }

  Value list_entries() const {
    const Value* params = at(request, {"params"});
    // The params must be present and empty. A missing params is refused here, while
    // downloads.listCompleted accepts it.
    if (!params || !params->is_object() || !params->empty()) return invalid();
    auto mode = global_default();
    if (!mode) return store_failed();
    auto items = bdl::list_warehouse_items(*downloads.bdl, *mode);
    if (!items) return store_failed();
    Value entries = Value::array();
    for (const auto& item : *items) entries.push_back(codec::encode(item));
    Value result = Value::object();
    result["entries"] = std::move(entries);
    return ok_operation_response(ids.request_id, "warehouse.listEntries", std::move(result));
  }

  Value entry_detail() const {
    const Value* params = at(request, {"params"});
    // With the size fixed at one, finding warehouseItemId below proves that there is no other
    // member.
    if (!params || !params->is_object() || params->size() != 1) return invalid();
    auto id = text_param(request, "warehouseItemId");
    if (!id) return invalid();
    auto mode = global_default();
    if (!mode) return store_failed();
    auto entry = bdl::get_warehouse_item(*downloads.bdl, *id, *mode);
    // The outer result tells whether the read worked, the inner one whether the entry exists.
    // Testing them in this order keeps a store failure from being reported as not found.
    if (!entry) return store_failed();
    if (!*entry) return not_found();
    Value result = Value::object();
    result["entry"] = codec::encode(**entry);
    return ok_operation_response(ids.request_id, "warehouse.entryDetail", std::move(result));
  }

  // Writes the entry's own mode and replies with the mode now in effect. Additional members in
  // params are not looked at, unlike in entry_detail.
  Value set_artifact_mode() const {
    auto id = text_param(request, "warehouseItemId");
    if (!id) return invalid();
    const Value* mode = at(request, {"params", "mode"});
    if (!mode) return invalid();
    // Stays empty for a JSON null, which is passed to the store as "no own mode". An unknown word
    // is refused and not taken for null: {"mode": null} goes on, {"mode": "vpm"} does not.
    std::optional<ArtifactMode> own;
    if (!mode->is_null()) {
      own = mode_word(*mode);
      if (!own) return invalid();
    }
    auto set = bdl::set_item_artifact_mode(*downloads.bdl, *id, own);
    if (!set) return set.error().is<bdl::BdlError::UnknownWarehouseItem>() ? not_found() : store_failed();
    auto fallback = global_default();
    if (!fallback) return store_failed();
    // The write has already succeeded here. The entry is read back because the request may have
    // carried null, which says nothing about the effective mode. An entry that is gone by now
    // counts as a store failure.
    auto entry = bdl::get_warehouse_item(*downloads.bdl, *id, *fallback);
    if (!entry || !*entry) return store_failed();
    Value v = setting("warehouse.setArtifactMode");
    v["warehouseItemId"] = *id;
    v["effectiveMode"] = codec::word((*entry)->effective_artifact_mode);
    return build_ok_response(ids.request_id, std::move(v));
  }

  Value set_global_default_mode() const {
    const Value* mode = at(request, {"params", "mode"});
    // Null is no word here, so the global default can be changed but not cleared by this method.
    auto word = mode ? mode_word(*mode) : std::nullopt;
    if (!word) return invalid();
    if (!bdl::set_global_default_mode(*downloads.bdl, *word)) return store_failed();
    auto stored = bdl::get_global_default_mode(*downloads.bdl);
    // Right after a successful write an empty value is a failure, so it is not replaced by
    // default_mode() as global_default would do.
    if (!stored || !*stored) return store_failed();
    Value v = setting("warehouse.setGlobalDefaultMode");
    v["globalDefaultMode"] = codec::word(**stored);
    return build_ok_response(ids.request_id, std::move(v));
  }

  // Single and by-product deletion both come through here and pass the same entry_locks object
  // that VPM generation gets.
  std::expected<orchestrator::TaskReceipt, orchestrator::TaskAppError> submit_deletion(const std::string& id,
                                                                                        ArtifactMode mode) const {
    return acquisition::submit_delete_originals_task(
        downloads.runtime, downloads.bdl, service.entry_locks,
        acquisition::DeleteOriginalsRequest{ids.correlation_id, id, mode, downloads.warehouse_root});
  }

  // Checks run in the order id, default mode, VPM generation, so a bad id answers invalid even
  // where generation is not available.
  Value tasked(std::string_view method) const {
    auto id = text_param(request, "warehouseItemId");
    if (!id) return invalid();
    auto mode = global_default();
    if (!mode) return store_failed();
    std::expected<orchestrator::TaskReceipt, orchestrator::TaskAppError> receipt;
    if (method == "warehouse.generateVpm") {
      if (!service.vpm_generation) return unavailable();
      receipt = acquisition::submit_vpm_generation_task(
          downloads.runtime, downloads.bdl, service.vpm_generation, service.entry_locks,
          acquisition::VpmGenerationRequest{ids.correlation_id, *id, downloads.warehouse_root, std::nullopt, *mode});
    } else {
      // handle_warehouse_routes sends just two methods here, so whatever is not generateVpm is a
      // deletion. A third method routed here without its own branch would delete originals.
      receipt = submit_deletion(*id, *mode);
    }
    if (!receipt) return store_failed();
    return task_reply(method, receipt->task_id);
  }

  Value delete_originals_by_product() const {
    auto product = text_param(request, "productId");
    if (!product) return invalid();
    auto items = bdl::list_warehouse_items_for_product(*downloads.bdl, *product);
    if (!items) return store_failed();
    if (items->empty()) return not_found();
    auto mode = global_default();
    if (!mode) return store_failed();
    // Each item gets a task of its own, and a refused submission is skipped without undoing the
    // others: three items with one refusal give 2. The number counts accepted tasks, whose
    // deletions may still be pending or fail later.
    std::uint64_t submitted = 0;
    for (const auto& id : *items) {
      if (submit_deletion(id, *mode)) ++submitted;
    }
    Value result = Value::object();
    result["productId"] = *product;
    result["deletedItemCount"] = submitted;
    Value v = setting("warehouse.deleteOriginalsByProduct");
    v["result"] = std::move(result);
    return build_ok_response(ids.request_id, std::move(v));
  }

  Value import_downloads() const {
    const Value* params = at(request, {"params"});
    const Value* list = at(request, {"params", "downloadIds"});
    if (!params || !params->is_object() || params->size() != 1 || !list || !list->is_array() || list->empty()) {
      return invalid();
    }
    // The ids are all checked before the submission, so one empty or non-text id refuses the whole
    // request and no task starts. Repeated ids are passed on as they came.
    std::vector<std::string> download_ids;
    for (const auto& v : *list) {
      if (!v.is_string() || v.get_ref<const std::string&>().empty()) return invalid();
      download_ids.push_back(v.get<std::string>());
    }
    auto receipt = acquisition::submit_download_adoption_task(
        downloads.runtime, acquisition::DownloadAdoptionRequest{ids.correlation_id, std::move(download_ids),
                                                                downloads.warehouse_root, downloads.staging,
                                                                downloads.bdl});
    if (!receipt) return store_failed();
    return task_reply("warehouse.importDownloads", receipt->task_id);
  }
};

}  // namespace

Value warehouse_store_failed_response(const RequestIds& ids) {
  return build_error_response(ids.request_id, ids.correlation_id, "qor.warehouse.storeFailed",
                              "errors.warehouse.storeFailed", "internal");
}

Value handle_warehouse_routes(const ProviderHostState& state, std::string_view method, const Value& request,
                              const RequestIds& ids) {
  // The cast gives null for an empty library pointer and for another library type alike, and a
  // null service leads to null downloads, so the one test below covers each case. It runs before
  // the method is compared: without the service even an unknown method answers unavailable.
  const auto* service = dynamic_cast<const WarehouseLibraryService*>(state.library.get());
  acquisition::LibraryDownloadService* downloads = service ? service->library_downloads() : nullptr;
  if (!downloads) {
    return build_error_response(ids.request_id, ids.correlation_id, "qor.warehouse.unavailable",
                                "errors.warehouse.unavailable", "unavailable");
  }
  const Warehouse w{state, *service, *downloads, request, ids};
  if (method == "warehouse.listEntries") return w.list_entries();
  if (method == "warehouse.entryDetail") return w.entry_detail();
  if (method == "warehouse.setArtifactMode") return w.set_artifact_mode();
  if (method == "warehouse.setGlobalDefaultMode") return w.set_global_default_mode();
  if (method == "warehouse.generateVpm" || method == "warehouse.deleteOriginals") return w.tasked(method);
  if (method == "warehouse.deleteOriginalsByProduct") return w.delete_originals_by_product();
  // Goes to the import family with the service and the raw request; the form tells it which route
  // the request came by.
  if (method == "warehouse.import") return handle_import_request(*service, method, request, ids, ImportForm::warehouse);
  if (method == "warehouse.importDownloads") return w.import_downloads();
  return build_error_response(ids.request_id, ids.correlation_id, "qor.provider.unknown_method",
                              "errors.provider.unknownMethod", "validation");
}

Value handle_completed_downloads_routes(const ProviderHostState& state, std::string_view method, const Value& request,
                                        const RequestIds& ids) {
  // Asks the library directly, without a cast to WarehouseLibraryService, so another library type
  // that offers downloads is served too.
  acquisition::LibraryDownloadService* downloads = state.library ? state.library->library_downloads() : nullptr;
  if (!downloads) {
    return build_error_response(ids.request_id, ids.correlation_id, "qor.downloads.unavailable",
                                "errors.downloads.unavailable", "unavailable");
  }
  if (method != "downloads.listCompleted") {
    return build_error_response(ids.request_id, ids.correlation_id, "qor.provider.unknown_method",
                                "errors.provider.unknownMethod", "validation");
  }
  const Value* params = at(request, {"params"});
  // Params may be left out, but a JSON null is refused, since `at` returns a pointer to it and it
  // is not an object.
  if (params && (!params->is_object() || !params->empty())) {
    return build_error_response(ids.request_id, ids.correlation_id, "qor.downloads.invalid_params",
                                "errors.downloads.invalidParams", "validation");
  }
  // A finished download's file is ours: reopened below the staging folder
  // it was written in, never by its stored text.
  auto rows = bdl::list_completed_downloads(*downloads->bdl, [&](const std::string& stored, std::uint64_t bytes) {
    return acquisition::staged_file_as_received(stored, bytes, downloads->staging);
  });
  if (!rows) {
    return build_error_response(ids.request_id, ids.correlation_id, "qor.warehouse.store_failed",
                                "errors.warehouse.storeFailed", "internal");
  }
  Value list = Value::array();
  for (const auto& row : *rows) list.push_back(codec::encode(row));
  Value result = Value::object();
  result["downloads"] = std::move(list);
  return ok_operation_response(ids.request_id, "downloads.listCompleted", std::move(result));
}

}  // namespace qor::host
