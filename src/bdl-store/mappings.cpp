/*
 * Records which product an artifact belongs to and answers lookups in both directions by joining
 * artifact copies and mappings on the artifact hash. Mapping takes the store lock, opens a write
 * transaction, checks that both ends exist and then inserts. The two lookups share one helper that
 * takes the lock itself and differ only in their SQL.
 */
#include "bdl-store/mappings.h"

#include "support/sqlite/rows.h"

namespace qor::bdl {

namespace sq = support::sqlite;

namespace {

// Binds the key as ?1 and steps once: a row means true, and no row is a plain false rather than an
// error. Only a failed prepare or step becomes an error.
BdlResult<bool> has_row(sq::Database& db, std::string_view sql, std::string_view key) {
  auto st = prepare_bound(db, sql, {key});
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(database_error(row.error()));
  return *row;
}

BdlResult<std::vector<std::string>> texts(BdlStore& store, std::string_view sql, std::string_view key) {
  // Held until the rows have been collected into owned strings, so the result does not depend on
  // the connection afterwards.
  auto conn = store.lock();
  auto st = prepare_bound(conn.get(), sql, {key});
  if (!st) return std::unexpected(st.error());
  return sq::collect_rows<std::string>(*st, database_error);
}

}  // namespace

BdlResult<bool> map_artifact_to_product(BdlStore& store, std::string_view artifact_sha256, std::string_view product_id,
                                        const std::optional<std::string>& native_subproduct_id,
                                        const std::optional<std::string>& channel, std::string_view mapped_at) {
  auto conn = store.lock();
  auto& db = conn.get();
  auto txn = WriteTransaction::begin(db);
  if (!txn) return std::unexpected(txn.error());
  // The artifact is checked before the product, so when both are unknown the caller gets
  // UnknownArtifact. Returning here leaves the transaction uncommitted.
  auto artifact = has_row(db, "SELECT 1 FROM local_artifacts WHERE artifact_sha256 = ?1", artifact_sha256);
  if (!artifact) return std::unexpected(artifact.error());
  if (!*artifact) return std::unexpected(BdlError{BdlError::UnknownArtifact{std::string(artifact_sha256)}});
  auto product = has_row(db, "SELECT 1 FROM products WHERE product_id = ?1", product_id);
  if (!product) return std::unexpected(product.error());
  if (!*product) return std::unexpected(BdlError{BdlError::UnknownProduct{std::string(product_id)}});
  auto r = execute(db,
                   "INSERT INTO artifact_mappings (artifact_sha256, product_id, native_subproduct_id, channel, "
                   "mapped_at) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(artifact_sha256, product_id) DO NOTHING",
                   {artifact_sha256, product_id, native_subproduct_id, channel, mapped_at});
  if (!r) return std::unexpected(r.error());
  if (auto c = txn->commit(); !c) return std::unexpected(c.error());
  // The insert changes one row for a new pair, giving false, and none when DO NOTHING applies,
  // giving true for a pair already mapped.
  return *r != 1;
}

BdlResult<std::vector<std::string>> list_products_for_warehouse_item(BdlStore& store,
                                                                     std::string_view warehouse_item_id) {
  return texts(store,
               "SELECT DISTINCT m.product_id FROM artifact_copies c JOIN artifact_mappings m "
               "ON m.artifact_sha256 = c.artifact_sha256 WHERE c.warehouse_item_id = ?1 ORDER BY m.product_id",
               warehouse_item_id);
}

BdlResult<std::vector<std::string>> list_warehouse_items_for_product(BdlStore& store, std::string_view product_id) {
  return texts(store,
               "SELECT DISTINCT c.warehouse_item_id FROM artifact_copies c JOIN artifact_mappings m "
               "ON m.artifact_sha256 = c.artifact_sha256 WHERE m.product_id = ?1 ORDER BY c.warehouse_item_id",
               product_id);
}

}  // namespace qor::bdl
