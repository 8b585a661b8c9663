/*
 * Links marketplace downloadables to the original copy their download produced, and keeps that
 * link correct as the content changes. A first download goes through adopt_managed_download, which
 * creates the rows; a later one goes through bind_managed_file, which takes a copy read earlier
 * and refuses to write if the stored row no longer matches it. Both resolve the product first and
 * do all their work in one write transaction on the locked connection, so a failed step leaves no
 * partial change. The remaining functions read: the binding itself, copies found by download
 * address, and the superseded mark that rebinding leaves.
 */
#include "bdl-store/managed_files.h"

#include <fmt/format.h>

#include <array>

#include "bdl-store/artifacts.h"
#include "bdl-store/download_events.h"

namespace qor::bdl {

namespace sq = support::sqlite;

namespace {

// Runs on the caller's connection, so the lookup belongs to the caller's open transaction. A
// downloadable without a row becomes a database error here instead of an empty result, which stops
// both writers before their first write.
BdlResult<std::string> downloadable_product(sq::Database& db, std::int64_t downloadable_id) {
  auto st =
      prepare_bound(db, "SELECT product_id FROM product_downloadables WHERE downloadable_id=?1", {downloadable_id});
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(database_error(row.error()));
  if (!*row) {
    return std::unexpected(
        database_error({SQLITE_NOTFOUND, fmt::format("downloadable {} was never listed", downloadable_id)}));
  }
  auto id = st->get_text(0);
  if (!id) return std::unexpected(database_error(id.error()));
  return std::move(*id);
}

// Compares whole strings: an address with an extra slash or query does not match, and id 4 does
// not match ".../41". Without a redirect chain only source_url counts.
bool names_address(const StoredDownloadEvent& e, const std::string& address) {
  if (e.source_url == address) return true;
  if (!e.url_chain) return false;
  for (const auto& u : *e.url_chain) {
    if (u == address) return true;
  }
  return false;
}

}  // namespace

std::string downloadables_address(std::string_view marketplace_host, std::uint64_t downloadable_id) {
  return fmt::format("https://{}/downloadables/{}", marketplace_host, downloadable_id);
}

// Because of the inner join, a binding whose copy row is absent would read as unbound.
BdlResult<std::optional<ManagedLibraryFile>> get_managed_library_file(BdlStore& store, std::uint64_t downloadable_id) {
  auto conn = store.lock();
  auto st = prepare_bound(conn.get(),
                          "SELECT m.downloadable_id, c.copy_id, c.warehouse_item_id, c.artifact_sha256, c.stored_path, "
                          "c.relative_path, m.download_id FROM managed_library_files m "
                          "JOIN artifact_copies c ON c.copy_id = m.copy_id WHERE m.downloadable_id = ?1",
                          {static_cast<std::int64_t>(downloadable_id)});
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(database_error(row.error()));
  if (!*row) return std::optional<ManagedLibraryFile>{};
  auto id = st->get_int64(0);
  if (!id) return std::unexpected(database_error(id.error()));
  // Element n holds column n+1, and the aggregate below is filled by position, so the SELECT list,
  // this array and the member order of ManagedLibraryFile must change together.
  std::array<sq::Result<std::string>, 6> cols{st->get_text(1), st->get_text(2), st->get_text(3),
                                              st->get_text(4), st->get_text(5), st->get_text(6)};
  for (auto& c : cols) {
    if (!c) return std::unexpected(database_error(c.error()));
  }
  return std::optional<ManagedLibraryFile>(ManagedLibraryFile{*id, std::move(*cols[0]), std::move(*cols[1]),
                                                              std::move(*cols[2]), std::move(*cols[3]),
                                                              std::move(*cols[4]), std::move(*cols[5])});
}

// Holds no lock of its own, since every store function called in the loops is given the store, not
// a connection. Any failed read ends the search with that error; partial results are not returned.
BdlResult<std::vector<ArtifactCopy>> find_copies_for_downloadable(BdlStore& store, std::string_view marketplace_host,
                                                                  std::uint64_t downloadable_id) {
  const std::string address = downloadables_address(marketplace_host, downloadable_id);
  auto items = list_warehouse_items(store, ArtifactMode::use_original_unitypackage);
  if (!items) return std::unexpected(items.error());
  std::vector<ArtifactCopy> out;
  for (const auto& item : *items) {
    auto copies = list_artifact_copies(store, item.warehouse_item_id);
    if (!copies) return std::unexpected(copies.error());
    for (auto& copy : *copies) {
      if (copy.role != ArtifactRole::original) continue;
      auto artifact = get_local_artifact(store, copy.artifact_sha256);
      if (!artifact) return std::unexpected(artifact.error());
      // An artifact that is not registered, or has no download id, cannot be traced to an address;
      // it is skipped and is not an error.
      if (!*artifact || !(*artifact)->download_id) continue;
      auto history = load_download_history(store, *(*artifact)->download_id);
      if (!history) return std::unexpected(history.error());
      for (const auto& e : *history) {
        // One matching event is enough. The break is required: the copy has been moved from, so a
        // second match would append an emptied duplicate.
        if (names_address(e, address)) {
          out.push_back(std::move(copy));
          break;
        }
      }
    }
  }
  return out;
}

BdlResult<ArtifactCopy> adopt_managed_download(BdlStore& store, const ManagedDownloadAdoption& a) {
  // SQLite integers are signed 64-bit, hence the cast before binding.
  const auto downloadable = static_cast<std::int64_t>(a.downloadable_id);
  // Declared before the transaction and so destroyed after it: on every return the transaction
  // ends while the connection is still held.
  auto conn = store.lock();
  auto& db = conn.get();
  auto txn = WriteTransaction::begin(db);
  if (!txn) return std::unexpected(txn.error());
  auto product = downloadable_product(db, downloadable);
  if (!product) return std::unexpected(product.error());
  auto r = execute(db,
                   "INSERT INTO warehouse_items(warehouse_item_id,display_name,folder_name,kind,created_at) "
                   "VALUES (?1,?2,?1,'downloaded_material',?3)",
                   {a.warehouse_item_id, a.display_name, a.at});
  if (!r) return std::unexpected(r.error());
  // Derived from the item id, so an item gets one adopted original: "whi-1" gives "cpy-whi-1".
  const std::string copy_id = "cpy-" + a.warehouse_item_id;
  r = execute(db,
              "INSERT INTO artifact_copies(copy_id,artifact_sha256,warehouse_item_id,relative_path,stored_path,role,"
              "created_at) VALUES (?1,?2,?3,?4,?5,'original',?6)",
              {copy_id, a.artifact_sha256, a.warehouse_item_id, a.relative_path, a.stored_path, a.at});
  if (!r) return std::unexpected(r.error());
  // A plain insert with no conflict clause, unlike the one in bind_managed_file: a downloadable
  // that is already bound fails here, and the item and copy inserted above go with the uncommitted
  // transaction.
  r = execute(db,
              "INSERT INTO managed_library_files(downloadable_id,copy_id,download_id,bound_at) VALUES (?1,?2,?3,?4)",
              {downloadable, copy_id, a.download_id, a.at});
  if (!r) return std::unexpected(r.error());
  // Two downloadables of one product can deliver the same content; the second then finds the pair
  // already mapped and keeps the first row.
  r = execute(
      db,
      "INSERT INTO artifact_mappings(artifact_sha256,product_id,channel,mapped_at) VALUES (?1,?2,'download',?3) "
      "ON CONFLICT(artifact_sha256,product_id) DO NOTHING",
      {a.artifact_sha256, *product, a.at});
  if (!r) return std::unexpected(r.error());
  if (auto c = txn->commit(); !c) return std::unexpected(c.error());
  // Built from the values just written, without reading them back, so it can be passed to
  // bind_managed_file as the expected state.
  return ArtifactCopy{
      copy_id, a.warehouse_item_id, a.artifact_sha256, a.relative_path, a.stored_path, ArtifactRole::original, a.at};
}

BdlResult<void> bind_managed_file(BdlStore& store, std::uint64_t downloadable_id, const ArtifactCopy& copy,
                                  std::string_view new_sha256, std::string_view download_id, std::string_view at) {
  const auto downloadable = static_cast<std::int64_t>(downloadable_id);
  auto conn = store.lock();
  auto& db = conn.get();
  auto txn = WriteTransaction::begin(db);
  if (!txn) return std::unexpected(txn.error());
  auto product = downloadable_product(db, downloadable);
  if (!product) return std::unexpected(product.error());
  {
    // Only a binding to a different copy is refused; with no binding yet, the insert further down
    // creates it. The check is needed because that insert leaves copy_id alone on conflict, so the
    // downloadable would otherwise record a new download against the old copy. The inner scope
    // finishes the SELECT before the writes start.
    auto st = prepare_bound(db, "SELECT copy_id FROM managed_library_files WHERE downloadable_id=?1", {downloadable});
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(database_error(row.error()));
    if (*row) {
      auto bound = st->get_text(0);
      if (!bound) return std::unexpected(database_error(bound.error()));
      if (*bound != copy.copy_id) return std::unexpected(invalid_event("managed file binding conflict"));
    }
  }
  // Compare and set: the row changes only if hash, paths, item and role are still what the caller
  // read. If the copy was read with hash A and the row now holds B, no row matches. Setting the
  // same hash again still counts as one changed row, so an unchanged download passes.
  auto r = execute(
      db,
      "UPDATE artifact_copies SET artifact_sha256=?1 WHERE copy_id=?2 AND artifact_sha256=?3 AND "
      "stored_path=?4 AND warehouse_item_id=?5 AND relative_path=?6 AND role='original'",
      {new_sha256, copy.copy_id, copy.artifact_sha256, copy.stored_path, copy.warehouse_item_id, copy.relative_path});
  if (!r) return std::unexpected(r.error());
  if (*r != 1) return std::unexpected(invalid_event("managed file fingerprint conflict"));
  if (new_sha256 != copy.artifact_sha256) {
    // The replaced hash has to come from the caller's copy, as the row was already overwritten by
    // the update above. For content going A, B, C, a generated copy marked at the first change
    // keeps A. SQLite needs the WHERE clause here to parse ON CONFLICT after a SELECT.
    r = execute(db,
                "INSERT INTO superseded_generated_copies(copy_id,replaced_original_sha256,superseded_at) "
                "SELECT copy_id,?2,?3 FROM artifact_copies WHERE warehouse_item_id=?1 AND role='generated_vpm' "
                "ON CONFLICT(copy_id) DO NOTHING",
                {copy.warehouse_item_id, copy.artifact_sha256, at});
    if (!r) return std::unexpected(r.error());
  }
  r = execute(db,
              "INSERT INTO managed_library_files(downloadable_id,copy_id,download_id,bound_at) VALUES (?1,?2,?3,?4) "
              "ON CONFLICT(downloadable_id) DO UPDATE SET download_id=excluded.download_id,bound_at=excluded.bound_at",
              {downloadable, copy.copy_id, download_id, at});
  if (!r) return std::unexpected(r.error());
  // The mapping of the replaced content stays; the new content is mapped beside it.
  r = execute(
      db,
      "INSERT INTO artifact_mappings(artifact_sha256,product_id,channel,mapped_at) VALUES (?1,?2,'download',?3) "
      "ON CONFLICT(artifact_sha256,product_id) DO NOTHING",
      {new_sha256, *product, at});
  if (!r) return std::unexpected(r.error());
  return txn->commit();
}

BdlResult<bool> is_superseded_copy(BdlStore& store, std::string_view warehouse_item_id, std::string_view sha256) {
  auto conn = store.lock();
  auto st = prepare_bound(conn.get(),
                          "SELECT EXISTS(SELECT 1 FROM artifact_copies c JOIN superseded_generated_copies s "
                          "ON s.copy_id=c.copy_id WHERE c.warehouse_item_id=?1 AND c.artifact_sha256=?2)",
                          {warehouse_item_id, sha256});
  if (!st) return std::unexpected(st.error());
  // SELECT EXISTS yields exactly one row, 0 or 1, so there is no empty case to handle.
  auto row = st->step();
  if (!row) return std::unexpected(database_error(row.error()));
  auto v = st->get_int64(0);
  if (!v) return std::unexpected(database_error(v.error()));
  return *v != 0;
}

}  // namespace qor::bdl
