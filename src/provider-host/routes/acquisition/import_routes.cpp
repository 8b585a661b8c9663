/*
 * Checks an import request, turns its source list into root names and submits one warehouse
 * import, answering with the accepted task's id rather than the import's outcome. Both forms share
 * the checks on members, sources and autoGenerate, and the library form adds stricter path rules
 * and a required command id. Library requests enter through handle_library_import, which settles
 * kind and version before the shared route runs. Nothing is submitted until every check has
 * passed.
 */
#include "provider-host/routes/acquisition/import_routes.h"

#include <set>

#include "acquisition/warehouse/warehouse_import.h"
#include "provider-host/host/roots.h"
#include "support/path_rules.h"
#include "support/text.h"

namespace qor::host {

namespace {

using support::json::member_of;

Value invalid(const RequestIds& ids) {
  return build_error_response(ids.request_id, ids.correlation_id, "qor.warehouse.invalid_params",
                              "errors.warehouse.invalidParams", "validation");
}

// The comparison key of a path: backslashes as "/", fully lower-cased.
std::string path_key(std::string text) {
  // C:\Lib\A and c:/lib/a both become c:/lib/a. The key serves only to find duplicates; the import
  // gets the path as the request wrote it.
  std::ranges::replace(text, '\\', '/');
  return support::to_lowercase(text);
}

// A source the request lists (a text item of its list), as the request
// names it: the door check holds RequestDecoding::parameter to it.
[[gnu::noinline]] support::RequestText listed_source(const Value& item) {
  return support::RequestDecoding::parameter(item.get_ref<const std::string&>());
}

}  // namespace

Value handle_import_request(const WarehouseLibraryService& service, std::string_view method, const Value& request,
                            const RequestIds& ids, ImportForm form) {
  const bool library = form == ImportForm::library;
  const bool paths = library && method == "library.importPaths";
  const std::string_view source_key = paths ? "sourcePaths" : "sourceFolders";
  const Value* params = member_of(request, "params");
  if (!params || !params->is_object()) return invalid(ids);
  for (const auto& [key, value] : params->items()) {
    // Unknown members are refused, and so is the other method's source key: sourceFolders sent to
    // library.importPaths fails here. The value of schemaVersion is not looked at, only its
    // presence allowed.
    if (key != source_key && key != "autoGenerate" && !(library && key == "schemaVersion")) return invalid(ids);
  }
  const Value* list = member_of(*params, source_key);
  if (!list || !list->is_array() || list->empty()) return invalid(ids);
  std::vector<support::RootName> sources;
  std::set<std::string> keys;
  for (const auto& v : *list) {
    if (!v.is_string()) return invalid(ids);
    const auto& text = v.get_ref<const std::string&>();
    if (text.empty()) return invalid(ids);
    // Only the library form refuses relative paths and embedded NUL characters; the warehouse form
    // asks just for non-empty text.
    if (library && (text.find('\0') != std::string::npos || !support::is_absolute_path(text))) return invalid(ids);
    keys.insert(path_key(text));
    sources.push_back(provider_host::root_named_by_request(listed_source(v)));
  }
  // Two sources with the same key leave the set smaller than the list, so a repeated path refuses
  // the whole library request instead of being dropped. Exactly 200 sources still pass. The
  // warehouse form has neither limit.
  if (library && (sources.size() > 200 || keys.size() != sources.size())) return invalid(ids);
  const Value* auto_generate = member_of(*params, "autoGenerate");
  bool generate = false;
  // An absent autoGenerate means false in both forms. An explicit null also means false in the
  // warehouse form but is refused in the library form.
  if (auto_generate && !auto_generate->is_null()) {
    if (!auto_generate->is_boolean()) return invalid(ids);
    generate = auto_generate->get<bool>();
  } else if (auto_generate && library) {
    return invalid(ids);
  }
  // Asked only when generation is wanted, so imports without it work even where no generation
  // service is set.
  if (generate && !service.vpm_generation) {
    return build_error_response(ids.request_id, ids.correlation_id, "qor.warehouse.unavailable",
                                "errors.warehouse.unavailable", "unavailable");
  }
  std::optional<std::string> command_id;
  // The warehouse form submits without a command id, even if its request carries one.
  if (library) {
    const Value* c = member_of(request, "commandId");
    if (!c || !c->is_string() || c->get_ref<const std::string&>().empty()) return invalid(ids);
    command_id = c->get<std::string>();
  }
  // The result is dereferenced without a check, so callers need a service whose
  // library_downloads() is not null; handle_library_routes tests this before it comes here.
  acquisition::LibraryDownloadService& downloads = *service.library_downloads();
  acquisition::WarehouseImportRequest r(downloads.warehouse_root);
  r.correlation_id = ids.correlation_id;
  r.sources = std::move(sources);
  if (generate) r.auto_generation = acquisition::AutoGeneration{service.vpm_generation, service.default_mode(),
                                                                 service.entry_locks};
  r.store = downloads.bdl;
  r.runtime = downloads.runtime;
  r.mode = !library ? acquisition::ImportMode::warehouse_folders
           : paths  ? acquisition::ImportMode::paths
                    : acquisition::ImportMode::folders;
  r.describe_error = app_error_debug_text;
  auto receipt = acquisition::submit_warehouse_import(std::move(r), command_id);
  if (!receipt) {
    return build_error_response(ids.request_id, ids.correlation_id, "qor.warehouse.storeFailed",
                                "errors.warehouse.storeFailed", "internal");
  }
  Value v = Value::object();
  // For the library form these are the versions handle_library_import demands of the request, so
  // the two places must change together.
  v["schemaVersion"] = !library ? "0.5" : paths ? "0.2" : "0.1";
  v["operation"] = method;
  v["taskId"] = receipt->task_id;
  v["correlationId"] = ids.correlation_id;
  return build_ok_response(ids.request_id, std::move(v));
}

// The version depends on the method: library.importPaths needs 0.2 and the folder import 0.1, so a
// 0.1 request to library.importPaths is invalid. This has to be checked here because the shared
// route accepts any schemaVersion value.
Value handle_library_import(const WarehouseLibraryService& service, std::string_view method, const Value& request,
                            const RequestIds& ids) {
  const Value* kind = member_of(request, "kind");
  if (!kind || *kind != "command") return invalid(ids);
  const Value* params = member_of(request, "params");
  if (!params || !params->is_object()) return invalid(ids);
  const Value* schema = member_of(*params, "schemaVersion");
  const bool paths = method == "library.importPaths";
  if (!schema || *schema != (paths ? "0.2" : "0.1")) return invalid(ids);
  return handle_import_request(service, method, request, ids, ImportForm::library);
}

}  // namespace qor::host
