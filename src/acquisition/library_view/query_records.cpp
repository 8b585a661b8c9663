/*
 * Decodes two request records from JSON and decides whether a library row passes a filter. The
 * JSON form of library_row_matches reduces the row to a LibraryRowFacts through facts_of and hands
 * it to the form that takes facts, so both apply the same rules. The facts view texts held
 * elsewhere, so the row and the list of source words must outlive them. A member that is absent or
 * of the wrong type becomes an absent text or an `other` count, which satisfies no word or count
 * test. The remaining functions compare JSON values by content and tie a recipe's source reference
 * to an entry.
 */
#include "acquisition/library_view/query_records.h"

#include <algorithm>

#include "support/text.h"

namespace qor::codec {

const Members<acquisition::LibraryQuery>& Record<acquisition::LibraryQuery>::members() {
  using Q = acquisition::LibraryQuery;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; C++ makes this initialisation thread-safe.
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

bool is_text(const Value& v, std::string_view word) {
  return v.is_string() && v.get_ref<const std::string&>() == word;
}

using Facts = LibraryRowFacts;

bool positive(Facts::Count c) { return c == Facts::Count::positive; }

// An absent text equals no word, not even an empty one.
bool is(const std::optional<std::string_view>& text, std::string_view word) { return text && *text == word; }

bool holds_text(std::span<const std::string> list, std::string_view word) {
  return std::ranges::find(list, word) != list.end();
}

bool passes_source(const std::string& source, const Facts& row) {
  if (source == "all") return true;
  // A product row counts as imported through its local entries, any other row through the kind of
  // its own entry.
  if (source == "imported") return row.product_row ? row.has_local_entries : is(row.entry_kind, "imported_material");
  if (source == "local") return positive(row.stored);
  // Any other word must stand literally among the row's sources, so an unknown word passes no row
  // that does not list it.
  return holds_text(row.sources, source);
}

bool passes_state(const std::string& state, const Facts& row) {
  if (state == "all") return true;
  if (state == "missing") return positive(row.missing);
  if (state == "downloaded") return positive(row.present);
  // Needs a known zero: a row whose stored count is absent or malformed is `other` and does not
  // pass as cloud only.
  if (state == "cloud_only") return row.stored == Facts::Count::zero;
  if (state == "in_progress") return is(row.operation_state, "running");
  // Every state word not handled above ends here and asks for at least one sign of trouble in
  // storage, operation, recovery or unexpanded archives.
  return is(row.storage_state, "unreadable") || is(row.storage_state, "partial") || is(row.storage_state, "missing") ||
         is(row.storage_state, "changed") || is(row.operation_state, "succeeded_with_warnings") ||
         is(row.operation_state, "failed") || is(row.recovery_disposition, "inspect_required") ||
         positive(row.unexpanded);
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when the full lower-case mapping of `candidate` holds `lowered`. Pure
// ASCII maps byte by byte, so it is compared in place.
bool lowered_contains(std::string_view candidate, std::string_view lowered) {
  // The cast matters where char is signed, as bytes from 0x80 up would then be negative.
  // Lower-casing such text can change its length, so the search runs on a converted copy.
  if (std::ranges::any_of(candidate, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return support::to_lowercase(candidate).find(lowered) != std::string::npos;
  }
  // Keeps the unsigned subtraction below from wrapping.
  if (lowered.size() > candidate.size()) return false;
  const std::size_t last = candidate.size() - lowered.size();
  // Only the candidate is lowered here, so `lowered` must already be lower case. For "Shop" and
  // "op", last is 2 and the match is found at i = 2. An empty `lowered` matches at i = 0.
  for (std::size_t i = 0; i <= last; ++i) {
    std::size_t k = 0;
    while (k < lowered.size() && lower_ascii(candidate[i + k]) == lowered[k]) ++k;
    if (k == lowered.size()) return true;
  }
  return false;
}

bool passes_text(const std::string& text, const Facts& row) {
  auto hit = [&](const std::optional<std::string_view>& candidate) {
    return candidate && lowered_contains(*candidate, text);
  };
  // The two kinds of row differ only in their id and title fields; the fields after this are
  // searched for both.
  if (row.product_row) {
    if (hit(row.product_id) || hit(row.title)) return true;
  } else {
    if (hit(row.entry_id) || hit(row.display_name)) return true;
  }
  if (hit(row.shop_name) || hit(row.variant_name) || hit(row.folder_name) || hit(row.match_title) ||
      hit(row.match_id) || hit(row.match_shop_name)) {
    return true;
  }
  return std::ranges::any_of(row.artifact_paths, [&](std::string_view path) { return hit(path); });
}

// The facts of a JSON row; the texts they view stay in `row`, the source
// words in `sources`.
std::optional<std::string_view> text_at(const Value& v) {
  // The view points into the string held by `v`, which must stay alive and unchanged while the
  // view is used.
  if (!v.is_string()) return std::nullopt;
  return std::string_view(v.get_ref<const std::string&>());
}

Facts::Count count_at(const Value& v) {
  // Unsigned is tested first because is_number_integer is true for unsigned values too, and one
  // above the int64 range would come out negative there.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() > 0 ? Facts::Count::positive : Facts::Count::zero;
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    // A negative count is neither positive nor zero, so -1 passes neither "local" nor
    // "cloud_only".
    return n > 0 ? Facts::Count::positive : n == 0 ? Facts::Count::zero : Facts::Count::other;
  }
  return Facts::Count::other;
}

Facts facts_of(const Value& row, std::vector<std::string>& sources) {
  Facts f;
  f.product_row = is_text(query_at(row, "kind"), "product");
  const Value& product = query_at(row, "product");
  f.product_id = text_at(query_at(product, "productId"));
  f.title = text_at(query_at(product, "title"));
  f.shop_name = text_at(query_at(product, "shopName"));
  f.variant_name = text_at(query_at(product, "variantName"));
  f.availability_status = text_at(query_at(product, "availabilityStatus"));
  const Value& entry = query_at(row, "entry");
  f.entry_id = text_at(query_at(entry, "warehouseItemId"));
  f.display_name = text_at(query_at(entry, "displayName"));
  f.folder_name = text_at(query_at(entry, "folderName"));
  f.entry_kind = text_at(query_at(entry, "kind"));
  if (const Value& artifacts = query_at(entry, "artifacts"); artifacts.is_array()) {
    for (const auto& artifact : artifacts) {
      // Artifacts without a text path are skipped, so they add nothing to the text search.
      if (auto path = text_at(query_at(artifact, "relativePath"))) f.artifact_paths.push_back(*path);
    }
  }
  const Value& matched = query_at(query_at(row, "sourceMatch"), "product");
  f.match_title = text_at(query_at(matched, "title"));
  f.match_id = text_at(query_at(matched, "productId"));
  f.match_shop_name = text_at(query_at(matched, "shopName"));
  f.match_availability_status = text_at(query_at(matched, "availabilityStatus"));
  // A product row carries its source words itself; any other row takes them from the product it
  // was matched to.
  const Value& words = f.product_row ? query_at(row, "sources") : query_at(row, "sourceMatch", "sources");
  if (words.is_array()) {
    for (const auto& w : words) {
      if (w.is_string()) sources.push_back(w.get<std::string>());
    }
    // Set after the last push_back, since growth of the vector could move the strings away from a
    // view taken earlier.
    f.sources = sources;
  }
  const Value& local_entries = query_at(row, "localEntries");
  f.has_local_entries = local_entries.is_array() && !local_entries.empty();
  const Value& storage = query_at(row, "storage");
  f.storage_state = text_at(query_at(storage, "state"));
  f.stored = count_at(query_at(storage, "storedCopies"));
  f.present = count_at(query_at(storage, "presentCopies"));
  f.missing = count_at(query_at(storage, "missingCopies"));
  f.unexpanded = count_at(query_at(storage, "unexpandedArchives"));
  const Value& operation = query_at(row, "operation");
  f.operation_state = text_at(query_at(operation, "state"));
  f.recovery_disposition = text_at(query_at(operation, "recoveryDisposition"));
  return f;
}

}  // namespace

std::expected<LibraryQuery, codec::CodecError> deserialize_library_query(const Value& params) {
  return codec::decode<LibraryQuery>(params);
}

std::expected<EntryDetailRequest, codec::CodecError> deserialize_entry_detail_request(const Value& params) {
  return codec::decode<EntryDetailRequest>(params);
}

bool library_row_matches(const LibraryRowFilter& filter, const LibraryRowFacts& row) {
  if (filter.linked_products) {
    // With linked products set, only product rows can pass: an entry fails even when its matched
    // product is in the set, and an empty set rejects every row.
    if (!row.product_row || !row.product_id || !filter.linked_products->contains(std::string(*row.product_id))) {
      return false;
    }
  }
  if (!passes_source(filter.source, row) || !passes_state(filter.state, row) ||
      !passes_text(filter.lowercase_text, row)) {
    return false;
  }
  if (filter.availability_status) {
    // A row without a status fails here, as an absent text equals no word.
    return is(row.product_row ? row.availability_status : row.match_availability_status, *filter.availability_status);
  }
  return true;
}

bool library_row_filter_is_open(const LibraryRowFilter& filter) {
  // A linked product set that is given but empty still counts as a restriction, because it admits
  // no row.
  return filter.source == "all" && filter.state == "all" && filter.lowercase_text.empty() &&
         !filter.availability_status && !filter.linked_products;
}

bool library_row_matches(const LibraryRowFilter& filter, const Value& row) {
  // Declared here so that the source words outlive the facts that view them.
  std::vector<std::string> sources;
  return library_row_matches(filter, facts_of(row, sources));
}

bool json_values_equal(const Value& a, const Value& b) {
  // Numbers of different stored types are unequal, so 1 and 1.0 differ although the library's ==
  // would call them equal.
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
      // Equal sizes plus every key of `a` found in `b` mean the same set of keys, so the order of
      // members does not matter at any depth.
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
  // A row without a sourceCategory compares as null, so a wanted null matches it.
  return json_values_equal(wanted, query_at(row, "sourceCategory"));
}

bool recipe_source_ref_matches_entry(const Value& ref, const LibraryEntryIdentity& entry) {
  const Value& item = query_at(ref, "warehouseItemId");
  // An item id decides alone: when it differs, the product id is not tried.
  if (item.is_string()) return item.get_ref<const std::string&>() == entry.warehouse_item_id;
  const Value& product = query_at(ref, "productId");
  if (!is_text(query_at(ref, "provider"), "booth") || !product.is_string()) return false;
  const std::string& id = product.get_ref<const std::string&>();
  for (const auto& mapped : entry.product_ids) {
    // Entries may hold the id with or without the prefix: a reference to "12" matches both "12"
    // and "booth:12".
    if (mapped == id || mapped == "booth:" + id) return true;
  }
  return false;
}

}  // namespace qor::acquisition
