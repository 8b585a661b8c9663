#pragma once
// What plan.list and record.list share: the list query read from a request's
// `params`, and the listing value {total, entries} over the loaded documents
// of a store. Pure.

#include <functional>
#include <optional>
#include <vector>

#include "provider-host/routes/common/list_queries.h"

namespace qor::host {

struct DocumentListQuery {
  ListFilters filters;
  PageRequest page;
};

// The query of `payload`'s `params`: missing or not an object (null
// included) counts as {}; an object may hold only `limit`, `offset`, `text`,
// `recipeId` and `status`, and any other member gives none.
std::optional<DocumentListQuery> read_document_list_query(const Value& payload);

using DocumentOrder = bool (*)(const Value&, const Value&);
using DocumentPage = Value (*)(const std::vector<Value>&, std::size_t offset, std::size_t limit);

// {total, entries}: `documents` stably sorted by `sorts_before` (equal keys
// keep the store's order), those that `keep` accepts counted, then the page
// of `page_request` made into entries by `page`.
Value document_list_value(std::vector<Value> documents, DocumentOrder sorts_before,
                          const std::function<bool(const Value&)>& keep, DocumentPage page,
                          const PageRequest& page_request);

}  // namespace qor::host
