/*
 * Reads list queries and builds listings of stored documents. The caller supplies the order, the
 * filter and the page maker, so the code here holds only the shared steps: sort, filter, count,
 * page.
 */
#include "provider-host/routes/production/document_lists.h"

#include <algorithm>

#include "provider-host/routes/common/route_params.h"

namespace qor::host {

std::optional<DocumentListQuery> read_document_list_query(const Value& payload) {
  const Value* params = params_object_of(payload);
  if (params == nullptr) return DocumentListQuery{};
  // An empty optional means refused params, whereas missing params give a default query.
  if (!has_only_keys(*params, {"limit", "offset", "text", "recipeId", "status"})) return std::nullopt;
  return DocumentListQuery{read_list_filters(*params), read_page_request(*params)};
}

Value document_list_value(std::vector<Value> documents, DocumentOrder sorts_before,
                          const std::function<bool(const Value&)>& keep, DocumentPage page,
                          const PageRequest& page_request) {
  std::stable_sort(documents.begin(), documents.end(), sorts_before);
  std::vector<Value> kept;
  for (Value& document : documents) {
    if (keep(document)) kept.push_back(std::move(document));
  }
  Value out = Value::object();
  // Counted before paging: with 5 kept documents, offset 4 and limit 2, total is still 5.
  out["total"] = kept.size();
  out["entries"] = page(kept, page_request.offset, page_request.limit);
  return out;
}

}  // namespace qor::host
