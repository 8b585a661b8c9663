/*
 * Stores and lists what an archive copy was expanded into. A successful expansion goes through one
 * write transaction that touches the artifact, copy, member and expansion tables, while a failed
 * or cancelled one writes only the expansion row. Both first make sure the parent copy still has
 * the content the caller saw, so a result for replaced content is not recorded. Each public
 * function takes the store's connection lock for its own duration, and listing joins the member
 * rows with the current state of their copies.
 */
#include "bdl-store/archive_members.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <limits>

#include "support/sqlite/rows.h"

namespace qor::bdl {

namespace sq = support::sqlite;

namespace {

// SQLite integers are signed 64-bit; a larger size would turn negative in the cast when it is
// bound.
constexpr std::uint64_t kMaxSize = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The shared part of one call's member copy ids: nanoseconds since 1970 (0
// before it) and a random part, so two calls at one clock reading differ.
std::string member_id_stem(const IdSource& ids) {
  const auto since = ids.clock->now().time_since_epoch();
  const auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  std::array<std::uint8_t, 4> r{};
  ids.random->fill(r);
  // At 1,700,000,000 s with random bytes 0a 1b 2c 3d this gives
  // "cpy-zip-1700000000000000000-0a1b2c3d-". The zero padding keeps the random part at eight
  // digits.
  return fmt::format("cpy-zip-{}-{:02x}{:02x}{:02x}{:02x}-", nanos, r[0], r[1], r[2], r[3]);
}

}  // namespace

BdlResult<std::vector<ArchiveMember>> list_archive_members(BdlStore& store, std::string_view parent_copy_id) {
  auto conn = store.lock();
  // Nothing here filters on the archive's present content: a member absent from a later expansion
  // is still listed, with the parent_sha256 it was last recorded from.
  auto st = prepare_bound(conn.get(),
                          "SELECT c.copy_id,m.member_path,c.stored_path,c.artifact_sha256,m.parent_sha256 "
                          "FROM archive_members m JOIN artifact_copies c ON c.copy_id=m.copy_id "
                          "WHERE m.parent_copy_id=?1 ORDER BY m.member_path",
                          {parent_copy_id});
  if (!st) return std::unexpected(st.error());
  std::vector<ArchiveMember> out;
  // The five columns are all strings, so a change in the SELECT's order would still compile; the
  // lambda's parameters must follow it.
  auto done = sq::visit_rows<std::string, std::string, std::string, std::string, std::string>(
      *st, database_error,
      [&](std::string copy_id, std::string member_path, std::string stored_path, std::string sha, std::string parent) {
        out.push_back({std::move(copy_id), std::move(member_path), std::move(stored_path), std::move(sha),
                       std::move(parent)});
      });
  if (!done) return std::unexpected(done.error());
  return out;
}

BdlResult<void> record_archive_expansion_state(BdlStore& store, const ArtifactCopy& parent, std::string_view state,
                                               std::string_view error_code, std::string_view updated_at) {
  // "expanded" is refused here because record_archive_members writes that state together with the
  // members.
  if (state != "failed" && state != "cancelled") return std::unexpected(invalid_event("archive state"));
  auto conn = store.lock();
  // Selecting from artifact_copies makes the parent check and the write one statement: a parent
  // with another hash yields no row to insert. The WHERE clause also keeps SQLite from reading ON
  // CONFLICT as a join condition.
  auto r = execute(conn.get(),
                   "INSERT INTO archive_expansions(parent_copy_id,parent_sha256,state,error_code,updated_at) "
                   "SELECT copy_id,artifact_sha256,?3,?4,?5 FROM artifact_copies WHERE copy_id=?1 AND "
                   "artifact_sha256=?2 ON CONFLICT(parent_copy_id) DO UPDATE SET parent_sha256=excluded.parent_sha256,"
                   "state=excluded.state,error_code=excluded.error_code,updated_at=excluded.updated_at",
                   {parent.copy_id, parent.artifact_sha256, state, error_code, updated_at});
  if (!r) return std::unexpected(r.error());
  // Insert and update both count as one changed row, so anything else means the parent did not
  // match.
  if (*r != 1) return std::unexpected(invalid_event("archive parent changed"));
  return {};
}

BdlResult<void> record_archive_members(BdlStore& store, const IdSource& ids, const ArtifactCopy& parent,
                                       const std::vector<ExpandedMember>& members, std::string_view updated_at) {
  auto conn = store.lock();
  auto& db = conn.get();
  auto txn = WriteTransaction::begin(db);
  if (!txn) return std::unexpected(txn.error());
  {
    // Checked inside the transaction, so the parent cannot change between this test and the
    // commit. SELECT EXISTS yields exactly one row, hence no test of `*row`. The block ends the
    // statement before the writes begin.
    auto st = prepare_bound(db,
                            "SELECT EXISTS(SELECT 1 FROM artifact_copies WHERE copy_id=?1 AND artifact_sha256=?2 AND "
                            "stored_path=?3 AND warehouse_item_id=?4 AND role='original')",
                            {parent.copy_id, parent.artifact_sha256, parent.stored_path, parent.warehouse_item_id});
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(database_error(row.error()));
    auto found = st->get_int64(0);
    if (!found) return std::unexpected(database_error(found.error()));
    if (*found == 0) return std::unexpected(invalid_event("archive parent changed"));
  }
  const std::string stem = member_id_stem(ids);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& m = members[i];
    // Members before this one may be written already; returning without a commit discards them.
    if (m.size_bytes > kMaxSize) return std::unexpected(invalid_event("archive member size"));
    // Two members with equal content share one artifact row: the second insert does nothing, and
    // each still gets its own copy.
    auto r = execute(db,
                     "INSERT INTO local_artifacts(artifact_sha256,size_bytes,suggested_file_name,inspection_state,"
                     "first_seen_at,inspected_at) VALUES (?1,?2,?3,'inspected',?4,?4) "
                     "ON CONFLICT(artifact_sha256) DO NOTHING",
                     {m.artifact_sha256, static_cast<std::int64_t>(m.size_bytes), m.member_path, updated_at});
    if (!r) return std::unexpected(r.error());
    // The parent copy and member path identify a member. If a path occurs twice in `members`, the
    // second finds the first's row and replaces its content.
    auto st = prepare_bound(db, "SELECT copy_id FROM archive_members WHERE parent_copy_id=?1 AND member_path=?2",
                            {parent.copy_id, m.member_path});
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(database_error(row.error()));
    std::string copy_id;
    if (*row) {
      auto id = st->get_text(0);
      if (!id) return std::unexpected(database_error(id.error()));
      copy_id = std::move(*id);
      // Keeps the copy's id, role, item and creation time; only content and location follow the
      // new expansion.
      r = execute(db, "UPDATE artifact_copies SET artifact_sha256=?1,relative_path=?2,stored_path=?3 WHERE copy_id=?4",
                  {m.artifact_sha256, m.relative_path, m.stored_path, copy_id});
    } else {
      // The index counts all members, not just new ones: a new member after three known ones ends
      // in "-3". It keeps ids apart within the call, as the stem is shared.
      copy_id = stem + std::to_string(i);
      r = execute(db,
                  "INSERT INTO artifact_copies(copy_id,artifact_sha256,warehouse_item_id,relative_path,stored_path,"
                  "role,created_at) VALUES (?1,?2,?3,?4,?5,'original',?6)",
                  {copy_id, m.artifact_sha256, parent.warehouse_item_id, m.relative_path, m.stored_path, updated_at});
    }
    if (!r) return std::unexpected(r.error());
    // The conflict arises for reused copies, whose parent_sha256 moves to the archive content of
    // this expansion.
    r = execute(db,
                "INSERT INTO archive_members(copy_id,parent_copy_id,parent_sha256,member_path) VALUES (?1,?2,?3,?4) "
                "ON CONFLICT(copy_id) DO UPDATE SET parent_sha256=excluded.parent_sha256",
                {copy_id, parent.copy_id, parent.artifact_sha256, m.member_path});
    if (!r) return std::unexpected(r.error());
  }
  // Runs for an empty member list too, and clears the error code an earlier failure left.
  auto r = execute(db,
                   "INSERT INTO archive_expansions(parent_copy_id,parent_sha256,state,error_code,updated_at) "
                   "VALUES (?1,?2,'expanded',NULL,?3) ON CONFLICT(parent_copy_id) DO UPDATE SET "
                   "parent_sha256=excluded.parent_sha256,state=excluded.state,error_code=NULL,"
                   "updated_at=excluded.updated_at",
                   {parent.copy_id, parent.artifact_sha256, updated_at});
  if (!r) return std::unexpected(r.error());
  return txn->commit();
}

}  // namespace qor::bdl
