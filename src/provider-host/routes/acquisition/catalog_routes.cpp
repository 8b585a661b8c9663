/*
 * Answers catalog requests by checking the params, calling the BDL store, the page search or the
 * sync code, and wrapping the outcome as a success or error reply. handle_catalog_routes first
 * requires both stores and then picks a helper by method name, so the query helpers can take the
 * store by reference. They turn refused params into invalid_params and a failing store into
 * store_failed. The sync path also touches shared host state: it queues task events there and can
 * start a reconcile once a finish has succeeded.
 */
#include "provider-host/routes/acquisition/catalog_routes.h"

#include "acquisition/catalog/catalog_wire.h"
#include "acquisition/catalog/sync_runs.h"
#include "acquisition/library_download/reconcile_start.h"
#include "acquisition/marketplace/search_page.h"
#include "bdl-store/catalog.h"
#include "bdl-store/products.h"
#include "provider-host/host/event_forwarding.h"
#include "provider-host/routes/acquisition/page_ingest.h"
#include "support/json/member_text.h"
#include "support/time.h"

namespace qor::host {

namespace {

using support::json::member_of;

// `reason` is the bare last part of the code: "run_not_found" becomes qor.catalog.run_not_found.
// Words returned by the search and sync code are passed in unchanged, so they become part of the
// reply's code.
Value catalog_error(const RequestIds& ids, std::string_view reason, std::string_view message_key,
                    std::string_view category) {
  return build_error_response(ids.request_id, ids.correlation_id, "qor.catalog." + std::string(reason), message_key,
                              category);
}

Value invalid_params(const RequestIds& ids) {
  return catalog_error(ids, "invalid_params", "errors.catalog.invalidParams", "validation");
}

// A kind that is missing or not a string matches nothing, so callers refuse it like a wrong word.
bool kind_is(const Value& request, std::string_view kind) {
  const Value* k = member_of(request, "kind");
  return k && k->is_string() && k->get_ref<const std::string&>() == kind;
}

// The productId of an object that holds nothing else.
std::optional<std::string> product_id_param(const Value* params) {
  // The size check refuses extra members: {"productId":"booth:1","x":1} fails although the id is
  // there.
  if (!params || !params->is_object() || params->size() != 1) return std::nullopt;
  const Value* id = member_of(*params, "productId");
  if (!id || !id->is_string()) return std::nullopt;
  // The form of the id is not checked, so "nine" goes on to the store lookup and ends as
  // product_not_found.
  return id->get<std::string>();
}

// The request's kind plays no part here, nor in status, detail and downloadables, so a command is
// answered like a query.
Value list(bdl::BdlStore& store, const Value* params, const RequestIds& ids) {
  if (!params) return invalid_params(ids);
  auto filter = bdl::parse_catalog_list_params(*params);
  if (!filter) return invalid_params(ids);
  auto result = bdl::list_catalog_products(store, *filter);
  if (!result) return catalog_store_failed_reply(ids);
  return ok_operation_response(ids.request_id, "catalog.list", acquisition::serialize_catalog_list_result(*result));
}

Value status(bdl::BdlStore& store, const Value* params, const RequestIds& ids) {
  if (!params || !params->is_object() || !params->empty()) return invalid_params(ids);
  auto result = bdl::get_catalog_revision(store);
  if (!result) return catalog_store_failed_reply(ids);
  return ok_operation_response(ids.request_id, "catalog.status",
                               acquisition::serialize_catalog_status_result(*result));
}

Value product_not_found(const RequestIds& ids) {
  return catalog_error(ids, "product_not_found", "errors.catalog.productNotFound", "validation");
}

Value detail(bdl::BdlStore& store, const Value* params, const RequestIds& ids) {
  auto id = product_id_param(params);
  if (!id) return invalid_params(ids);
  // The result has two layers: an empty outer one is a store failure, an empty inner one an
  // unknown product. The outer layer must be tested first, because the inner one exists only on
  // success.
  auto product = bdl::get_product_detail(store, *id);
  if (!product) return catalog_store_failed_reply(ids);
  if (!*product) return product_not_found(ids);
  return ok_operation_response(ids.request_id, "catalog.detail",
                               acquisition::serialize_catalog_detail_result(**product));
}

Value downloadables(bdl::BdlStore& store, const Value* params, const RequestIds& ids) {
  auto id = product_id_param(params);
  if (!id) return invalid_params(ids);
  // The detail only proves that the product exists.
  auto product = bdl::get_product_detail(store, *id);
  if (!product) return catalog_store_failed_reply(ids);
  if (!*product) return product_not_found(ids);
  auto rows = bdl::list_product_downloadables(store, *id);
  if (!rows) return catalog_store_failed_reply(ids);
  Value result = Value::object();
  result["productId"] = *id;
  // Set before the loop so that a product without files answers "items":[] instead of leaving the
  // member out.
  result["items"] = Value::array();
  for (auto& item : acquisition::downloadable_items_to_values(std::move(*rows))) {
    result["items"].push_back(std::move(item));
  }
  return product_downloadables_reply(ids.request_id, std::move(result));
}

Value search(const Value& request, std::string_view request_text, const Value* params, const RequestIds& ids) {
  if (!kind_is(request, "query")) return invalid_params(ids);
  // The search decodes the params from their text as the frame held it.
  std::string rebuilt;
  // Views either request_text or `rebuilt`, which is declared outside the branch so that it
  // outlives the search call.
  std::optional<std::string_view> text;
  if (!request_text.empty()) text = support::json::object_member_text(request_text, "params");
  // Falls back to the parsed params when the text is empty or yields no params member. Absent
  // params are written as null, which the search itself then refuses.
  if (!text) {
    rebuilt = support::json::write_compact(params ? *params : Value(nullptr));
    text = rebuilt;
  }
  auto reply = acquisition::search_products_text(*text);
  if (!reply) {
    // The message key differs from that of a wrong kind, even when both replies carry the code
    // qor.catalog.invalid_params.
    return catalog_error(ids, acquisition::search_failure_word(reply.error()), "errors.catalog.unavailable",
                         "validation");
  }
  return build_ok_response(ids.request_id, std::move(*reply));
}

}  // namespace

Value product_downloadables_reply(std::string_view request_id, Value result) {
  Value v = Value::object();
  v["schemaVersion"] = "0.7";
  v["operation"] = "catalog.productDownloadables";
  v["result"] = std::move(result);
  return build_ok_response(request_id, std::move(v));
}

Value catalog_store_failed_reply(const RequestIds& ids) {
  return catalog_error(ids, "store_failed", "errors.catalog.storeFailed", "internal");
}

Value catalog_store_failed_reply(const RequestIds& ids, const bdl::BdlError& error) {
  // get_if gives null when the error holds another alternative, and that error gets the plain
  // reply without params.
  const auto* db = std::get_if<bdl::BdlError::Database>(&error.value);
  if (db == nullptr) return catalog_store_failed_reply(ids);
  return build_error_response(ids.request_id, ids.correlation_id, "qor.catalog.store_failed",
                              "errors.catalog.storeFailed", "internal", database_moved_params(db->error));
}

// Dereferences the task store as well as the BDL store without a check, so both must be set before
// the call, as handle_catalog_routes ensures.
Value handle_catalog_sync_request(const ProviderHostState& state, std::string_view method, const Value& request,
                                  const RequestIds& ids) {
  // Status must come as a query and the other methods as a command, so a finish sent as a query is
  // refused before its params are read.
  if (!kind_is(request, method == "catalog.librarySyncStatus" ? "query" : "command")) return invalid_params(ids);
  const Value* given = member_of(request, "params");
  const Value params = given ? *given : Value(nullptr);
  bool recovery = false;
  if (const Value* run = member_of(params, "runId"); run && run->is_string()) {
    // Tells the sync step that the host state lists this run among the tasks to inspect. A missing
    // or non-string runId leaves the flag false, and the step still gets the params to judge.
    recovery = state.inspect_required_tasks.contains(run->get<std::string>());
  }
  // Captures `state` by reference, so the sink must not be kept beyond this call.
  const acquisition::TaskEventSink publish = [&state](orchestrator::TaskEvent e) {
    push_runtime_event(state, std::move(e));
  };
  const acquisition::SyncContext ctx{*state.task_store, *state.bdl_store, publish};
  auto value = acquisition::catalog_sync_routes_handle(ctx, method, params, support::utc_now_text_millis(), recovery);
  if (!value) {
    return catalog_error(ids, value.error(), "errors.catalog.syncFailed",
                         value.error() == "store_failed" ? "internal" : "validation");
  }
  if (method == "catalog.finishLibrarySync") {
    const Value* state_word = member_of(*value, "state");
    const bool succeeded = state_word && state_word->is_string() &&
                           (*state_word == "succeeded" || *state_word == "succeeded_with_warnings");
    // Without a download service there is nothing to reconcile.
    acquisition::LibraryDownloadService* downloads = state.library ? state.library->library_downloads() : nullptr;
    if (succeeded && downloads) {
      // Must be read before the value is moved into the reply below. Run catalog-sync-1 gives the
      // key "sync:catalog-sync-1".
      const std::string key = "sync:" + (*value)["runId"].get<std::string>();
      if (!acquisition::start_reconcile_sources(*downloads, key)) return catalog_store_failed_reply(ids);
    }
  }
  return build_ok_response(ids.request_id, std::move(*value));
}

Value handle_catalog_routes(const ProviderHostState& state, std::string_view method, const Value& request,
                            const RequestIds& ids, std::string_view request_text) {
  // Comes before the dispatch, so without the stores even an unknown method answers unavailable
  // rather than unknown_method.
  if (!state.bdl_store || !state.task_store) {
    return catalog_error(ids, "unavailable", "errors.catalog.unavailable", "unavailable");
  }
  bdl::BdlStore& store = *state.bdl_store;
  const Value* params = member_of(request, "params");
  if (method == "catalog.list") return list(store, params, ids);
  if (method == "catalog.status") return status(store, params, ids);
  if (method == "catalog.detail") return detail(store, params, ids);
  if (method == "catalog.productDownloadables") return downloadables(store, params, ids);
  if (method == "catalog.searchProducts") return search(request, request_text, params, ids);
  if (method == "catalog.beginLibrarySync" || method == "catalog.librarySyncStatus" ||
      method == "catalog.finishLibrarySync") {
    return handle_catalog_sync_request(state, method, request, ids);
  }
  if (method == "catalog.ingestLibraryPage") return ingest_library_page(state, request, ids);
  return build_error_response(ids.request_id, ids.correlation_id, "qor.provider.unknown_method",
                              "errors.provider.unknownMethod", "validation");
}

}  // namespace qor::host
