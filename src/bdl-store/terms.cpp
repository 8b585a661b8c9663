/*
 * Stores the license-term links found for a product, records the outcome of fetching each linked
 * source, and reads both back as one per-product state. Links are written first: they create the
 * terms_sources rows that store_terms_result later updates, and that function rejects a source it
 * cannot find. Parsed documents are cached under source id, content hash and parser version, and a
 * source row refers to its document through the last two. Writers check their input, then take the
 * store lock and a write transaction, so a return before commit leaves their changes uncommitted.
 * Readers take the same lock, and the summary state is computed from the rows on each read instead
 * of being stored.
 */
#include "bdl-store/terms.h"

#include <set>

#include "bdl-store/json_documents.h"
#include "support/codec/codec.h"
#include "support/sqlite/rows.h"

namespace qor::bdl {

namespace sq = support::sqlite;

namespace {

// Exactly 256 links are stored without a problem. With 257, the first 256 are stored and the
// snapshot is marked "source_limit", which terms_state reports as "unsupported".
constexpr std::size_t kMaxLinks = 256;
// Upper bound for a parsed document: 24 items are accepted, and 25 make store_terms_result reject
// the whole result.
constexpr std::size_t kMaxItems = 24;
// Written to extracted_by and also compared in the duplicate checks on term_observations. Changing
// it makes observations already recorded stop matching, so they would be inserted again under the
// new value.
constexpr std::string_view kExtractor = "vn3-parser/1";

// Turns a SQLite column result into a BdlResult, so that column reads report failures through
// database_error like the rest of the code here.
template <class T>
BdlResult<T> terms_col(sq::Result<T> r) {
  if (!r) return std::unexpected(database_error(std::move(r.error())));
  return std::move(*r);
}

// Expects a query whose first column is an integer, such as SELECT EXISTS(...), which gives 0 or
// 1. A query that yields no row counts as false, not as an error.
BdlResult<bool> exists(sq::Database& db, std::string_view sql, std::initializer_list<SqlParam> params) {
  auto st = prepare_bound(db, sql, params);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(database_error(row.error()));
  if (!*row) return false;
  auto v = terms_col(st->get_int64(0));
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

// Replaces the product's snapshot and its set of links in one transaction. An empty list still
// writes the snapshot row, which is how terms_state tells "no_vn3" (looked, found nothing) from
// "not_observed" (never looked).
BdlResult<void> store_terms_links(BdlStore& store, std::string_view product_id, const std::vector<TermsSource>& links,
                                  std::string_view observed_at, bool only_if_absent) {
  // The whole list is checked before the lock is taken, including links past kMaxLinks that would
  // not be stored. One bad link rejects the call: a 4096-byte URL passes, a 4097-byte one fails.
  for (const auto& l : links) {
    const bool kind_ok =
        l.source_kind == "vn3" || l.source_kind == "docs" || l.source_kind == "link" || l.source_kind == "drive";
    if (!kind_ok || l.source_url.size() > 4096 || l.source_id.size() > 256) {
      return std::unexpected(invalid_observation("terms links"));
    }
  }
  auto conn = store.lock();
  auto& db = conn.get();
  auto txn = WriteTransaction::begin(db);
  if (!txn) return std::unexpected(txn.error());
  // Checked under the same lock and transaction as the inserts below, so no other user of the
  // store can add a snapshot in between. Finding one counts as success, with nothing written.
  if (only_if_absent) {
    auto found = exists(db, "SELECT EXISTS(SELECT 1 FROM product_terms_snapshots WHERE product_id=?1)", {product_id});
    if (!found) return std::unexpected(found.error());
    if (*found) return {};
  }
  const std::optional<std::string> problem =
      links.size() > kMaxLinks ? std::optional<std::string>("source_limit") : std::nullopt;
  auto r = execute(db,
                   "INSERT INTO product_terms_snapshots(product_id,observed_at,problem) VALUES (?1,?2,?3) "
                   "ON CONFLICT(product_id) DO UPDATE SET observed_at=excluded.observed_at,problem=excluded.problem",
                   {product_id, observed_at, problem});
  if (!r) return std::unexpected(r.error());
  // Removes just this product's pairings. The terms_sources rows stay, because other products may
  // refer to them and they carry fetch results.
  r = execute(db, "DELETE FROM product_terms_sources WHERE product_id=?1", {product_id});
  if (!r) return std::unexpected(r.error());
  for (std::size_t i = 0; i < links.size() && i < kMaxLinks; ++i) {
    const auto& l = links[i];
    // A source already known, from an earlier call, another product or a repeat in this list,
    // keeps its row unchanged. Overwriting it would reset a "parsed" source to "pending" and lose
    // its document reference. A new row starts as "pending" if it has a file id, otherwise as
    // "link_only".
    r = execute(
        db,
        "INSERT INTO terms_sources(source_id,source_kind,source_url,google_file_id,status) "
        "VALUES (?1,?2,?3,?4,?5) ON CONFLICT(source_id) DO NOTHING",
        {l.source_id, l.source_kind, l.source_url, l.google_file_id, l.google_file_id ? "pending" : "link_only"});
    if (!r) return std::unexpected(r.error());
    r = execute(db, "INSERT OR IGNORE INTO product_terms_sources VALUES (?1,?2)", {product_id, l.source_id});
    if (!r) return std::unexpected(r.error());
    // Plain "link" sources get no observation here. For the other kinds, one is added only if this
    // extractor has none yet for the product and URL, so capturing the same links again does not
    // pile up rows.
    if (l.source_kind != "link") {
      r = execute(db,
                  "INSERT INTO term_observations(product_id,kind,source_kind,source_url,extracted_by,note,observed_at) "
                  "SELECT ?1,'vn3','link',?2,?3,'captured_link',?4 WHERE NOT EXISTS(SELECT 1 FROM term_observations "
                  "WHERE product_id=?1 AND source_url=?2 AND extracted_by=?3)",
                  {product_id, l.source_url, kExtractor, observed_at});
      if (!r) return std::unexpected(r.error());
    }
  }
  return txn->commit();
}

// The statuses a fetch may end in. "pending" and "link_only" are left out because they are the
// starting values given by store_terms_links, so store_terms_result refuses them.
bool is_fetch_result(std::string_view s) {
  return s == "parsed" || s == "failed" || s == "not_public" || s == "unsupported" || s == "unrecognized";
}

BdlResult<std::vector<TermItem>> read_items(sq::Statement& st) {
  std::vector<TermItem> out;
  // The required texts are checked before the optional ones, so the
  // columns are read here rather than in column order.
  auto done = sq::visit_rows<>(st, database_error, [&]() -> BdlResult<void> {
    auto item = terms_col(st.get_text(0));
    auto key = terms_col(st.get_text(1));
    auto value = terms_col(st.get_text(2));
    auto cond = terms_col(st.get_optional_text(3));
    auto raw = terms_col(st.get_text(4));
    auto summary = terms_col(st.get_optional_text(5));
    // The order decides which error is returned. If both condition (column 3) and raw_text (column
    // 4) fail to read, the raw_text error is the one reported.
    for (auto* r : {&item, &key, &value, &raw}) {
      if (!*r) return std::unexpected(r->error());
    }
    if (!cond) return std::unexpected(cond.error());
    if (!summary) return std::unexpected(summary.error());
    out.push_back(
        {std::move(*item), std::move(*key), std::move(*value), std::move(*cond), std::move(*raw), std::move(*summary)});
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

// Fetchable sources decide; see get_product_terms.
std::string terms_state(bool has_snapshot, const std::optional<std::string>& problem,
                        const std::vector<TermsSourceState>& sources) {
  // A capture problem outranks everything else, even sources that were parsed, since the stored
  // link list is known to be cut short.
  if (problem) return "unsupported";
  if (!has_snapshot) return "not_observed";
  std::vector<const std::string*> fetchable;
  // Sources without a file id do not affect the result once a fetchable one exists: one "parsed"
  // file plus one plain link gives "parsed". They matter only when nothing is fetchable, where
  // they make the difference between "link_only" and "no_vn3".
  for (const auto& s : sources) {
    if (s.google_file_id) fetchable.push_back(&s.status);
  }
  if (fetchable.empty()) return sources.empty() ? "no_vn3" : "link_only";
  std::size_t parsed = 0;
  std::set<std::string> statuses;
  for (const auto* s : fetchable) {
    if (*s == "parsed") ++parsed;
    statuses.insert(*s);
  }
  // Examples: parsed and failed give "partial"; failed and failed give "failed"; failed and
  // pending also give "partial", although nothing was parsed, because the statuses differ.
  if (parsed == fetchable.size()) return "parsed";
  if (parsed > 0) return "partial";
  if (statuses.size() == 1) return *statuses.begin();
  return "partial";
}

}  // namespace

BdlResult<void> replace_terms_links(BdlStore& store, std::string_view product_id, const std::vector<TermsSource>& links,
                                    std::string_view observed_at) {
  return store_terms_links(store, product_id, links, observed_at, false);
}

// Success is also returned when a snapshot already exists and nothing was written, so the caller
// cannot tell the two outcomes apart.
BdlResult<void> store_terms_links_if_absent(BdlStore& store, std::string_view product_id,
                                            const std::vector<TermsSource>& links, std::string_view observed_at) {
  return store_terms_links(store, product_id, links, observed_at, true);
}

// Caches the document if there is one, points the source at it, then logs an observation for each
// product linked to that source. The order matters, as each step reads what the one before it
// wrote.
BdlResult<void> store_terms_result(BdlStore& store, std::string_view source_id, std::string_view status,
                                   std::string_view fetched_at, const std::optional<std::string>& problem,
                                   const std::optional<TermsDocument>& document) {
  if (!is_fetch_result(status)) return std::unexpected(invalid_observation("terms result"));
  // The document must agree with the status. "parsed" needs a document, other statuses may come
  // without one, and a document that is not parsed must carry no items: "failed" with one item is
  // rejected.
  if (document) {
    if (document->status != status) return std::unexpected(invalid_observation("terms result"));
    if (document->status == "parsed" && document->items.size() > kMaxItems) {
      return std::unexpected(invalid_observation("terms result"));
    }
    if (document->status != "parsed" && !document->items.empty()) {
      return std::unexpected(invalid_observation("terms result"));
    }
  } else if (status == "parsed") {
    return std::unexpected(invalid_observation("missing terms document"));
  }
  auto conn = store.lock();
  auto& db = conn.get();
  auto txn = WriteTransaction::begin(db);
  if (!txn) return std::unexpected(txn.error());
  // Both stay empty without a document, so the update below clears the source's hash and parser
  // version. get_product_terms then attaches no document, even though older parses remain in the
  // cache.
  std::optional<std::string> sha, parser;
  if (document) {
    const auto& d = *document;
    sha = d.sha256;
    parser = d.parser_version;
    // Both lists are kept as encoded text in a single column each. get_vn3_document decodes them
    // with the same codec, so the element types must match on both sides.
    const std::string hashtags = codec::encode_text(d.hashtags);
    const std::string warnings = codec::encode_text(d.warnings);
    // The values are positional, so their order must follow the table's column order. A document
    // already cached under the same key is left as it was first stored.
    auto r = execute(
        db, "INSERT OR IGNORE INTO vn3_documents VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)",
        {source_id, d.sha256, d.parser_version, d.status, d.generator_version, d.vn3_version, d.language,
         d.content_title, d.licensor, d.credit_notation, hashtags, d.agreement_version, d.special_note, warnings});
    if (!r) return std::unexpected(r.error());
    // A source must never point at a parse the cache does not hold: a
    // document the table rules skipped fails the whole result.
    auto stored = exists(db,
                         "SELECT EXISTS(SELECT 1 FROM vn3_documents WHERE source_id=?1 AND sha256=?2 AND "
                         "parser_version=?3)",
                         {source_id, d.sha256, d.parser_version});
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::unexpected(invalid_observation("terms document not storable"));
    for (const auto& it : d.items) {
      r = execute(db, "INSERT OR IGNORE INTO vn3_document_items VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)",
                  {source_id, d.sha256, d.parser_version, it.item, it.term_key, it.value, it.condition, it.raw_text,
                   it.summary_raw_text});
      if (!r) return std::unexpected(r.error());
    }
  }
  auto r = execute(db,
                   "UPDATE terms_sources SET status=?2,fetched_at=?3,sha256=?4,parser_version=?5,problem=?6 "
                   "WHERE source_id=?1",
                   {source_id, status, fetched_at, sha, parser, problem});
  if (!r) return std::unexpected(r.error());
  // No changed row means that source_id was never stored by a link capture. Returning here skips
  // the commit, so the document rows written above are not kept.
  if (*r == 0) return std::unexpected(invalid_observation("unknown terms source"));
  // Must follow the update, because it copies the hash and status from the source row. IS is
  // needed for the hash comparison: with "=", a null hash would never match and each repeated
  // failure would add a row. Fetching the same content with the same status again adds nothing,
  // while a new hash or status does. A source no product links to adds no rows, and that is not an
  // error.
  r = execute(db,
              "INSERT INTO term_observations(product_id,kind,source_kind,source_url,source_sha256,extracted_by,note,"
              "observed_at) SELECT p.product_id,'vn3','link',s.source_url,s.sha256,?2,s.status,?3 "
              "FROM product_terms_sources p JOIN terms_sources s ON s.source_id=p.source_id WHERE p.source_id=?1 "
              "AND NOT EXISTS(SELECT 1 FROM term_observations o WHERE o.product_id=p.product_id AND "
              "o.source_url=s.source_url AND o.source_sha256 IS s.sha256 AND o.extracted_by=?2 AND o.note=s.status)",
              {source_id, kExtractor, fetched_at});
  if (!r) return std::unexpected(r.error());
  return txn->commit();
}

// Works on an open database handle and takes no lock itself, so get_product_terms can call it
// while holding the connection. A missing document is a successful empty optional; errors are kept
// for failed reads or undecodable text.
BdlResult<std::optional<TermsDocument>> get_vn3_document(sq::Database& db, std::string_view source_id,
                                                         std::string_view sha256, std::string_view parser_version) {
  auto st = prepare_bound(db,
                          "SELECT status,generator_version,vn3_version,language,content_title,licensor,credit_notation,"
                          "hashtags,agreement_version,special_note,warnings FROM vn3_documents WHERE source_id=?1 AND "
                          "sha256=?2 AND parser_version=?3",
                          {source_id, sha256, parser_version});
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(database_error(row.error()));
  if (!*row) return std::optional<TermsDocument>{};
  TermsDocument d;
  d.sha256 = std::string(sha256);
  d.parser_version = std::string(parser_version);
  auto status = terms_col(st->get_text(0));
  if (!status) return std::unexpected(status.error());
  d.status = std::move(*status);
  // The nullable columns, by position in the SELECT. Columns 7 and 10 are absent because they hold
  // the encoded lists, which are required and read separately below. Reordering the SELECT means
  // changing these numbers too.
  for (auto [i, field] : {std::pair{1, &d.generator_version}, std::pair{2, &d.vn3_version}, std::pair{3, &d.language},
                          std::pair{4, &d.content_title}, std::pair{5, &d.licensor}, std::pair{6, &d.credit_notation},
                          std::pair{8, &d.agreement_version}, std::pair{9, &d.special_note}}) {
    auto t = terms_col(st->get_optional_text(i));
    if (!t) return std::unexpected(t.error());
    *field = std::move(*t);
  }
  auto hashtags = terms_col(st->get_text(7));
  if (!hashtags) return std::unexpected(hashtags.error());
  auto warnings = terms_col(st->get_text(10));
  if (!warnings) return std::unexpected(warnings.error());
  auto items_st =
      prepare_bound(db,
                    "SELECT item,term_key,value,condition,raw_text,summary_raw_text FROM vn3_document_items "
                    "WHERE source_id=?1 AND sha256=?2 AND parser_version=?3 ORDER BY item",
                    {source_id, sha256, parser_version});
  if (!items_st) return std::unexpected(items_st.error());
  auto items = read_items(*items_st);
  if (!items) return std::unexpected(items.error());
  d.items = std::move(*items);
  auto tags = codec::decode_text<std::vector<std::string>>(*hashtags);
  if (!tags) return std::unexpected(json_error(tags.error().message));
  d.hashtags = std::move(*tags);
  auto warns = codec::decode_text<std::vector<TermWarning>>(*warnings);
  if (!warns) return std::unexpected(json_error(warns.error().message));
  d.warnings = std::move(*warns);
  return std::optional<TermsDocument>(std::move(d));
}

// Locking wrapper around get_vn3_document for callers that do not already hold the connection.
BdlResult<std::optional<TermsDocument>> find_cached_vn3_document(BdlStore& store, std::string_view source_id,
                                                                 std::string_view sha256,
                                                                 std::string_view parser_version) {
  auto conn = store.lock();
  return get_vn3_document(conn.get(), source_id, sha256, parser_version);
}

// One lock covers the snapshot, the sources and their documents, so the returned state describes a
// single moment. An unknown product is not an error: it comes back with no sources and the state
// "not_observed".
BdlResult<ProductTermsState> get_product_terms(BdlStore& store, std::string_view product_id) {
  auto conn = store.lock();
  auto& db = conn.get();
  ProductTermsState out;
  out.product_id = std::string(product_id);
  bool has_snapshot = false;
  {
    auto st =
        prepare_bound(db, "SELECT observed_at,problem FROM product_terms_snapshots WHERE product_id=?1", {product_id});
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(database_error(row.error()));
    if (*row) {
      has_snapshot = true;
      auto at = terms_col(st->get_text(0));
      if (!at) return std::unexpected(at.error());
      auto problem = terms_col(st->get_optional_text(1));
      if (!problem) return std::unexpected(problem.error());
      out.observed_at = std::move(*at);
      out.capture_problem = std::move(*problem);
    }
  }
  auto st = prepare_bound(db,
                          "SELECT s.source_id,s.source_kind,s.source_url,s.google_file_id,s.status,s.fetched_at,"
                          "s.problem,s.sha256,s.parser_version FROM product_terms_sources p JOIN terms_sources s "
                          "USING(source_id) WHERE p.product_id=?1 ORDER BY s.source_id",
                          {product_id});
  if (!st) return std::unexpected(st.error());
  // The required texts are checked before the optional ones.
  auto done = sq::visit_rows<>(*st, database_error, [&]() -> BdlResult<void> {
    TermsSourceState s;
    for (auto [i, field] : {std::pair{0, &s.source_id}, std::pair{1, &s.source_kind}, std::pair{2, &s.source_url},
                            std::pair{4, &s.status}}) {
      auto t = terms_col(st->get_text(i));
      if (!t) return std::unexpected(t.error());
      *field = std::move(*t);
    }
    // Used only as the cache key for the lookup below; the caller sees these values through the
    // attached document.
    std::optional<std::string> sha, parser;
    for (auto [i, field] : {std::pair{3, &s.google_file_id}, std::pair{5, &s.fetched_at}, std::pair{6, &s.problem},
                            std::pair{7, &sha}, std::pair{8, &parser}}) {
      auto t = terms_col(st->get_optional_text(i));
      if (!t) return std::unexpected(t.error());
      *field = std::move(*t);
    }
    // Sources never fetched, or last stored without a document, have no key and keep an empty
    // document. The lookup runs its own statements while the outer query is still being stepped.
    if (sha && parser) {
      auto doc = get_vn3_document(db, s.source_id, *sha, *parser);
      if (!doc) return std::unexpected(doc.error());
      s.document = std::move(*doc);
    }
    out.sources.push_back(std::move(s));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  // Has to come last, since it depends on the capture problem and the complete source list
  // gathered above.
  out.state = terms_state(has_snapshot, out.capture_problem, out.sources);
  return out;
}

// Two levels of absence: an empty outer optional means there is no such product, while an empty
// second member means the product exists with a null description.
BdlResult<std::optional<std::pair<std::string, std::optional<std::string>>>> get_product_description(
    BdlStore& store, std::string_view product_id) {
  using Pair = std::pair<std::string, std::optional<std::string>>;
  auto conn = store.lock();
  auto st = prepare_bound(conn.get(), "SELECT product_id,description FROM products WHERE product_id=?1", {product_id});
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(database_error(row.error()));
  if (!*row) return std::optional<Pair>{};
  auto id = terms_col(st->get_text(0));
  if (!id) return std::unexpected(id.error());
  auto description = terms_col(st->get_optional_text(1));
  if (!description) return std::unexpected(description.error());
  return std::optional<Pair>(Pair{std::move(*id), std::move(*description)});
}

// Returns complete products that have a library type or at least one artifact mapping, except
// those whose product card was removed. The query does not look at term snapshots, so products
// whose links are already stored are listed too; store_terms_links_if_absent leaves those
// untouched.
BdlResult<std::vector<std::pair<std::string, std::optional<std::string>>>> list_products_needing_terms(
    BdlStore& store) {
  auto conn = store.lock();
  auto st = prepare_bound(conn.get(),
                          "SELECT p.product_id, p.description FROM products p WHERE p.status='complete' AND "
                          "(p.library_type IS NOT NULL OR EXISTS(SELECT 1 FROM artifact_mappings m "
                          "WHERE m.product_id=p.product_id)) AND NOT EXISTS(SELECT 1 FROM removed_library_cards r "
                          "WHERE r.kind='product' AND r.target_id=p.product_id) ORDER BY p.product_id",
                          {});
  if (!st) return std::unexpected(st.error());
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  auto done = sq::visit_rows<std::string, std::optional<std::string>>(
      *st, database_error, [&](std::string id, std::optional<std::string> description) {
        out.emplace_back(std::move(id), std::move(description));
      });
  if (!done) return std::unexpected(done.error());
  return out;
}

// Builds a document with a single warning and no items, which is the shape store_terms_result
// demands for statuses other than "parsed". The status is not checked here, and it must equal the
// one passed to store_terms_result.
TermsDocument new_unparsed_vn3_document(std::string_view status, std::string_view sha256,
                                        std::string_view parser_version, std::string_view warning_code) {
  TermsDocument d;
  d.status = std::string(status);
  d.sha256 = std::string(sha256);
  d.parser_version = std::string(parser_version);
  d.warnings.push_back({std::string(warning_code), std::nullopt});
  return d;
}

}  // namespace qor::bdl
