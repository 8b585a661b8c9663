#include "acquisition/library_view/query_records.h"

#include <algorithm>

#include "support/text.h"

namespace qor::codec {

const Members<acquisition::LibraryQuery>& Record<acquisition::LibraryQuery>::members() {
  using Q = acquisition::LibraryQuery;
  static const auto m = codec::members<Q>(
      required("schemaVersion", &Q::schema_version), defaulted("source", &Q::source),
      defaulted("state", &Q::state), defaulted("text", &Q::text),
      optional("availabilityStatus", &Q::availability_status), optional("sourceCategory", &Q::source_category),
      optional("descriptionLinksTo", &Q::description_links_to), defaulted("limit", &Q::limit, usize),
      defaulted("offset", &Q::offset, usize));
  return m;
}

const Members<acquisition::EntryDetailRequest>& Record<acquisition::EntryDetailRequest>::members() {
  using R = acquisition::EntryDetailRequest;
  static const auto m =
      codec::members<R>(required("schemaVersion", &R::schema_version), required("productId", &R::product_id));
  return m;
}

}  // namespace qor::codec

namespace qor::acquisition {

namespace {

using support::json::Value;

const Value& query_at(const Value& v, std::string_view key) { return codec::member_or_null(v, key); }

const Value& query_at(const Value& v, std::string_view a, std::string_view b) { return query_at(query_at(v, a), b); }

bool positive_count(const Value& v) {
  return (v.is_number_unsigned() && v.get<std::uint64_t>() > 0) ||
         (v.is_number_integer() && v.get<std::int64_t>() > 0);
}

bool is_text(const Value& v, std::string_view word) {
  return v.is_string() && v.get_ref<const std::string&>() == word;
}

bool holds_text(const Value& list, std::string_view word) {
  if (!list.is_array()) return false;
  for (const auto& e : list) {
    if (is_text(e, word)) return true;
  }
  return false;
}

bool passes_source(const std::string& source, const Value& row, bool product_row) {
  if (source == "all") return true;
  if (source == "imported") {
    if (product_row) {
      const Value& entries = query_at(row, "localEntries");
      return entries.is_array() && !entries.empty();
    }
    return is_text(query_at(row, "entry", "kind"), "imported_material");
  }
  if (source == "local") return positive_count(query_at(row, "storage", "storedCopies"));
  return holds_text(product_row ? query_at(row, "sources") : query_at(row, "sourceMatch", "sources"), source);
}

bool passes_state(const std::string& state, const Value& row) {
  if (state == "all") return true;
  if (state == "missing") return positive_count(query_at(row, "storage", "missingCopies"));
  if (state == "downloaded") return positive_count(query_at(row, "storage", "presentCopies"));
  if (state == "cloud_only") {
    const Value& stored = query_at(row, "storage", "storedCopies");
    return (stored.is_number_unsigned() || stored.is_number_integer()) && stored.get<std::int64_t>() == 0;
  }
  if (state == "in_progress") return is_text(query_at(row, "operation", "state"), "running");
  const Value& storage_state = query_at(row, "storage", "state");
  const Value& operation_state = query_at(row, "operation", "state");
  return is_text(storage_state, "unreadable") || is_text(storage_state, "partial") ||
         is_text(storage_state, "missing") || is_text(storage_state, "changed") ||
         is_text(operation_state, "succeeded_with_warnings") || is_text(operation_state, "failed") ||
         is_text(query_at(row, "operation", "recoveryDisposition"), "inspect_required") ||
         positive_count(query_at(row, "storage", "unexpandedArchives"));
}

bool passes_text(const std::string& text, const Value& row, bool product_row) {
  auto hit = [&](const Value& candidate) {
    if (!candidate.is_string()) return false;
    return support::to_lowercase(candidate.get_ref<const std::string&>()).find(text) != std::string::npos;
  };
  if (product_row) {
    if (hit(query_at(row, "product", "productId")) || hit(query_at(row, "product", "title"))) return true;
  } else {
    if (hit(query_at(row, "entry", "warehouseItemId")) || hit(query_at(row, "entry", "displayName"))) return true;
  }
  const Value& matched = query_at(query_at(row, "sourceMatch"), "product");
  if (hit(query_at(row, "product", "shopName")) || hit(query_at(row, "product", "variantName")) ||
      hit(query_at(row, "entry", "folderName")) || hit(query_at(matched, "title")) || hit(query_at(matched, "productId")) ||
      hit(query_at(matched, "shopName"))) {
    return true;
  }
  const Value& artifacts = query_at(row, "entry", "artifacts");
  if (artifacts.is_array()) {
    for (const auto& artifact : artifacts) {
      if (hit(query_at(artifact, "relativePath"))) return true;
    }
  }
  return false;
}

}  // namespace

std::expected<LibraryQuery, codec::CodecError> deserialize_library_query(const Value& params) {
  return codec::decode<LibraryQuery>(params);
}

std::expected<EntryDetailRequest, codec::CodecError> deserialize_entry_detail_request(const Value& params) {
  return codec::decode<EntryDetailRequest>(params);
}

bool library_row_matches(const LibraryRowFilter& filter, const Value& row) {
  const bool product_row = is_text(query_at(row, "kind"), "product");
  if (filter.linked_products) {
    const Value& id = query_at(row, "product", "productId");
    if (!product_row || !id.is_string() || !filter.linked_products->contains(id.get_ref<const std::string&>())) {
      return false;
    }
  }
  if (!passes_source(filter.source, row, product_row) || !passes_state(filter.state, row) ||
      !passes_text(filter.lowercase_text, row, product_row)) {
    return false;
  }
  if (filter.availability_status) {
    const Value& status = product_row ? query_at(row, "product", "availabilityStatus")
                                      : query_at(query_at(row, "sourceMatch", "product"), "availabilityStatus");
    return is_text(status, *filter.availability_status);
  }
  return true;
}

bool json_values_equal(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_values_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Value::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !json_values_equal(*it, *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

bool source_category_matches(const Value& wanted, const Value& row) {
  return json_values_equal(wanted, query_at(row, "sourceCategory"));
}

bool recipe_source_ref_matches_entry(const Value& ref, const LibraryEntryIdentity& entry) {
  const Value& item = query_at(ref, "warehouseItemId");
  if (item.is_string()) return item.get_ref<const std::string&>() == entry.warehouse_item_id;
  const Value& product = query_at(ref, "productId");
  if (!is_text(query_at(ref, "provider"), "booth") || !product.is_string()) return false;
  const std::string& id = product.get_ref<const std::string&>();
  for (const auto& mapped : entry.product_ids) {
    if (mapped == id || mapped == "booth:" + id) return true;
  }
  return false;
}

}  // namespace qor::acquisition
