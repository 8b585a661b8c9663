#pragma once
// What the production, plan, inspection and recipe list routes share: the
// filters that narrow a list before it is counted, the orders of the stored
// documents, and the page of summary entries. All pure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/recipe_document_store.h"
#include "support/json/json.h"

namespace qor::host {

using support::json::Value;

// Filter inputs as a list route reads them from its `params`.
struct ListFilters {
  std::optional<std::string> recipe_id;       // `recipeId` when a string (even empty)
  std::optional<std::string> status;          // `status` when a string
  std::optional<std::string> avatar_ref;      // `avatarRef` when a string
  std::optional<std::string> overall_status;  // `overallStatus` when a string
  std::string query_text;                     // `text` lower-cased, else empty
};

// Reads the filters from a route's `params` (anything but an object gives no
// filters); the query text is lower-cased by the full Unicode mapping.
ListFilters read_list_filters(const Value& params);

// `offset` (a non-negative integer, else 0) and `limit` (a non-negative
// integer with 0 counting as 1 and values above 200 as 200; else 50).
struct PageRequest {
  std::size_t offset = 0;
  std::size_t limit = 50;
};
PageRequest read_page_request(const Value& params);

// Exact, byte-for-byte field tests; an absent filter passes everything.
bool record_list_entry_matches(const ListFilters& filters, const Value& entry);
bool plan_list_entry_matches(const ListFilters& filters, const Value& entry);
bool inspection_list_entry_matches(const ListFilters& filters, const Value& entry);

// One stored recipe's summary (the recipe store's listing line); the filter
// reads only the title.
using RecipeListEntry = orchestrator::RecipeListEntry;

// The entries whose lower-cased title contains `query_text` (all when it is
// empty), in their order, in the given list's own storage.
std::vector<RecipeListEntry> filter_by_query(std::vector<RecipeListEntry> entries, std::string_view query_text);

// Sorts-before tests for a stable sort of loaded documents: by `buildId`
// ascending; by `planId` ascending; by `performedAt` then `inspectionId`,
// both descending. Keys compare as bytes; a missing or non-text key is empty.
bool compare_build_records_by_build_id(const Value& a, const Value& b);
bool compare_plans_by_plan_id(const Value& a, const Value& b);
bool compare_inspections_by_performed_at(const Value& a, const Value& b);

// The summary entries of positions offset … min(offset + limit, n) - 1, each
// with its list's four members copied (null when missing).
Value page_build_record_entries(const std::vector<Value>& kept, std::size_t offset, std::size_t limit);
Value page_plan_entries(const std::vector<Value>& kept, std::size_t offset, std::size_t limit);
Value page_inspection_entries(const std::vector<Value>& kept, std::size_t offset, std::size_t limit);

}  // namespace qor::host
