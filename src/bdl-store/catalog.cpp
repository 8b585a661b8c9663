#include "bdl-store/catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <utility>

#include "bdl-store/json_columns.h"
#include "bdl-store/library_evidence.h"
#include "bdl-store/products.h"
#include "support/sqlite/rows.h"
#include "support/text.h"
#include "support/utf8.h"

namespace qor::bdl {

namespace sq = support::sqlite;
using support::json::Value;

std::string_view availability_status_word(AvailabilityStatus s) { return codec::word(s); }

std::expected<AvailabilityStatus, codec::CodecError> availability_status_from_json(const Value& value) {
  return codec::decode<AvailabilityStatus>(value);
}

namespace {

AvailabilityStatus classify_availability_text(std::string_view text) {
  if (const auto slash = text.rfind('/'); slash != std::string_view::npos) text = text.substr(slash + 1);
  const std::string_view word = support::trim_white_space(text);
  if (word.empty()) return AvailabilityStatus::unknown;
  for (std::string_view w : {"instock", "instoreonly", "limitedavailability"}) {
    if (support::equals_ignore_ascii_case(word, w)) return AvailabilityStatus::available;
  }
  for (std::string_view w : {"soldout", "outofstock", "discontinued"}) {
    if (support::equals_ignore_ascii_case(word, w)) return AvailabilityStatus::unavailable;
  }
  return AvailabilityStatus::unknown;
}

}  // namespace

AvailabilityStatus classify_availability(const std::optional<std::string>& text) {
  if (!text) return AvailabilityStatus::unknown;
  return classify_availability_text(*text);
}

double parse_price_number(std::string_view text) {
  static constexpr std::string_view kFullWidthYen = "\xEF\xBF\xA5";  // U+FFE5
  std::string cleaned;
  cleaned.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ',') {
      ++i;
    } else if (text.substr(i, kFullWidthYen.size()) == kFullWidthYen) {
      i += kFullWidthYen.size();
    } else {
      cleaned += text[i++];
    }
  }
  std::string_view number = support::trim_white_space(cleaned);
  if (number.size() > 1 && number.front() == '+' && number[1] != '-' && number[1] != '+') number.remove_prefix(1);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size()) return 0.0;
  return value;
}

BdlResult<Value> read_json_column(const std::optional<std::string>& text, std::string_view column) {
  if (!text) return Value::array();
  auto v = parse_json_text(*text);
  if (!v) return std::unexpected(corrupt_value(std::string(column), *text));
  return std::move(*v);
}

// ---- request parameters ----

namespace {

CatalogParamRefusal refuse(std::string field, std::string message) {
  return CatalogParamRefusal{std::move(field), std::move(message)};
}

// An integer member: a JSON integer within the signed 64-bit range.
std::optional<std::int64_t> signed_integer(const Value& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::expected<CatalogListParams, CatalogParamRefusal> parse_catalog_list_params(const Value& params) {
  if (!params.is_object()) return std::unexpected(refuse("params", "expected an object"));
  for (const auto& [key, _] : params.items()) {
    if (key != "text" && key != "libraryType" && key != "limit" && key != "offset" && key != "availabilityStatus") {
      return std::unexpected(CatalogParamRefusal{key, std::nullopt});
    }
  }
  CatalogListParams out;
  if (auto it = params.find("text"); it != params.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(refuse("text", "expected a string or null"));
    if (it->get_ref<const std::string&>().empty()) return std::unexpected(refuse("text", "minLength 1"));
    out.text = it->get<std::string>();
  }
  if (auto it = params.find("availabilityStatus"); it != params.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(refuse("availabilityStatus", "expected a string or null"));
    auto status = availability_status_from_json(*it);
    if (!status) {
      return std::unexpected(
          refuse("availabilityStatus", it->get<std::string>() + " is outside the stable enum"));
    }
    out.availability_status = *status;
  }
  if (auto it = params.find("limit"); it != params.end()) {
    const auto limit = signed_integer(*it);
    if (!limit) return std::unexpected(refuse("limit", "expected an integer"));
    if (*limit < 1 || *limit > 200) return std::unexpected(refuse("limit", "out of range 1\u2013200"));
    out.limit = *limit;
  }
  if (auto it = params.find("offset"); it != params.end()) {
    const auto offset = signed_integer(*it);
    if (!offset) return std::unexpected(refuse("offset", "expected an integer"));
    if (*offset < 0) return std::unexpected(refuse("offset", "must not be negative"));
    out.offset = *offset;
  }
  if (auto it = params.find("libraryType"); it != params.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(refuse("libraryType", "must be bought|gifts|free_downloads"));
    const auto& word = it->get_ref<const std::string&>();
    if (!word.empty()) {
      if (word != "bought" && word != "gifts" && word != "free_downloads") {
        return std::unexpected(refuse("libraryType", "must be bought|gifts|free_downloads"));
      }
      out.library_type = word;
    }
  }
  return out;
}

// ---- listing ----

namespace {

// One complete product as the listing reads it, before any decoding.
struct CatalogSummaryRow {
  std::string product_id;
  std::optional<std::string> title;
  std::optional<std::string> price_amount;
  std::optional<std::string> price_currency;
  std::optional<std::string> image_urls;
  std::optional<std::string> availability;
  std::optional<std::string> library_type;
  std::int64_t imported_artifacts = 0;
  std::optional<std::string> shop_name;
  std::optional<std::string> variant_name;
  std::optional<std::string> subproducts;
};

// The listing's row, in the listing's column order. Paged rows (and any row
// that fails a storage-class check, to report the layer's own error) are
// read with it by rowid.
constexpr std::string_view kSummaryRowSql =
    "SELECT p.product_id, p.title, p.price_amount, p.price_currency, "
    "p.image_urls, p.availability, p.library_type, "
    "(SELECT COUNT(*) FROM artifact_mappings m WHERE m.product_id = p.product_id) AS imported_artifacts, "
    "p.shop_name, p.variant_name, p.subproducts "
    "FROM products p WHERE p.rowid = ?1";

// The scan over every complete product. Same column positions, but the two
// large JSON columns are only asked for their storage class (SQLite then
// does not copy their contents) and position 7 carries the rowid in place
// of the mapping count, which only paged rows need. Rows come in storage
// order and are put in product id order afterwards: a plain table scan is
// about half the cost of walking the id index.
constexpr std::string_view kScanSql =
    "SELECT p.product_id, p.title, p.price_amount, p.price_currency, "
    "typeof(p.image_urls), p.availability, p.library_type, p.rowid, "
    "p.shop_name, p.variant_name, typeof(p.subproducts) "
    "FROM products p NOT INDEXED WHERE p.status = 'complete'";

// When `products` is STRICT (as every store the migrations build), its
// columns cannot hold another storage class, so the scan loads only what the
// given filters look at: SQLite copies every text value it loads. The
// positions stay those of the checked scan, with NULL (and 'null' for the
// class of the JSON columns) in the others.
std::string strict_scan_sql(const CatalogListParams& params) {
  std::string sql = "SELECT p.product_id, ";
  sql += params.text ? "p.title" : "NULL";
  sql += ", NULL, NULL, 'null', ";
  sql += params.availability_status ? "p.availability" : "NULL";
  sql += ", ";
  sql += params.library_type ? "p.library_type" : "NULL";
  sql += ", p.rowid, NULL, NULL, 'null' FROM products p NOT INDEXED WHERE p.status = 'complete'";
  return sql;
}

// Storage classes of a listing row: 0 text, 7 integer, the rest optional
// text; every text must be UTF-8. The first failing column gives the layer's
// error.
sq::Result<void> check_summary_row_classes(const sq::Statement& st) {
  for (int col = 0; col < 11; ++col) {
    if (col == 0) {
      if (auto r = st.get_text(col); !r) return std::unexpected(r.error());
    } else if (col == 7) {
      if (auto r = st.get_int64(col); !r) return std::unexpected(r.error());
    } else {
      const auto c = st.column_class(col);
      if (c != sq::StorageClass::null) {
        if (auto r = st.get_text(col); !r) return std::unexpected(r.error());
      }
    }
  }
  return {};
}

std::string_view column_view(const sq::Statement& st, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), col));
  if (!p) return {};
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), col)));
}

// The scan row passes when the same checks would pass on the full row, as
// far as the scan loaded it: texts it loaded must also be UTF-8.
bool scan_row_classes_ok(const sq::Statement& st) {
  for (int col = 0; col < 11; ++col) {
    const auto c = st.column_class(col);
    if (col == 0) {
      if (c != sq::StorageClass::text || !support::is_valid_utf8(column_view(st, col))) return false;
    } else if (col == 7) {
      if (c != sq::StorageClass::integer) return false;
    } else if (col == 4 || col == 10) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), col));
      if (!t || (std::string_view(t) != "text" && std::string_view(t) != "null")) return false;
    } else if (c == sq::StorageClass::text) {
      if (!support::is_valid_utf8(column_view(st, col))) return false;
    } else if (c != sq::StorageClass::null) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> optional_column(const sq::Statement& st, int col) {
  if (st.column_is_null(col)) return std::nullopt;
  return std::string(column_view(st, col));
}

CatalogSummaryRow copy_summary_row(const sq::Statement& st) {
  CatalogSummaryRow r;
  r.product_id = std::string(column_view(st, 0));
  r.title = optional_column(st, 1);
  r.price_amount = optional_column(st, 2);
  r.price_currency = optional_column(st, 3);
  r.image_urls = optional_column(st, 4);
  r.availability = optional_column(st, 5);
  r.library_type = optional_column(st, 6);
  r.imported_artifacts = st.column_int64(7);
  r.shop_name = optional_column(st, 8);
  r.variant_name = optional_column(st, 9);
  r.subproducts = optional_column(st, 10);
  return r;
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Substring test of `haystack` with A to Z lowered against a needle that is
// already lowered; other bytes compare as they are.
bool ascii_contains(std::string_view haystack, std::string_view lowered_needle) {
  if (lowered_needle.size() > haystack.size()) return false;
  const std::size_t last = haystack.size() - lowered_needle.size();
  for (std::size_t i = 0; i <= last; ++i) {
    std::size_t k = 0;
    while (k < lowered_needle.size() && lower_ascii(haystack[i + k]) == lowered_needle[k]) ++k;
    if (k == lowered_needle.size()) return true;
  }
  return false;
}

BdlResult<std::vector<std::string>> string_array(const std::optional<std::string>& text, std::string_view column,
                                                 std::string_view product_id) {
  auto v = read_json_column(text, column);
  if (!v) return std::unexpected(v.error());
  if (!v->is_array()) return std::unexpected(corrupt_value(std::string(column), std::string(product_id)));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (auto& e : *v) {
    if (!e.is_string()) return std::unexpected(corrupt_value(std::string(column), std::string(product_id)));
    out.push_back(std::move(e.get_ref<std::string&>()));
  }
  return out;
}

BdlResult<std::optional<CatalogPrice>> price_pair(const std::optional<std::string>& amount,
                                                  const std::optional<std::string>& currency,
                                                  std::string_view product_id) {
  if (!amount && !currency) return std::optional<CatalogPrice>();
  if (!amount || !currency) return std::unexpected(corrupt_value("price pair", std::string(product_id)));
  return std::optional<CatalogPrice>(CatalogPrice{*amount, *currency, std::nullopt});
}

// The highest variation price text, when it differs from the product's.
std::optional<std::string> high_price(const std::string& amount, const std::optional<std::string>& subproducts) {
  if (!subproducts) return std::nullopt;
  auto v = parse_json_text(*subproducts);
  if (!v || !v->is_array()) return std::nullopt;
  const std::string* highest = nullptr;
  double highest_value = 0.0;
  for (const auto& element : *v) {
    if (!element.is_object()) continue;
    auto it = element.find("price_amount");
    if (it == element.end() || !it->is_string()) continue;
    const auto& text = it->get_ref<const std::string&>();
    const double value = parse_price_number(text);
    if (!highest || value > highest_value) {
      highest = &text;
      highest_value = value;
    }
  }
  if (!highest || *highest == amount) return std::nullopt;
  return *highest;
}

BdlResult<CatalogProductSummary> to_summary(CatalogSummaryRow row) {
  CatalogProductSummary s;
  auto images = string_array(row.image_urls, "image_urls", row.product_id);
  if (!images) return std::unexpected(images.error());
  auto price = price_pair(row.price_amount, row.price_currency, row.product_id);
  if (!price) return std::unexpected(price.error());
  if (*price) (*price)->high = high_price((*price)->amount, row.subproducts);
  s.image_urls = std::move(*images);
  if (!s.image_urls.empty()) s.image_url = s.image_urls.front();
  s.price = std::move(*price);
  s.availability_status = classify_availability(row.availability);
  s.availability_raw = std::move(row.availability);
  s.imported_artifacts = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(row.imported_artifacts, 0, std::numeric_limits<std::uint32_t>::max()));
  s.product_id = std::move(row.product_id);
  s.title = std::move(row.title);
  s.library_type = std::move(row.library_type);
  s.shop_name = std::move(row.shop_name);
  s.variant_name = std::move(row.variant_name);
  return s;
}

// Reads one listing row by rowid and checks every column's storage class.
BdlResult<CatalogSummaryRow> read_summary_row(sq::Statement& st, std::int64_t rowid) {
  st.reset();
  if (auto b = st.bind(1, rowid); !b) return std::unexpected(database_error(b.error()));
  auto row = st.step();
  if (!row) return std::unexpected(database_error(row.error()));
  if (!*row) return std::unexpected(database_error({SQLITE_NOTFOUND, "listed product row vanished"}));
  if (auto ok = check_summary_row_classes(st); !ok) return std::unexpected(database_error(ok.error()));
  return copy_summary_row(st);
}

// A row the filters kept: its id's place in the listing's id arena and its
// rowid. Ids share one buffer, so a listing of every product makes a handful
// of allocations rather than one per row.
struct KeptRow {
  std::size_t id_offset;
  std::size_t id_size;
  std::int64_t rowid;
};

// The failing row that comes first in product id order (ids that are not
// text sort before text, as in SQLite).
struct FirstFailure {
  bool found = false;
  bool text_id = false;
  std::string id;
  std::int64_t rowid = 0;

  void offer(const sq::Statement& st, std::int64_t row) {
    const bool is_text = st.column_class(0) == sq::StorageClass::text;
    const std::string candidate = is_text ? std::string(column_view(st, 0)) : std::string();
    if (found && (is_text > text_id || (is_text == text_id && candidate >= id))) return;
    found = true;
    text_id = is_text;
    id = candidate;
    rowid = row;
  }
};

}  // namespace

BdlResult<CatalogListResult> list_catalog_products(BdlStore& store, const CatalogListParams& params) {
  std::optional<std::string> needle;
  if (params.text) needle = support::to_ascii_lowercase(*params.text);
  const std::uint64_t offset = static_cast<std::uint64_t>(std::max<std::int64_t>(params.offset, 0));
  const std::uint64_t limit = static_cast<std::uint64_t>(std::max<std::int64_t>(params.limit, 0));

  std::vector<CatalogSummaryRow> page;
  std::uint64_t total = 0;
  {
    auto conn = store.lock();
    auto& db = conn.get();
    auto strict = prepare_bound(db, "SELECT strict FROM pragma_table_list('products') WHERE schema = 'main'", {});
    if (!strict) return std::unexpected(strict.error());
    auto strict_row = strict->step();
    if (!strict_row) return std::unexpected(database_error(strict_row.error()));
    const bool is_strict = *strict_row && strict->column_class(0) == sq::StorageClass::integer &&
                           strict->column_int64(0) == 1;
    strict = sq::Statement();
    auto scan = prepare_bound(db, is_strict ? strict_scan_sql(params) : std::string(kScanSql), {});
    if (!scan) return std::unexpected(scan.error());
    auto by_rowid = prepare_bound(db, kSummaryRowSql, {std::nullopt});
    if (!by_rowid) return std::unexpected(by_rowid.error());

    // Every complete row is read and checked; the filters look at their
    // columns in place and only the kept rows' ids are copied out.
    std::vector<KeptRow> kept;
    std::string ids;  // the kept rows' ids, back to back
    bool in_id_order = true;
    if (auto rows = db.query_int64("SELECT COUNT(*) FROM products"); rows && *rows > 0) {
      kept.reserve(static_cast<std::size_t>(*rows));
    }
    FirstFailure failure;
    auto walked = sq::visit_rows<>(*scan, database_error, [&] {
      const std::int64_t rowid = scan->column_int64(7);
      if (!scan_row_classes_ok(*scan)) {
        failure.offer(*scan, rowid);
        return;
      }
      if (failure.found) return;
      if (needle) {
        const bool in_id = ascii_contains(column_view(*scan, 0), *needle);
        if (!in_id && (scan->column_is_null(1) || !ascii_contains(column_view(*scan, 1), *needle))) return;
      }
      if (params.availability_status &&
          (scan->column_is_null(5) ? AvailabilityStatus::unknown : classify_availability_text(column_view(*scan, 5))) !=
              *params.availability_status) {
        return;
      }
      if (params.library_type && (scan->column_is_null(6) || column_view(*scan, 6) != *params.library_type)) {
        return;
      }
      const std::string_view id = column_view(*scan, 0);
      if (in_id_order && !kept.empty() &&
          id < std::string_view(ids).substr(kept.back().id_offset, kept.back().id_size)) {
        in_id_order = false;
      }
      kept.push_back({ids.size(), id.size(), rowid});
      ids.append(id);
    });
    if (!walked) return std::unexpected(walked.error());
    if (failure.found) {
      auto bad = read_summary_row(*by_rowid, failure.rowid);
      if (!bad) return std::unexpected(bad.error());
      return std::unexpected(database_error({SQLITE_MISMATCH, "product row changed while it was listed"}));
    }
    // Plain byte order of the ids, as SQLite's BINARY collation. Products
    // are usually written in id order, so the rows often come sorted.
    if (!in_id_order) {
      const std::string_view all(ids);
      std::sort(kept.begin(), kept.end(), [all](const KeptRow& a, const KeptRow& b) {
        return all.substr(a.id_offset, a.id_size) < all.substr(b.id_offset, b.id_size);
      });
    }
    total = kept.size();
    for (std::uint64_t i = offset; i < total && i - offset < limit; ++i) {
      auto row = read_summary_row(*by_rowid, kept[i].rowid);
      if (!row) return std::unexpected(row.error());
      page.push_back(std::move(*row));
    }
  }
  CatalogListResult result;
  result.total = total;
  result.entries.reserve(page.size());
  for (auto& row : page) {
    auto s = to_summary(std::move(row));
    if (!s) return std::unexpected(s.error());
    result.entries.push_back(std::move(*s));
  }
  return result;
}

BdlResult<CatalogListResult> list_all_catalog_products(BdlStore& store) {
  // The unfiltered listing in one statement: every complete row in full, in
  // product id order, so the whole catalog costs one read rather than one
  // per product. The status test is kept off its index ("+"): the walk then
  // follows the product id index and needs no sort of every row. Rows are
  // checked as the paged listing checks them; the first failing row in id
  // order gives the error.
  static constexpr std::string_view kAllSql =
      "SELECT p.product_id, p.title, p.price_amount, p.price_currency, "
      "p.image_urls, p.availability, p.library_type, "
      "(SELECT COUNT(*) FROM artifact_mappings m WHERE m.product_id = p.product_id), "
      "p.shop_name, p.variant_name, p.subproducts "
      "FROM products p WHERE +p.status = 'complete' ORDER BY p.product_id";
  std::vector<CatalogSummaryRow> rows;
  {
    auto conn = store.lock();
    auto& db = conn.get();
    auto all = prepare_bound(db, kAllSql, {});
    if (!all) return std::unexpected(all.error());
    std::optional<BdlError> failure;
    auto walked = sq::visit_rows<>(*all, database_error, [&] {
      if (failure) return;
      if (auto ok = check_summary_row_classes(*all); !ok) {
        failure = database_error(ok.error());
        return;
      }
      rows.push_back(copy_summary_row(*all));
    });
    if (!walked) return std::unexpected(walked.error());
    if (failure) return std::unexpected(std::move(*failure));
  }
  CatalogListResult result;
  result.total = rows.size();
  result.entries.reserve(rows.size());
  for (auto& row : rows) {
    auto s = to_summary(std::move(row));
    if (!s) return std::unexpected(s.error());
    result.entries.push_back(std::move(*s));
  }
  return result;
}

namespace {

// A scan column from one look at its value: its class and, for a text, its
// bytes (good until the next step).
using Cell = sq::Statement::Cell;

bool optional_utf8(const Cell& c) {
  return c.null() || (c.cls == sq::StorageClass::text && support::is_valid_utf8(c.text));
}

// What to_summary refuses of the image list: anything but a JSON array of
// texts.
bool image_list_ok(const Cell& images, std::string_view id) {
  if (images.null() || images.text == "[]") return true;
  return string_array(std::string(images.text), "image_urls", id).has_value();
}

// Every product row, in storage order (a table scan costs about half a walk of the id index); complete rows are put
// in id order afterwards. Columns 1 to 9 are those list_all_catalog_products checks; the variations of every row are
// counted from column 9 (variation_count), as list_product_subproduct_counts counts them.
constexpr std::string_view kProductScanSql =
    "SELECT p.product_id, p.title, p.price_amount, p.price_currency, p.image_urls, p.availability, "
    "p.library_type, p.shop_name, p.variant_name, p.subproducts, p.status = 'complete', p.source_category, "
    "p.rowid "
    "FROM products p NOT INDEXED";
// The variation count of a stored subproduct list that is neither absent nor
// empty, as list_product_subproduct_counts counts it.
constexpr std::string_view kVariationCountSql = "SELECT COALESCE(json_array_length(?1), 0)";
constexpr std::string_view kTypesSql =
    "SELECT product_id, library_type FROM product_library_memberships ORDER BY product_id, library_type";
// Texts are kept at 32-bit offsets.
constexpr std::size_t kMaxProductText = std::numeric_limits<std::uint32_t>::max() / 2;

// The variation count of the scan row's subproduct list (column 9). Nearly every row has none or an empty list,
// counted here; SQLite's JSON reader counts the rest, on `db`, so a count or a malformed list comes out as it would
// from json_array_length in the scan itself (which costs a JSON parse per row even for "[]").
BdlResult<std::int64_t> variation_count(sq::Database& db, std::optional<sq::Statement>& counter,
                                        const sq::Statement& scan, const Cell& list) {
  if (list.null() || (list.cls == sq::StorageClass::text && list.text == "[]")) return 0;
  if (!counter) {
    auto st = prepare_bound(db, kVariationCountSql, {std::nullopt});
    if (!st) return std::unexpected(st.error());
    counter.emplace(std::move(*st));
  }
  counter->reset();
  if (sqlite3_bind_value(counter->raw(), 1, sqlite3_column_value(scan.raw(), 9)) != SQLITE_OK) {
    return std::unexpected(database_error(db.last_error()));
  }
  auto row = counter->step();
  if (!row) return std::unexpected(database_error(std::move(row.error())));
  if (!*row || counter->column_class(0) != sq::StorageClass::integer) {
    return std::unexpected(database_error({SQLITE_MISMATCH, "variation count is not an integer"}));
  }
  return counter->column_int64(0);
}

// Appends the complete rows `scan` (on `db`) yields to `out`, in the order it
// yields them; the first row that fails its checks ends the read as its
// failure, unless a later row's subproduct list cannot be counted: that
// error ends the read there, as a failed step would.
BdlResult<void> read_product_rows(sq::Database& db, sq::Statement& scan, LibraryProducts& out) {
  using Text = LibraryProducts::Text;
  auto keep = [&](const Cell& c) {
    if (c.null()) return Text{};
    Text t{static_cast<std::uint32_t>(out.text.size()), static_cast<std::uint32_t>(c.text.size())};
    out.text.insert(out.text.end(), c.text.begin(), c.text.end());
    return t;
  };
  const auto bad_row = [] { return database_error({SQLITE_MISMATCH, "product row fails its checks"}); };
  std::optional<BdlError> failure;
  std::optional<sq::Statement> counter;
  std::array<Cell, 12> cols;  // column 10 (complete or not) is read as an integer
  auto walked = sq::visit_rows<>(scan, database_error, [&]() -> BdlResult<void> {
    for (int col : {0, 9, 11}) cols[static_cast<std::size_t>(col)] = scan.column_cell(col);
    auto count = variation_count(db, counter, scan, cols[9]);
    if (!count) return std::unexpected(count.error());
    if (failure) return {};
    if (cols[0].cls != sq::StorageClass::text || !support::is_valid_utf8(cols[0].text) || !optional_utf8(cols[11])) {
      failure = bad_row();
      return {};
    }
    const std::int64_t variants = *count;
    if (variants < 0 || variants > std::numeric_limits<std::uint32_t>::max()) {
      failure = database_error({SQLITE_RANGE, "subproduct count " + std::to_string(variants) + " is out of range"});
      return {};
    }
    if (scan.column_int64(10) == 0) return {};
    for (int col = 1; col <= 8; ++col) cols[static_cast<std::size_t>(col)] = scan.column_cell(col);
    if (!std::all_of(cols.begin() + 1, cols.begin() + 10, optional_utf8) ||
        cols[2].null() != cols[3].null() || !image_list_ok(cols[4], cols[0].text)) {
      failure = bad_row();
      return {};
    }
    if (out.text.size() > kMaxProductText) {
      failure = database_error({SQLITE_TOOBIG, "product texts too large to list"});
      return {};
    }
    LibraryProducts::Row& row = out.rows.emplace_back();
    row.rowid = scan.column_int64(12);
    row.product_id = keep(cols[0]);
    row.title = keep(cols[1]);
    row.shop_name = keep(cols[7]);
    row.variant_name = keep(cols[8]);
    row.source_category = keep(cols[11]);
    row.variant_count = static_cast<std::uint32_t>(variants);
    row.availability_status = cols[5].null() ? AvailabilityStatus::unknown : classify_availability_text(cols[5].text);
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

// The library types of the products, ordered by product id, then type.
struct ProductMemberships {
  std::vector<char> text;
  std::vector<std::pair<LibraryProducts::Text, LibraryProducts::Text>> rows;  // product id, type
};

BdlResult<ProductMemberships> read_product_memberships(sq::Database& db) {
  auto types = prepare_bound(db, kTypesSql, {});
  if (!types) return std::unexpected(types.error());
  ProductMemberships out;
  auto keep = [&](std::string_view v) {
    LibraryProducts::Text t{static_cast<std::uint32_t>(out.text.size()), static_cast<std::uint32_t>(v.size())};
    out.text.insert(out.text.end(), v.begin(), v.end());
    return t;
  };
  auto read = sq::visit_rows<>(*types, database_error, [&]() -> BdlResult<void> {
    const Cell id = types->column_cell(0), type = types->column_cell(1);
    if (id.cls != sq::StorageClass::text || type.cls != sq::StorageClass::text || !support::is_valid_utf8(id.text) ||
        !support::is_valid_utf8(type.text)) {
      return std::unexpected(database_error({SQLITE_MISMATCH, "membership row fails its checks"}));
    }
    if (out.text.size() > kMaxProductText) {
      return std::unexpected(database_error({SQLITE_TOOBIG, "product memberships too large to list"}));
    }
    const auto kept_id = keep(id.text);
    out.rows.emplace_back(kept_id, keep(type.text));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

// Puts the rows in id order and gives every product its types.
LibraryProducts finish_library_products(LibraryProducts out, const ProductMemberships& memberships) {
  auto by_id = [&](const LibraryProducts::Row& a, const LibraryProducts::Row& b) {
    return out.view(a.product_id) < out.view(b.product_id);  // plain byte order, as SQLite's BINARY
  };
  if (!std::ranges::is_sorted(out.rows, by_id)) std::ranges::sort(out.rows, by_id);
  // Memberships come in id order too: one merge gives every product its
  // types, each product's next to each other.
  auto view = [&](LibraryProducts::Text t) {
    return std::string_view(memberships.text.data() + t.offset, t.size);
  };
  std::size_t at = 0;
  for (const auto& [id_text, type] : memberships.rows) {
    const std::string_view id = view(id_text);
    while (at < out.rows.size() && out.id(at) < id) ++at;
    if (at < out.rows.size() && out.id(at) == id) {
      auto& row = out.rows[at];
      if (row.type_count == 0) row.first_type = static_cast<std::uint32_t>(out.library_types.size());
      out.library_types.emplace_back(view(type));
      ++row.type_count;
    }
  }
  return out;
}

}  // namespace

BdlResult<LibraryProducts> list_library_products(BdlStore& store) {
  auto conn = store.lock();
  auto& db = conn.get();
  LibraryProducts out;
  {
    auto scan = prepare_bound(db, kProductScanSql, {});
    if (!scan) return std::unexpected(scan.error());
    if (auto rows = db.query_int64("SELECT COUNT(*) FROM products"); rows && *rows > 0) {
      out.rows.reserve(static_cast<std::size_t>(*rows));
    }
    if (auto read = read_product_rows(db, *scan, out); !read) return std::unexpected(read.error());
  }
  auto memberships = read_product_memberships(db);
  if (!memberships) return std::unexpected(memberships.error());
  return finish_library_products(std::move(out), *memberships);
}

BdlResult<std::vector<CatalogProductSummary>> read_catalog_summaries(BdlStore& store,
                                                                     const std::vector<std::int64_t>& rowids) {
  std::vector<CatalogSummaryRow> rows;
  rows.reserve(rowids.size());
  {
    auto conn = store.lock();
    // One read for all rows: one snapshot, and the file's locks taken once.
    auto read = WriteTransaction::begin(conn.get(), WriteTransaction::Mode::deferred);
    if (!read) return std::unexpected(read.error());
    auto by_rowid = prepare_bound(conn.get(), kSummaryRowSql, {std::nullopt});
    if (!by_rowid) return std::unexpected(by_rowid.error());
    for (auto rowid : rowids) {
      auto row = read_summary_row(*by_rowid, rowid);
      if (!row) return std::unexpected(row.error());
      rows.push_back(std::move(*row));
    }
    by_rowid->reset();
    if (auto done = read->commit(); !done) return std::unexpected(done.error());
  }
  std::vector<CatalogProductSummary> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    auto s = to_summary(std::move(row));
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// ---- detail ----

BdlResult<std::vector<CatalogSubproduct>> decode_subproducts(const Value& elements, std::string_view product_id) {
  std::vector<CatalogSubproduct> out;
  auto member = [](const Value& e, const char* key) -> std::optional<std::string> {
    if (!e.is_object()) return std::nullopt;
    auto it = e.find(key);
    if (it == e.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  for (const auto& e : elements) {
    CatalogSubproduct s;
    auto amount = member(e, "price_amount");
    auto currency = member(e, "price_currency");
    if (amount.has_value() != currency.has_value()) {
      return std::unexpected(corrupt_value("subproduct price pair", std::string(product_id)));
    }
    if (amount) s.price = CatalogPrice{std::move(*amount), std::move(*currency), std::nullopt};
    s.availability_raw = member(e, "availability");
    s.availability_status = classify_availability(s.availability_raw);
    s.variation_id = member(e, "variation_id");
    s.name = member(e, "name");
    out.push_back(std::move(s));
  }
  return out;
}

BdlResult<std::optional<CatalogProductDetail>> get_product_detail(BdlStore& store, std::string_view product_id) {
  // Columns: 0 title, 1 price_amount, 2 price_currency, 3 image_urls,
  // 4 availability, 5 description, 6 shop_name, 7 shop_url, 8 library_type,
  // 9 variant_name, 10 source_published_at, 11 age_restriction, 12 adult,
  // 13 video_urls, 14 source_category, 15 subproducts.
  std::array<std::optional<std::string>, 16> col;
  std::int64_t adult = 0;
  {
    auto conn = store.lock();
    auto st = prepare_bound(conn.get(),
                            "SELECT title, price_amount, price_currency, image_urls, "
                            "availability, description, shop_name, shop_url, "
                            "library_type, variant_name, source_published_at, "
                            "age_restriction, COALESCE(adult, 0) AS adult, video_urls, source_category, "
                            "subproducts FROM products WHERE product_id = ?1 AND status = 'complete'",
                            {product_id});
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(database_error(row.error()));
    if (!*row) return std::optional<CatalogProductDetail>();
    for (int i = 0; i < 16; ++i) {
      if (i == 12) {
        auto v = st->get_int64(i);
        if (!v) return std::unexpected(database_error(v.error()));
        adult = *v;
        continue;
      }
      auto v = st->get_optional_text(i);
      if (!v) return std::unexpected(database_error(v.error()));
      col[static_cast<std::size_t>(i)] = std::move(*v);
    }
  }
  const std::string id(product_id);
  CatalogProductDetail d;
  auto images = string_array(col[3], "image_urls", id);
  if (!images) return std::unexpected(images.error());
  auto videos = string_array(col[13], "video_urls", id);
  if (!videos) return std::unexpected(videos.error());
  auto subproducts = read_json_column(col[15], "subproducts");
  if (!subproducts) return std::unexpected(subproducts.error());
  if (!subproducts->is_array()) return std::unexpected(corrupt_value("subproducts", id));
  auto variations = decode_subproducts(*subproducts, id);
  if (!variations) return std::unexpected(variations.error());
  auto price = price_pair(col[1], col[2], id);
  if (!price) return std::unexpected(price.error());

  d.product_id = id;
  d.title = std::move(col[0]);
  d.price = std::move(*price);
  d.image_urls = std::move(*images);
  if (!d.image_urls.empty()) d.image_url = d.image_urls.front();
  d.availability_status = classify_availability(col[4]);
  d.availability_raw = std::move(col[4]);
  d.description = std::move(col[5]);
  d.shop_name = std::move(col[6]);
  d.shop_url = std::move(col[7]);
  d.library_type = std::move(col[8]);
  d.variant_name = std::move(col[9]);
  d.source_published_at = std::move(col[10]);
  d.age_restriction = std::move(col[11]);
  d.adult = adult != 0;
  d.video_urls = std::move(*videos);
  d.source_category = std::move(col[14]);
  d.subproducts = std::move(*variations);
  return std::optional<CatalogProductDetail>(std::move(d));
}

// ---- revision ----

BdlResult<CatalogStatusResult> get_catalog_revision(BdlStore& store) {
  auto conn = store.lock();
  auto& db = conn.get();
  auto read_meta = [&](std::string_view sql) -> BdlResult<std::optional<std::string>> {
    auto st = prepare_bound(db, sql, {});
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(database_error(row.error()));
    if (!*row) return std::optional<std::string>();
    auto v = st->get_optional_text(0);
    if (!v) return std::unexpected(database_error(v.error()));
    return std::move(*v);
  };
  auto seq_text = read_meta("SELECT value FROM bdl_meta WHERE key = 'catalog_updated_seq'");
  if (!seq_text) return std::unexpected(seq_text.error());
  std::optional<std::int64_t> seq;
  if (*seq_text) {
    seq = parse_decimal_i64(**seq_text);
    if (!seq) return std::unexpected(corrupt_value("catalog_updated_seq", **seq_text));
  }
  auto format = read_meta("SELECT value FROM bdl_meta WHERE key = 'format_version'");
  if (!format) return std::unexpected(format.error());
  if (!*format) return std::unexpected(unsupported_format("missing"));
  CatalogStatusResult r;
  r.health = seq ? CatalogHealth::ok : CatalogHealth::unknown;
  r.revision.catalog_updated_seq = seq;
  r.revision.dataset_revision = std::move(**format);
  return r;
}

}  // namespace qor::bdl
