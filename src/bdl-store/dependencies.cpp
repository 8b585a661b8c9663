/*
 * Stores dependency claims as rows and reads them back through one shared column list and one row
 * reader. Recording inserts a row and loads it again inside the same transaction, so the caller
 * receives what the database holds, including the id it assigned. The listing functions differ
 * only in the clause they append to the select. Evidence is kept as JSON text in a single column,
 * encoded before the insert and decoded in the row reader.
 */
#include "bdl-store/dependencies.h"

#include <cstdio>
#include <cstdlib>

#include "bdl-store/json_documents.h"
#include "support/codec/codec.h"
#include "support/sqlite/rows.h"

namespace qor::bdl {

namespace sq = support::sqlite;

namespace {

// read_row addresses these columns by position, from 0 for observation_id to 15 for run_id, so a
// change of order here needs the same change there. The trailing space lets callers append their
// clause directly.
constexpr std::string_view kColumns =
    "SELECT observation_id, product_id, dep_kind, dep_name, raw_quote, source_span, version_hint, "
    "resolved_ref_product_id, resolution_evidence, confirmed_by_human, extraction_method, extracted_by, observed_at, "
    "processor_version, content_hash, run_id FROM dependency_observations ";

// Turns a failed column read into the store's database error and otherwise moves the value out.
template <class T>
BdlResult<T> col(sq::Result<T> r) {
  if (!r) return std::unexpected(database_error(std::move(r.error())));
  return std::move(*r);
}

// Reads the current row only and does not step the statement. The first column that fails ends the
// read, and no partly filled observation is returned.
BdlResult<DependencyObservation> read_row(const sq::Statement& st) {
  DependencyObservation o;
  auto id = col(st.get_int64(0));
  if (!id) return std::unexpected(id.error());
  auto confirmed = col(st.get_int64(9));
  if (!confirmed) return std::unexpected(confirmed.error());
  // Pairs a column position with the field it fills. The braced list needs one common type, so
  // only plain std::string fields fit here; nullable columns go through the loop below.
  for (auto [i, f] :
       {std::pair{1, &o.product_id}, std::pair{2, &o.dep_kind}, std::pair{3, &o.dep_name}, std::pair{4, &o.raw_quote},
        std::pair{5, &o.source_span}, std::pair{10, &o.extraction_method}, std::pair{11, &o.extracted_by},
        std::pair{12, &o.observed_at}, std::pair{13, &o.processor_version}}) {
    auto t = col(st.get_text(i));
    if (!t) return std::unexpected(t.error());
    *f = std::move(*t);
  }
  // The evidence is held as text first, because its field takes the decoded list and so cannot be
  // a target in this loop.
  std::optional<std::string> evidence;
  for (auto [i, f] : {std::pair{6, &o.version_hint}, std::pair{7, &o.resolved_ref_product_id}, std::pair{8, &evidence},
                      std::pair{14, &o.content_hash}, std::pair{15, &o.run_id}}) {
    auto t = col(st.get_optional_text(i));
    if (!t) return std::unexpected(t.error());
    *f = std::move(*t);
  }
  o.observation_id = *id;
  o.confirmed_by_human = *confirmed != 0;
  // NULL leaves the field empty. Text that does not decode fails the row, with the stored text
  // kept in the error.
  if (evidence) {
    auto list = codec::decode_text<std::vector<DependencyResolutionEvidence>>(*evidence);
    if (!list) return std::unexpected(corrupt_value("resolution_evidence", *evidence));
    o.resolution_evidence = std::move(*list);
  }
  return o;
}

// One unreadable row fails the whole call, and the rows gathered before it are dropped.
BdlResult<std::vector<DependencyObservation>> read_all(sq::Statement& st) {
  std::vector<DependencyObservation> out;
  auto done = sq::visit_rows<>(st, database_error, [&]() -> BdlResult<void> {
    auto o = read_row(st);
    if (!o) return std::unexpected(o.error());
    out.push_back(std::move(*o));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

}  // namespace

std::string encode_resolution_evidence_json(const std::vector<DependencyResolutionEvidence>& evidence) {
  return codec::encode_text(evidence);
}

// Takes the connection rather than the store, so it can run while the caller holds the lock and
// has a transaction open, as recording does.
BdlResult<std::optional<DependencyObservation>> load_dependency_observation(sq::Database& db,
                                                                            std::int64_t observation_id) {
  auto st = prepare_bound(db, std::string(kColumns) + "WHERE observation_id = ?1", {observation_id});
  if (!st) return std::unexpected(st.error());
  auto all = read_all(*st);
  if (!all) return std::unexpected(all.error());
  if (all->empty()) return std::optional<DependencyObservation>{};
  return std::optional<DependencyObservation>(std::move(all->front()));
}

BdlResult<DependencyObservation> record_dependency_observation(BdlStore& store, const NewDependencyObservation& o) {
  // An empty list stays unset and is bound as NULL, so it reads back as no list rather than as an
  // empty one.
  std::optional<std::string> evidence;
  if (!o.resolution_evidence.empty()) evidence = encode_resolution_evidence_json(o.resolution_evidence);
  auto conn = store.lock();
  auto& db = conn.get();
  auto txn = WriteTransaction::begin(db);
  if (!txn) return std::unexpected(txn.error());
  // The order of the values must match the column list, from ?1 for product_id to ?14 for run_id.
  // confirmed_by_human is not among them and is left to the table.
  auto r = execute(
      db,
      "INSERT INTO dependency_observations (product_id, dep_kind, dep_name, raw_quote, source_span, "
      "version_hint, resolved_ref_product_id, resolution_evidence, extraction_method, extracted_by, "
      "observed_at, processor_version, content_hash, run_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
      {o.product_id, o.dep_kind, o.dep_name, o.raw_quote, o.source_span, o.version_hint, o.resolved_ref_product_id,
       evidence, o.extraction_method, o.extracted_by, o.observed_at, o.processor_version, o.content_hash, o.run_id});
  if (!r) return std::unexpected(r.error());
  // The last row id belongs to the connection, so the lock must still be held here; another insert
  // on it would change the id.
  auto stored = load_dependency_observation(db, db.last_insert_rowid());
  if (!stored) return std::unexpected(stored.error());
  // A row just inserted must be visible to its own transaction, so its absence is treated as a
  // broken invariant and ends the process.
  if (!*stored) {
    std::fprintf(stderr, "observation row was inserted in this transaction\n");
    std::abort();
  }
  // The observation is handed out only after the commit succeeds, so a caller does not receive an
  // id that was not stored.
  if (auto c = txn->commit(); !c) return std::unexpected(c.error());
  return std::move(**stored);
}

BdlResult<std::vector<DependencyObservation>> list_dependency_observations(BdlStore& store) {
  auto conn = store.lock();
  auto st = prepare_bound(conn.get(), std::string(kColumns) + "ORDER BY observation_id", {});
  if (!st) return std::unexpected(st.error());
  return read_all(*st);
}

BdlResult<std::vector<DependencyObservation>> list_product_dependency_observations(BdlStore& store,
                                                                                   std::string_view product_id) {
  auto conn = store.lock();
  // Only the observations table is asked, so an unknown product gives an empty list and not an
  // error.
  auto st =
      prepare_bound(conn.get(), std::string(kColumns) + "WHERE product_id = ?1 ORDER BY observation_id", {product_id});
  if (!st) return std::unexpected(st.error());
  return read_all(*st);
}

}  // namespace qor::bdl
