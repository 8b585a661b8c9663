/*
 * Checks what was observed of a product, merges it into the stored row and answers small queries
 * over products and downloadables. An upsert validates and encodes first, then uses one write
 * transaction to merge the row, bring the search text in line with it, record the library
 * membership and raise the catalog revision. Returning before the commit undoes all of these
 * writes. Overloads that take a store lock its connection and pass it to those that take a
 * database, whose callers must already hold it. In the lookups a missing row is an empty answer,
 * not a failure.
 */
#include "bdl-store/products.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "bdl-store/json_columns.h"
#include "support/codec/codec.h"
#include "support/sqlite/rows.h"
#include "support/text.h"
#include "support/utf8.h"

// The stored form of one variation: every key, null when absent.
template <>
struct qor::codec::Record<qor::bdl::SubproductObservation> {
  using S = qor::bdl::SubproductObservation;
  static constexpr std::string_view name = "SubproductObservation";
  static const Members<S>& members() {
    // These keys are the stored JSON format. refresh_search_text looks up "name" by this spelling,
    // so renaming it here alone would drop variation names from rebuilt search texts.
    static const auto m = qor::codec::members<S>(
        optional("variation_id", &S::variation_id), optional("name", &S::name),
        optional("price_amount", &S::price_amount), optional("price_currency", &S::price_currency),
        optional("availability", &S::availability));
    return m;
  }
};

namespace qor::bdl {

namespace sq = support::sqlite;

namespace {

// validate returns these texts as the reason of an InvalidObservation, one for each rule.
constexpr std::string_view kLibraryTypeReason = "library_type must be bought|gifts|free_downloads or null";
constexpr std::string_view kIdentityReason = "product identity must be booth:<native digits> with both parts agreeing";
constexpr std::string_view kSourceUrlReason = "source url";
constexpr std::string_view kContentHashReason = "content hash must be sha256:<64 hex>";
constexpr std::string_view kEvidenceReason = "observed_at and processor_version are required evidence";
constexpr std::string_view kPricePairReason = "price amount and currency are admitted or rejected as a pair";
constexpr std::string_view kSubproductPricePairReason =
    "subproduct price amount and currency are admitted or rejected as a pair";

bool is_library_type(std::string_view t) { return t == "bought" || t == "gifts" || t == "free_downloads"; }

// True for empty text as well, so callers that need at least one digit test for emptiness
// themselves.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Splits at the first colon and needs exactly 64 hex digits after it, 71 characters in all. The
// prefix must be lower case while the digits may be either case. A second colon would fall among
// the digits and fail the hex test.
bool valid_content_hash(std::string_view h) {
  const auto colon = h.find(':');
  if (colon == std::string_view::npos || h.substr(0, colon) != "sha256") return false;
  const auto rest = h.substr(colon + 1);
  if (rest.size() != 64) return false;
  for (char c : rest) {
    if (!is_hex(c)) return false;
  }
  return true;
}

BdlResult<void> validate(const ProductObservation& o) {
  if (o.library_type && !is_library_type(*o.library_type)) {
    return std::unexpected(invalid_observation(kLibraryTypeReason));
  }
  // The product id must match the native id character for character: native id 20 goes with
  // booth:20, and booth:020 is refused. The emptiness test is needed because all_digits accepts
  // empty text.
  if (o.native_product_id.empty() || !all_digits(o.native_product_id) ||
      o.product_id != "booth:" + o.native_product_id) {
    return std::unexpected(invalid_observation(kIdentityReason));
  }
  if (support::is_blank(o.source_url)) return std::unexpected(invalid_observation(kSourceUrlReason));
  if (!valid_content_hash(o.content_hash)) return std::unexpected(invalid_observation(kContentHashReason));
  if (support::is_blank(o.observed_at) || support::is_blank(o.processor_version)) {
    return std::unexpected(invalid_observation(kEvidenceReason));
  }
  // Only presence is compared, not the price text itself. The merge keeps or replaces amount and
  // currency separately, so a lone new amount would end up next to the currency of an older price.
  if (o.price_amount.has_value() != o.price_currency.has_value()) {
    return std::unexpected(invalid_observation(kPricePairReason));
  }
  // Each variation is held to the same pair rule, and one bad variation rejects the whole
  // observation.
  for (const auto& s : o.subproducts) {
    if (s.price_amount.has_value() != s.price_currency.has_value()) {
      return std::unexpected(invalid_observation(kSubproductPricePairReason));
    }
  }
  return {};
}

BdlResult<std::string> encode_subproducts(const std::vector<SubproductObservation>& subproducts) {
  for (const auto& sp : subproducts) {
    // Walks the five optional texts by pointer, which avoids copying them. A text field added to
    // SubproductObservation has to be added here and in its codec record, or it goes unchecked or
    // unstored.
    for (const auto* text : {&sp.variation_id, &sp.name, &sp.price_amount, &sp.price_currency, &sp.availability}) {
      if (*text && !support::is_valid_utf8(**text)) return std::unexpected(json_error("text is not valid UTF-8"));
    }
  }
  return codec::encode_text(subproducts);
}

// Title, description, shop name and each variation name, where present,
// joined by one space and fully lower-cased.
std::string build_search_text(const std::optional<std::string>& title, const std::optional<std::string>& description,
                              const std::optional<std::string>& shop_name,
                              const std::vector<std::string_view>& subproduct_names) {
  std::string joined;
  // The space goes in only once something has been written, so absent parts leave no gap. Title
  // Hat, no description, shop Zed and variation Red give "hat zed red".
  auto add = [&](std::string_view part) {
    if (!joined.empty()) joined += ' ';
    joined += part;
  };
  if (title) add(*title);
  if (description) add(*description);
  if (shop_name) add(*shop_name);
  for (auto n : subproduct_names) add(n);
  return support::to_lowercase(joined);
}

// Only values present in the new observation replace stored ones; arrays
// are replaced only by one at least as long; the adult flag is kept when the
// page did not show the badge.
constexpr std::string_view kUpsertProduct = R"sql(
INSERT INTO products (
  product_id, native_product_id, source_url, final_url, status, source_locale, source_category,
  title, description, age_restriction, adult, availability, price_amount, price_currency,
  shop_name, shop_url, image_urls, video_urls, subproducts, search_text_normalized,
  source_published_at, content_hash, observed_at, run_id, processor_version, missing_fields,
  library_type, variant_name)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20,
        ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28)
ON CONFLICT(product_id) DO UPDATE SET
  native_product_id = excluded.native_product_id,
  source_url = excluded.source_url,
  final_url = COALESCE(excluded.final_url, products.final_url),
  status = excluded.status,
  source_locale = COALESCE(excluded.source_locale, products.source_locale),
  source_category = COALESCE(excluded.source_category, products.source_category),
  title = COALESCE(excluded.title, products.title),
  description = COALESCE(excluded.description, products.description),
  age_restriction = COALESCE(excluded.age_restriction, products.age_restriction),
  adult = CASE WHEN excluded.missing_fields LIKE '%adult_badge%' THEN products.adult ELSE excluded.adult END,
  availability = COALESCE(excluded.availability, products.availability),
  price_amount = COALESCE(excluded.price_amount, products.price_amount),
  price_currency = COALESCE(excluded.price_currency, products.price_currency),
  shop_name = COALESCE(excluded.shop_name, products.shop_name),
  shop_url = COALESCE(excluded.shop_url, products.shop_url),
  image_urls = CASE WHEN json_array_length(excluded.image_urls) >= COALESCE(json_array_length(products.image_urls), 0)
                    THEN excluded.image_urls ELSE products.image_urls END,
  video_urls = CASE WHEN json_array_length(excluded.video_urls) >= COALESCE(json_array_length(products.video_urls), 0)
                    THEN excluded.video_urls ELSE products.video_urls END,
  subproducts = CASE WHEN json_array_length(excluded.subproducts) >= COALESCE(json_array_length(products.subproducts), 0)
                     THEN excluded.subproducts ELSE products.subproducts END,
  search_text_normalized = excluded.search_text_normalized,
  source_published_at = COALESCE(excluded.source_published_at, products.source_published_at),
  content_hash = excluded.content_hash,
  observed_at = excluded.observed_at,
  run_id = excluded.run_id,
  processor_version = excluded.processor_version,
  missing_fields = excluded.missing_fields,
  library_type = COALESCE(excluded.library_type, products.library_type),
  variant_name = COALESCE(excluded.variant_name, products.variant_name))sql";

// After the merge the row may hold a title, description, shop name or
// variation list that this observation lacked; the search text must cover
// what is stored, so it is rebuilt from the merged row when that differs.
BdlResult<void> refresh_search_text(sq::Database& db, const ProductObservation& o, const std::string& subproducts_json,
                                    const std::string& observed_search_text) {
  // Reads the row back as the upsert left it, inside the same transaction, to learn which older
  // values the merge kept.
  auto st = prepare_bound(db, "SELECT title, description, shop_name, subproducts FROM products WHERE product_id = ?1",
                          {o.product_id});
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(database_error(row.error()));
  // The upsert has just written this row, so its absence is reported as a store failure and not as
  // an empty result.
  if (!*row) return std::unexpected(database_error({SQLITE_NOTFOUND, "upserted product row not found"}));
  auto title = st->get_optional_text(0);
  if (!title) return std::unexpected(database_error(title.error()));
  auto description = st->get_optional_text(1);
  if (!description) return std::unexpected(database_error(description.error()));
  auto shop_name = st->get_optional_text(2);
  if (!shop_name) return std::unexpected(database_error(shop_name.error()));
  auto subproducts = st->get_optional_text(3);
  if (!subproducts) return std::unexpected(database_error(subproducts.error()));
  // Ends the read before the UPDATE below runs. The four values are owned strings and outlive the
  // statement.
  st = sq::Statement();

  // When all four sources equal the observation, the search text the upsert wrote already covers
  // the row. Otherwise something older was kept: a stored title Hat and an observation with only
  // shop Zed leave "zed", which has to become "hat zed". Variations are compared as encoded JSON
  // text.
  if (*title == o.title && *description == o.description && *shop_name == o.shop_name &&
      *subproducts == subproducts_json) {
    return {};
  }
  // Declared outside the block because names holds views into its strings, which must stay alive
  // until build_search_text has run.
  std::optional<support::json::Value> parsed;
  std::vector<std::string_view> names;
  if (*subproducts) {
    parsed = parse_json_text(**subproducts);
    // A stored variation list that does not parse as a JSON array fails the upsert as a corrupt
    // value that names the product.
    if (!parsed || !parsed->is_array()) return std::unexpected(corrupt_value("subproducts", o.product_id));
    for (const auto& element : *parsed) {
      if (!element.is_object()) continue;
      auto it = element.find("name");
      // A variation without a name is stored with null, and skipping it matches how the
      // observation's own names are gathered.
      if (it != element.end() && it->is_string()) names.push_back(it->get_ref<const std::string&>());
    }
  }
  const std::string merged = build_search_text(*title, *description, *shop_name, names);
  // The sources can differ while the text stays the same, for instance when the longer stored list
  // only adds a variation without a name. The write is then skipped.
  if (merged == observed_search_text) return {};
  auto r = execute(db, "UPDATE products SET search_text_normalized = ?2 WHERE product_id = ?1", {o.product_id, merged});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// Strips at most one sign and then needs digits up to the end, so empty text, a lone sign, spaces
// and a second sign all give nullopt. Leading zeros are accepted.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !all_digits(text)) return std::nullopt;
  // Accumulate negatively so that the minimum value reads too.
  std::int64_t value = 0;
  // The negative range reaches one further than the positive one, and every digit is subtracted
  // from a value that starts at zero.
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    const int d = c - '0';
    // Tests whether the next step would pass the minimum before taking it, as signed overflow is
    // undefined. Division rounds toward zero, which makes the limit exact: with value
    // -922337203685477580, digit 8 has the limit -922337203685477580 and lands on the minimum,
    // while digit 9 has the limit -922337203685477579 and is refused.
    if (value < (min + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (!negative) {
    // 9223372036854775808 without a minus sign is one above the largest value, and negating the
    // minimum would overflow. With the minus sign the same digits are accepted.
    if (value == min) return std::nullopt;
    value = -value;
  }
  return value;
}

BdlResult<std::int64_t> upsert_product_observation(BdlStore& store, const ProductObservation& o) {
  // The lock lasts for the whole call, so nothing else using the store's lock comes between the
  // merge and the revision read.
  auto conn = store.lock();
  return upsert_product_observation(conn.get(), o);
}

BdlResult<std::int64_t> upsert_product_observation(sq::Database& db, const ProductObservation& o) {
  // Validation and all encoding come before the transaction, so a refused observation or text that
  // is not UTF-8 returns without any write having started.
  if (auto r = validate(o); !r) return std::unexpected(r.error());

  auto image_urls = encode_string_array_json(o.image_urls);
  if (!image_urls) return std::unexpected(image_urls.error());
  auto video_urls = encode_string_array_json(o.video_urls);
  if (!video_urls) return std::unexpected(video_urls.error());
  auto subproducts = encode_subproducts(o.subproducts);
  if (!subproducts) return std::unexpected(subproducts.error());
  auto missing_fields = encode_string_array_json(o.missing_fields);
  if (!missing_fields) return std::unexpected(missing_fields.error());

  // Views into the observation's own strings, valid because the caller's observation outlives this
  // call.
  std::vector<std::string_view> names;
  for (const auto& s : o.subproducts) {
    if (s.name) names.push_back(*s.name);
  }
  // Covers only what this observation carries. refresh_search_text compares against it after the
  // merge.
  const std::string search_text = build_search_text(o.title, o.description, o.shop_name, names);

  auto txn = WriteTransaction::begin(db);
  if (!txn) return std::unexpected(txn.error());

  // The values are bound by position, ?1 to ?28, and must follow the column list of
  // kUpsertProduct. An absent optional is bound as null, which lets COALESCE keep the stored
  // value, while a present but empty text replaces it. For the lists length decides: three stored
  // images survive an observation with two and give way to one with three.
  auto r = execute(db, kUpsertProduct,
                   {o.product_id, o.native_product_id, o.source_url, o.final_url,
                    o.status == ProductStatus::complete ? "complete" : "missing", o.source_locale,
                    o.source_category, o.title, o.description, o.age_restriction, std::int64_t{o.adult ? 1 : 0},
                    o.availability, o.price_amount, o.price_currency, o.shop_name, o.shop_url, *image_urls,
                    *video_urls, *subproducts, search_text, o.source_published_at, o.content_hash, o.observed_at,
                    o.run_id, o.processor_version, *missing_fields, o.library_type, o.variant_name});
  if (!r) return std::unexpected(r.error());
  // Has to follow the upsert, since it reads the merged row, and precede the commit, so that the
  // row and its search text become visible together.
  if (auto s = refresh_search_text(db, o, *subproducts, search_text); !s) return std::unexpected(s.error());

  // Memberships are kept per product and library type: a product observed as bought and later as
  // gifts has two rows here, while products.library_type holds the latest. The first sighting sets
  // both times, and later ones move only last_seen_at. An observation without a type touches no
  // membership.
  if (o.library_type) {
    r = execute(db,
                "INSERT INTO product_library_memberships(product_id,library_type,first_seen_at,last_seen_at) "
                "VALUES (?1,?2,?3,?3) "
                "ON CONFLICT(product_id,library_type) DO UPDATE SET last_seen_at=excluded.last_seen_at",
                {o.product_id, *o.library_type, o.observed_at});
    if (!r) return std::unexpected(r.error());
  }

  // Every accepted observation raises the revision, even one that changes nothing else. The
  // counter is kept as text: a missing key starts at 1, and a stored 1 is cast to a number, raised
  // and written back as 2.
  r = execute(db,
              "INSERT INTO bdl_meta(key, value) VALUES ('catalog_updated_seq', '1') "
              "ON CONFLICT(key) DO UPDATE SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT)");
  if (!r) return std::unexpected(r.error());

  // Read before the commit, so the number returned belongs to this write and not to a later one.
  auto st = prepare_bound(db, "SELECT value FROM bdl_meta WHERE key = 'catalog_updated_seq'", {});
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(database_error(row.error()));
  if (!*row) return std::unexpected(database_error({SQLITE_NOTFOUND, "query returned no rows"}));
  auto text = st->get_text(0);
  if (!text) return std::unexpected(database_error(text.error()));
  // Ends the read before the commit. The text is an owned copy and is still usable below.
  st = sq::Statement();
  const auto revision = parse_decimal_i64(*text);
  // Reached for example when the counter stood at 9223372036854775807: SQLite turns the
  // overflowing sum into a floating-point number, whose text does not parse. The return rolls back
  // the whole upsert.
  if (!revision) return std::unexpected(corrupt_value("catalog_updated_seq", "non-integer"));

  if (auto c = txn->commit(); !c) return std::unexpected(c.error());
  return *revision;
}

BdlResult<void> upsert_product_downloadables(BdlStore& store, std::string_view product_id,
                                             const std::vector<DownloadableObservation>& downloadables,
                                             std::string_view seen_at, const std::optional<std::string>& run_id,
                                             const std::optional<std::string>& library_type) {
  // Locks the connection for the whole list and leaves the work to the overload below.
  auto conn = store.lock();
  return upsert_product_downloadables(conn.get(), product_id, downloadables, seen_at, run_id, library_type);
}

BdlResult<void> upsert_product_downloadables(sq::Database& db, std::string_view product_id,
                                             const std::vector<DownloadableObservation>& downloadables,
                                             std::string_view seen_at, const std::optional<std::string>& run_id,
                                             const std::optional<std::string>& library_type) {
  // Deferred mode in SQLite takes no write lock until the first write, so an empty list commits
  // without writing anything.
  auto txn = WriteTransaction::begin(db, WriteTransaction::Mode::deferred);
  if (!txn) return std::unexpected(txn.error());
  // The conflict rests on the downloadable id alone and the update leaves product_id out, so an id
  // first listed under one product stays there even when another product lists it. ?4 fills both
  // times on the first insert.
  constexpr std::string_view sql =
      "INSERT INTO product_downloadables (downloadable_id, product_id, anchor_text, first_seen_at, "
      "last_seen_at, last_seen_run_id, library_type) VALUES (?1, ?2, ?3, ?4, ?4, ?5, ?6) "
      "ON CONFLICT(downloadable_id) DO UPDATE SET anchor_text = excluded.anchor_text, "
      "last_seen_at = excluded.last_seen_at, last_seen_run_id = excluded.last_seen_run_id, "
      "library_type = COALESCE(excluded.library_type, product_downloadables.library_type)";
  // The nulls are placeholders that let the statement be prepared once; the loop binds all six
  // parameters again for each row.
  auto st = prepare_bound(db, sql, {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  if (!st) return std::unexpected(st.error());
  for (const auto& d : downloadables) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so this must come
    // before the binds.
    st->reset();
    int index = 1;
    // The order here must match ?1 to ?6 in the SQL. An id that occurs twice in the list takes the
    // later label.
    for (const SqlParam& p : {SqlParam(d.downloadable_id), SqlParam(product_id), SqlParam(d.anchor_text),
                              SqlParam(seen_at), SqlParam(run_id), SqlParam(library_type)}) {
      if (auto b = p.bind_to(*st, index++); !b) return std::unexpected(database_error(b.error()));
    }
    auto row = st->step();
    // An insert yields no row, so only a failure matters. It returns before the commit and drops
    // the earlier rows too.
    if (!row) return std::unexpected(database_error(row.error()));
  }
  st = sq::Statement();
  return txn->commit();
}

bool is_library_product_id(std::string_view id) {
  constexpr std::string_view prefix = "booth:";
  // Needs at least one character beyond the prefix: booth: alone is refused, booth:20 is accepted.
  // Without the length test, all_of would be true for the empty rest.
  if (id.size() <= prefix.size() || !id.starts_with(prefix)) return false;
  return std::all_of(id.begin() + static_cast<std::ptrdiff_t>(prefix.size()), id.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

BdlResult<std::optional<ProductSummary>> get_product_summary(BdlStore& store, std::string_view product_id) {
  auto conn = store.lock();
  auto st = prepare_bound(conn.get(),
                          "SELECT product_id, status, title, availability, source_url FROM products "
                          "WHERE product_id = ?1",
                          {product_id});
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(database_error(row.error()));
  // An unknown product is a successful but empty result, which callers can tell apart from a store
  // failure.
  if (!*row) return std::optional<ProductSummary>();
  ProductSummary s;
  auto id = st->get_text(0);
  if (!id) return std::unexpected(database_error(id.error()));
  s.product_id = std::move(*id);
  auto status = st->get_text(1);
  if (!status) return std::unexpected(database_error(status.error()));
  s.status = std::move(*status);
  // Column numbers follow the SELECT list, so reordering the columns there means changing these
  // pairs as well.
  for (auto [col, field] : {std::pair{2, &s.title}, std::pair{3, &s.availability}, std::pair{4, &s.source_url}}) {
    auto v = st->get_optional_text(col);
    if (!v) return std::unexpected(database_error(v.error()));
    *field = std::move(*v);
  }
  return std::optional<ProductSummary>(std::move(s));
}

namespace {

// Runs a bound query whose first row's first column is an optional text.
BdlResult<std::optional<std::string>> first_optional_text(sq::Database& db, std::string_view sql,
                                                          std::initializer_list<SqlParam> params) {
  auto st = prepare_bound(db, sql, params);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(database_error(row.error()));
  // No row and a row whose column is null both end as an empty optional, so the caller cannot tell
  // them apart.
  if (!*row) return std::optional<std::string>();
  auto v = st->get_optional_text(0);
  if (!v) return std::unexpected(database_error(v.error()));
  return std::move(*v);
}

}  // namespace

BdlResult<std::optional<std::string>> find_library_type_for_native_id(BdlStore& store,
                                                                      std::string_view native_product_id) {
  auto conn = store.lock();
  // Ordering before LIMIT 1 makes the choice repeatable should several rows share the native id.
  return first_optional_text(conn.get(),
                             "SELECT library_type FROM products WHERE native_product_id = ?1 "
                             "ORDER BY product_id LIMIT 1",
                             {native_product_id});
}

BdlResult<std::optional<std::string>> find_product_for_downloadable(BdlStore& store, std::int64_t downloadable_id) {
  auto conn = store.lock();
  auto st = prepare_bound(conn.get(),
                          "SELECT product_id FROM product_downloadables WHERE downloadable_id = ?1 "
                          "ORDER BY first_seen_at, downloadable_id LIMIT 1",
                          {downloadable_id});
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(database_error(row.error()));
  // An unknown id gives an empty result. A known one has a single owner, because the upsert keeps
  // one row per downloadable id.
  if (!*row) return std::optional<std::string>();
  auto v = st->get_text(0);
  if (!v) return std::unexpected(database_error(v.error()));
  return std::optional<std::string>(std::move(*v));
}

BdlResult<std::unordered_map<std::int64_t, std::string>> list_managed_downloadable_products(BdlStore& store) {
  std::unordered_map<std::int64_t, std::string> out;
  auto conn = store.lock();
  // The inner join leaves out managed files whose downloadable id no product lists, so a missing
  // key in the map means there is no known owner.
  auto st = prepare_bound(conn.get(),
                          "SELECT d.downloadable_id, d.product_id FROM managed_library_files AS f "
                          "JOIN product_downloadables AS d ON d.downloadable_id = f.downloadable_id",
                          {});
  if (!st) return std::unexpected(st.error());
  // emplace keeps the first entry for a repeated id. That loses nothing, as one id has one row in
  // product_downloadables and so one owner.
  auto done = sq::visit_rows<std::int64_t, std::string>(
      *st, database_error, [&](std::int64_t id, std::string product) { out.emplace(id, std::move(product)); });
  if (!done) return std::unexpected(done.error());
  return out;
}

BdlResult<std::vector<DownloadableRow>> list_product_downloadables(BdlStore& store, std::string_view product_id) {
  auto conn = store.lock();
  // The id settles the order of downloadables first seen at the same time, as those stored from
  // one listing are. A product without any, or an unknown one, gives an empty list.
  auto st = prepare_bound(conn.get(),
                          "SELECT downloadable_id, anchor_text FROM product_downloadables WHERE product_id = ?1 "
                          "ORDER BY first_seen_at, downloadable_id",
                          {product_id});
  if (!st) return std::unexpected(st.error());
  std::vector<DownloadableRow> rows;
  auto done = sq::visit_rows<std::int64_t, std::string>(
      *st, database_error, [&](std::int64_t id, std::string anchor) { rows.push_back({id, std::move(anchor)}); });
  if (!done) return std::unexpected(done.error());
  return rows;
}

}  // namespace qor::bdl
