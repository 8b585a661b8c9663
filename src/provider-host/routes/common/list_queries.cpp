/*
 * Filters, orders and pages stored JSON documents for the list routes. The filters and the page
 * request are read from params, entries are tested one by one, the kept ones are sorted with a
 * compare function, and a page function cuts out the summaries. Offsets count positions in the
 * vector handed to the page function, so filtering and sorting have to come first. Wrongly typed
 * input is treated as absent throughout, and documents of an unexpected shape yield empty keys or
 * null members instead of errors.
 */
#include "provider-host/routes/common/list_queries.h"

#include <algorithm>
#include <array>

#include "support/text.h"

namespace qor::host {

namespace {

using support::json::member_of;

// Absent and empty are kept apart: {"status":3} gives no filter, while {"status":""} gives one
// that only an empty status passes.
std::optional<std::string> optional_text(const Value& params, std::string_view name) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(name);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Once a filter is set, a missing or non-text field fails it, even when the filter is the empty
// text.
bool field_matches(const std::optional<std::string>& filter, const Value* field) {
  if (!filter) return true;
  return field && field->is_string() && field->get_ref<const std::string&>() == *filter;
}

// Only the title is lower-cased here, so the query has to arrive in lower case, as
// read_list_filters leaves it. "BLAUES Kleid" contains "blau", but a query of "Blau" would match
// nothing.
bool title_matches(std::string_view title, std::string_view query) {
  if (query.empty()) return true;
  return support::to_lowercase(title).find(query) != std::string::npos;
}

// A view into `doc`: sorting compares keys without copying them.
std::string_view sort_key(const Value& doc, std::string_view name) {
  // The view is good only while the document lives unchanged. The empty key for a missing or
  // non-text member sorts first in ascending orders and last in descending ones.
  const Value* v = member_of(doc, name);
  return v && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
}

std::optional<std::size_t> non_negative_integer(const Value& params, std::string_view name) {
  const Value* v = member_of(params, name);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    // Keeps a 64-bit number from being cut to a small one where size_t is narrower.
    return n > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(n);
  }
  // The JSON parser stores non-negative integers as unsigned; this covers values built in code
  // from signed ones. A float such as 2.0 passes neither test and counts as absent.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::size_t>(v->get<std::int64_t>());
  return std::nullopt;
}

Value page(const std::vector<Value>& kept, std::size_t offset, std::size_t limit,
           const std::array<std::string_view, 4>& members) {
  Value out = Value::array();
  // An offset at or past the end gives an empty array, and the return also keeps the subtraction
  // below from wrapping.
  if (offset >= kept.size()) return out;
  // Compares the limit with what remains instead of adding it to the offset, so a huge offset
  // cannot overflow. With 250 entries, offset 200 and limit 200, min(200, 50) gives end 250.
  const std::size_t end = offset + std::min(limit, kept.size() - offset);
  for (std::size_t i = offset; i < end; ++i) {
    Value entry = Value::object();
    for (auto name : members) {
      const Value* v = member_of(kept[i], name);
      entry[name] = v ? *v : Value(nullptr);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

ListFilters read_list_filters(const Value& params) {
  ListFilters f;
  f.recipe_id = optional_text(params, "recipeId");
  f.status = optional_text(params, "status");
  f.avatar_ref = optional_text(params, "avatarRef");
  f.overall_status = optional_text(params, "overallStatus");
  if (auto text = optional_text(params, "text")) f.query_text = support::to_lowercase(*text);
  return f;
}

PageRequest read_page_request(const Value& params) {
  PageRequest p;
  // The offset has no upper bound; one past the end simply gives an empty page.
  p.offset = non_negative_integer(params, "offset").value_or(0);
  if (auto limit = non_negative_integer(params, "limit")) p.limit = std::clamp<std::size_t>(*limit, 1, 200);
  return p;
}

// A build record carries no title: the query text does not narrow it.
bool record_list_entry_matches(const ListFilters& filters, const Value& entry) {
  return field_matches(filters.recipe_id, member_of(entry, "recipeId")) &&
         field_matches(filters.status, member_of(entry, "status"));
}

bool plan_list_entry_matches(const ListFilters& filters, const Value& entry) {
  if (!field_matches(filters.recipe_id, member_of(entry, "recipeId")) ||
      !field_matches(filters.status, member_of(entry, "status"))) {
    return false;
  }
  // Returns before the title is looked at, so plans without a title are listed as long as no query
  // is given.
  if (filters.query_text.empty()) return true;
  const Value* title = member_of(entry, "title");
  return title && title->is_string() && title_matches(title->get_ref<const std::string&>(), filters.query_text);
}

bool inspection_list_entry_matches(const ListFilters& filters, const Value& entry) {
  // The filter is compared with the ref inside avatarRef. An avatarRef that is a plain string has
  // no such member and fails a set filter.
  const Value* avatar = member_of(entry, "avatarRef");
  const Value* ref = avatar ? member_of(*avatar, "ref") : nullptr;
  return field_matches(filters.avatar_ref, ref) && field_matches(filters.overall_status, member_of(entry, "overallStatus"));
}

std::vector<RecipeListEntry> filter_by_query(std::vector<RecipeListEntry> entries, std::string_view query_text) {
  // Compacts in place: kept never runs ahead of i, so no unread entry is overwritten. If entries 0
  // and 2 of three match, entry 2 moves to position 1 and the list shrinks to two.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (title_matches(entries[i].title, query_text)) {
      // The test avoids moving an entry onto itself, which could empty its strings.
      if (kept != i) entries[kept] = std::move(entries[i]);
      ++kept;
    } else {
      entries[i] = RecipeListEntry{};  // released at once
    }
  }
  entries.resize(kept);
  return entries;
}

// Strict comparison: equal ids are neither before nor after each other, which a stable sort needs
// to keep their loaded order.
bool compare_build_records_by_build_id(const Value& a, const Value& b) {
  return sort_key(a, "buildId") < sort_key(b, "buildId");
}

bool compare_plans_by_plan_id(const Value& a, const Value& b) { return sort_key(a, "planId") < sort_key(b, "planId"); }

bool compare_inspections_by_performed_at(const Value& a, const Value& b) {
  const std::string_view pa = sort_key(a, "performedAt");
  const std::string_view pb = sort_key(b, "performedAt");
  // Newest first, compared as text. This follows time only while the stamps share one format;
  // equal stamps fall through to the id so that the order stays fixed.
  if (pa != pb) return pa > pb;
  return sort_key(a, "inspectionId") > sort_key(b, "inspectionId");
}

Value page_build_record_entries(const std::vector<Value>& kept, std::size_t offset, std::size_t limit) {
  return page(kept, offset, limit, {"buildId", "planId", "status", "finishedAt"});
}

Value page_plan_entries(const std::vector<Value>& kept, std::size_t offset, std::size_t limit) {
  return page(kept, offset, limit, {"planId", "recipeId", "status", "approvedAt"});
}

Value page_inspection_entries(const std::vector<Value>& kept, std::size_t offset, std::size_t limit) {
  return page(kept, offset, limit, {"inspectionId", "avatarRef", "overallStatus", "performedAt"});
}

}  // namespace qor::host
