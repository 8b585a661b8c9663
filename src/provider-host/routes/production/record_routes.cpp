/*
 * Answers `record.list` and `record.get` from the build record store, choosing the handler by
 * method name. Both check the params first and then read, and they report bad params, a failed
 * read and, for get, an unknown id as separate errors.
 */
#include "provider-host/routes/production/record_routes.h"

#include "orchestrator/production_docs/build_record_store.h"
#include "provider-host/routes/common/route_params.h"
#include "provider-host/routes/production/document_lists.h"

namespace qor::host {

namespace oc = orchestrator;

namespace {

Value record_error(const RequestIds& ids, std::string_view reason, std::string_view key,
                   std::string_view category) {
  return build_error_response(ids.request_id, ids.correlation_id, "qor.record." + std::string(reason),
                              "errors.record." + std::string(key), category);
}

Value record_invalid_params(const RequestIds& ids) {
  return record_error(ids, "invalid_params", "invalidParams", "validation");
}
Value record_store_failed(const RequestIds& ids) { return record_error(ids, "store_failed", "storeFailed", "internal"); }

Value list_records(const JobExecutionService& jobs, const Value& payload, const RequestIds& ids) {
  const auto query = read_document_list_query(payload);
  if (!query) return record_invalid_params(ids);
  // The records are listed first; filtering, ordering and paging work on that list afterwards.
  auto records = oc::list_build_records(jobs.records);
  if (!records) return record_store_failed(ids);
  // Refers into `query`, which must stay alive while the lambda below is in use.
  const ListFilters& filters = query->filters;
  // Build records have no text to search: any query text keeps nothing.
  return build_ok_response(ids.request_id,
                           document_list_value(
                               std::move(*records), compare_build_records_by_build_id,
                               [&](const Value& record) {
                                 return filters.query_text.empty() && record_list_entry_matches(filters, record);
                               },
                               page_build_record_entries, query->page));
}

Value get_record(const JobExecutionService& jobs, const Value& payload, const RequestIds& ids) {
  const Value* params = params_object_of(payload);
  // Only `buildId` is looked at, so further params are ignored.
  const auto build_id = params ? nonempty_text_member(*params, "buildId") : std::nullopt;
  if (!build_id) return record_invalid_params(ids);
  auto found = oc::find_build_record(jobs.records, *build_id);
  // A failed read is an internal error, a record that is not there a validation error, so a client
  // can tell them apart.
  if (!found) return record_store_failed(ids);
  if (!found->has_value()) return record_error(ids, "not_found", "notFound", "validation");
  Value reply = Value::object();
  reply["buildId"] = *build_id;
  // Moved out of `found`, which must not be read after this.
  reply["recordDocument"] = std::move(**found);
  return build_ok_response(ids.request_id, std::move(reply));
}

}  // namespace

Value handle_record(const JobExecutionService& jobs, std::string_view method, const Value& payload,
                    const RequestIds& ids) {
  if (method == "record.list") return list_records(jobs, payload, ids);
  if (method == "record.get") return get_record(jobs, payload, ids);
  // Differs from the recipe family, where an unknown name answers `qor.provider.unknown_method`.
  return record_error(ids, "unavailable", "unavailable", "unavailable");
}

}  // namespace qor::host
