/*
 * Keeps at most one mutation lease per project, fenced by a generation number that rises with each
 * new holder. Leases and counters live in separate tables: releasing a lease deletes its row but
 * leaves the counter. A lease marked for recovery can no longer be released; only a takeover that
 * names an inspection clears the mark. Functions that change a lease hold the store's lock and do
 * their check and write in one transaction.
 */
#include "orchestrator/task_store/project_leases.h"

#include <cstdio>
#include <cstdlib>

#include "orchestrator/task_store/store_values.h"
#include "support/text.h"
#include "support/sqlite/rows.h"

namespace qor::orchestrator {

namespace sql = support::sqlite;

namespace {

// For states the surrounding transaction has already ruled out. It aborts the process instead of
// returning an error, and the open transaction is never committed.
[[noreturn]] void invariant_broken(const char* text) {
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// read_lease_row fetches these columns by position, 0 to 8, so the list and the reads there must
// change together.
constexpr std::string_view kSelectLease =
    "SELECT project_identity, generation, owner_instance_id, task_id, acquired_at, heartbeat_at, "
    "recovery_required, recovery_marked_at, inspection_id "
    "FROM project_mutation_leases WHERE project_identity = ?1";

// Takes the connection, not the store, so the caller must already hold the lock. Called inside a
// transaction, it also sees that transaction's own uncommitted changes.
TaskStoreResult<std::optional<ProjectMutationLease>> read_lease_row(sql::Database& db,
                                                                    std::string_view identity) {
  auto st = prepare_bound(db, kSelectLease, identity);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(db_error(row.error()));
  if (!*row) return std::optional<ProjectMutationLease>();

  auto stored_identity = st->get_text(0);
  auto generation = st->get_int64(1);
  auto owner = st->get_text(2);
  auto task = st->get_text(3);
  auto acquired = st->get_text(4);
  auto heartbeat = st->get_text(5);
  auto recovery = st->get_int64(6);
  auto marked_at = st->get_optional_text(7);
  auto inspection = st->get_optional_text(8);
  // All nine columns are read first and then checked in column order. A good column contributes a
  // null pointer, so the first failed one decides the error.
  for (const sql::SqliteError* e :
       {stored_identity ? nullptr : &stored_identity.error(), generation ? nullptr : &generation.error(),
        owner ? nullptr : &owner.error(), task ? nullptr : &task.error(),
        acquired ? nullptr : &acquired.error(), heartbeat ? nullptr : &heartbeat.error(),
        recovery ? nullptr : &recovery.error(), marked_at ? nullptr : &marked_at.error(),
        inspection ? nullptr : &inspection.error()}) {
    if (e) return std::unexpected(db_error(*e));
  }

  // The lease returned carries the normalized digest, which can differ in form from the stored
  // text. Text that is no digest makes the row corrupt rather than absent.
  auto normalized = parse_sha256_identity(*stored_identity);
  if (!normalized) {
    return std::unexpected(TaskStoreError::CorruptValue{"project identity", "invalid digest"});
  }
  auto unsigned_generation = stored_unsigned(*generation, "lease generation");
  if (!unsigned_generation) return std::unexpected(unsigned_generation.error());

  return ProjectMutationLease{std::move(*normalized), *unsigned_generation, std::move(*owner),
                              std::move(*task), std::move(*acquired), std::move(*heartbeat),
                              *recovery != 0, std::move(*marked_at), std::move(*inspection)};
}

// Raises (or starts at 1) the project's counter and returns the new value.
TaskStoreResult<std::uint64_t> next_generation(sql::Database& db, std::string_view identity,
                                               bool must_exist) {
  // Without must_exist, a project with no counter starts at 1 and one at 4 moves to 5. With it, a
  // missing counter updates nothing and ends in the error below, because starting again at 1 under
  // an existing lease could bring back an old fence number.
  const std::string_view statement =
      must_exist ? "UPDATE project_lease_generations SET generation = generation + 1 "
                   "WHERE project_identity = ?1 RETURNING generation"
                 : "INSERT INTO project_lease_generations(project_identity, generation) VALUES (?1, 1) "
                   "ON CONFLICT(project_identity) DO UPDATE SET generation = generation + 1 "
                   "RETURNING generation";
  auto st = prepare_bound(db, statement, identity);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(db_error(row.error()));
  if (!*row) return std::unexpected(db_error(sql::SqliteError{SQLITE_ERROR, "query returned no row"}));
  auto generation = st->get_int64(0);
  if (!generation) return std::unexpected(db_error(generation.error()));
  // The returned value is fetched before this call, since a statement that has moved past its row
  // has no column left to read.
  if (auto r = st->run(); !r) return std::unexpected(db_error(r.error()));
  return stored_unsigned(*generation, "lease generation");
}

// Shared by the two marking functions. The statement passed in must use ?1 for the instance id and
// ?2 for the time of marking.
TaskStoreResult<std::uint64_t> mark_leases(SqliteTaskStore& store, std::string_view statement,
                                           std::string_view own_instance_id,
                                           std::string_view marked_at) {
  auto conn = store.lock();
  sql::Database& db = conn.db();
  auto tx = sql::Transaction::begin(db);
  if (!tx) return std::unexpected(db_error(tx.error()));
  auto st = prepare_bound(db, statement, own_instance_id, marked_at);
  if (!st) return std::unexpected(st.error());
  if (auto r = run_statement(*st); !r) return std::unexpected(r.error());
  // db.changes() counts the rows of the latest write on this connection, so it is read before
  // anything else can run there.
  const auto marked = static_cast<std::uint64_t>(db.changes());
  if (auto r = tx->commit(); !r) return std::unexpected(db_error(r.error()));
  return marked;
}

}  // namespace

// Asking again with the same owner and task returns the stored lease as it is: generation, times
// and recovery flag stay unchanged. Any other holder, even the same instance with another task,
// leads to LeaseHeld.
TaskStoreResult<ProjectMutationLease> acquire_project_lease(SqliteTaskStore& store,
                                                            std::string_view project_identity,
                                                            std::string_view owner_instance_id,
                                                            std::string_view task_id,
                                                            std::string_view acquired_at) {
  auto conn = store.lock();
  sql::Database& db = conn.db();
  auto tx = sql::Transaction::begin(db);
  if (!tx) return std::unexpected(db_error(tx.error()));

  auto existing = read_lease_row(db, project_identity);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    ProjectMutationLease& lease = **existing;
    if (lease.owner_instance_id == owner_instance_id && lease.task_id == task_id) {
      return std::move(lease);
    }
    // The error carries the current generation and the recovery flag, which is what a caller needs
    // to decide on a takeover and to fill in its expected_generation.
    return std::unexpected(TaskStoreError::LeaseHeld{std::string(project_identity),
                                                     lease.owner_instance_id, lease.generation,
                                                     lease.recovery_required});
  }

  // The counter outlives a release. If a lease of generation 3 was released, the next one gets 4,
  // and a late release that still names 3 matches no row.
  auto generation = next_generation(db, project_identity, false);
  if (!generation) return std::unexpected(generation.error());
  auto generation_param = revision_param(*generation);
  if (!generation_param) return std::unexpected(generation_param.error());
  // ?5 is bound once and used twice, so a new lease starts with its heartbeat equal to its
  // acquisition time.
  auto insert = prepare_bound(
      db,
      "INSERT INTO project_mutation_leases(project_identity, generation, owner_instance_id, task_id, "
      "acquired_at, heartbeat_at, recovery_required, recovery_marked_at, inspection_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?5, 0, NULL, NULL)",
      project_identity, *generation_param, owner_instance_id, task_id, acquired_at);
  if (!insert) return std::unexpected(insert.error());
  if (auto r = run_statement(*insert); !r) return std::unexpected(r.error());

  // Reading the row back gives the caller the same normalized form that get_project_lease returns.
  // An identity that is not a valid digest is refused here at the latest, before the commit.
  auto lease = read_lease_row(db, project_identity);
  if (!lease) return std::unexpected(lease.error());
  if (!*lease) invariant_broken("lease was inserted in this transaction");
  if (auto r = tx->commit(); !r) return std::unexpected(db_error(r.error()));
  return std::move(**lease);
}

// Moves a lease marked for recovery to a new owner and task under a higher generation. With a
// marked lease at generation 4, a caller expecting 4 and naming an inspection gets 5; a second
// caller still expecting 4 then receives LeaseFenceMismatch.
TaskStoreResult<ProjectMutationLease> take_over_project_lease(
    SqliteTaskStore& store, std::string_view project_identity, std::uint64_t expected_generation,
    std::string_view new_owner_instance_id, std::string_view new_task_id,
    std::string_view inspection_id, std::string_view acquired_at) {
  auto conn = store.lock();
  sql::Database& db = conn.db();
  auto tx = sql::Transaction::begin(db);
  if (!tx) return std::unexpected(db_error(tx.error()));

  auto existing = read_lease_row(db, project_identity);
  if (!existing) return std::unexpected(existing.error());
  // Compared before anything is bound: no stored generation exceeds 2^63-1,
  // so a larger expectation is simply a fence mismatch.
  if (!*existing || (*existing)->generation != expected_generation) {
    return std::unexpected(
        TaskStoreError::LeaseFenceMismatch{std::string(project_identity), expected_generation});
  }
  // The fence is checked before this, so a caller with an outdated generation learns that first.
  // The mark and a non-blank inspection id are both needed: an unmarked lease cannot be taken
  // over, even with an inspection.
  if (!(*existing)->recovery_required || support::is_blank(inspection_id)) {
    return std::unexpected(TaskStoreError::LeaseInspectionRequired{std::string(project_identity)});
  }

  auto generation = next_generation(db, project_identity, true);
  if (!generation) return std::unexpected(generation.error());
  auto new_param = revision_param(*generation);
  if (!new_param) return std::unexpected(new_param.error());
  // The expectation equals a stored generation by now, so it lies within the range SQLite's signed
  // integers can hold.
  auto expected_param = revision_param(expected_generation);
  if (!expected_param) return std::unexpected(expected_param.error());
  // The update clears the mark and its time together and keeps the inspection id on the lease as
  // the ground for the takeover. The old generation in the WHERE clause ties the write to the row
  // that was checked.
  auto update = prepare_bound(
      db,
      "UPDATE project_mutation_leases SET generation = ?1, owner_instance_id = ?2, task_id = ?3, "
      "acquired_at = ?4, heartbeat_at = ?4, recovery_required = 0, recovery_marked_at = NULL, "
      "inspection_id = ?5 WHERE project_identity = ?6 AND generation = ?7",
      *new_param, new_owner_instance_id, new_task_id, acquired_at, inspection_id, project_identity,
      *expected_param);
  if (!update) return std::unexpected(update.error());
  if (auto r = run_statement(*update); !r) return std::unexpected(r.error());

  auto lease = read_lease_row(db, project_identity);
  if (!lease) return std::unexpected(lease.error());
  if (!*lease) invariant_broken("lease remains present after takeover");
  if (auto r = tx->commit(); !r) return std::unexpected(db_error(r.error()));
  return std::move(**lease);
}

// Deletes the lease only if owner and generation both match. The generation counter stays behind
// for the next acquisition.
TaskStoreResult<void> release_project_lease(SqliteTaskStore& store, std::string_view project_identity,
                                            std::string_view owner_instance_id,
                                            std::uint64_t generation) {
  auto conn = store.lock();
  sql::Database& db = conn.db();
  // The check and the delete are one transaction, so a mark made through
  // another connection between them cannot be lost.
  auto tx = sql::Transaction::begin(db);
  if (!tx) return std::unexpected(db_error(tx.error()));

  auto existing = read_lease_row(db, project_identity);
  if (!existing) return std::unexpected(existing.error());
  // Checked before owner and generation, so a marked lease gives LeaseInspectionRequired even to a
  // caller whose other values are wrong.
  if (*existing && (*existing)->recovery_required) {
    return std::unexpected(TaskStoreError::LeaseInspectionRequired{std::string(project_identity)});
  }
  auto generation_param = revision_param(generation);
  if (!generation_param) return std::unexpected(generation_param.error());
  auto del = prepare_bound(db,
                           "DELETE FROM project_mutation_leases WHERE project_identity = ?1 "
                           "AND owner_instance_id = ?2 AND generation = ?3",
                           project_identity, owner_instance_id, *generation_param);
  if (!del) return std::unexpected(del.error());
  if (auto r = run_statement(*del); !r) return std::unexpected(r.error());
  // No deleted row means that there is no lease, that another instance owns it or that its
  // generation differs. All three are reported as the same mismatch, so releasing twice fails the
  // second time.
  if (db.changes() != 1) {
    return std::unexpected(
        TaskStoreError::LeaseFenceMismatch{std::string(project_identity), generation});
  }
  if (auto r = tx->commit(); !r) return std::unexpected(db_error(r.error()));
  return {};
}

TaskStoreResult<std::optional<ProjectMutationLease>> get_project_lease(
    SqliteTaskStore& store, std::string_view project_identity) {
  auto conn = store.lock();
  return read_lease_row(conn.db(), project_identity);
}

// Works in two passes under one lock: it collects the identities in sorted order, then loads each
// lease through read_lease_row. One corrupt row fails the whole listing instead of being left out.
TaskStoreResult<std::vector<ProjectMutationLease>> list_leased_projects(SqliteTaskStore& store) {
  auto conn = store.lock();
  sql::Database& db = conn.db();
  auto st = db.prepare("SELECT project_identity FROM project_mutation_leases ORDER BY project_identity");
  if (!st) return std::unexpected(db_error(st.error()));
  std::vector<std::string> identities;
  auto listed =
      sql::visit_rows<std::string>(*st, db_error, [&](std::string identity) -> TaskStoreResult<void> {
        if (!parse_sha256_identity(identity)) {
          return std::unexpected(TaskStoreError::CorruptValue{"project identity", "invalid digest"});
        }
        identities.push_back(std::move(identity));
        return {};
      });
  if (!listed) return std::unexpected(listed.error());
  std::vector<ProjectMutationLease> leases;
  for (const std::string& identity : identities) {
    // Looked up by the identity as stored: a row kept with upper-case digits
    // is still listed (in its lower-case form) rather than silently skipped.
    auto lease = read_lease_row(db, identity);
    if (!lease) return std::unexpected(lease.error());
    // The passes do not share a transaction, so a lease that another connection deletes in between
    // is simply omitted.
    if (*lease) leases.push_back(std::move(**lease));
  }
  return leases;
}

// Only unmarked leases are touched, so the first recovery_marked_at is kept and a repeated call
// returns 0. The count covers newly marked leases, not all marked ones.
TaskStoreResult<std::uint64_t> mark_own_leases_for_recovery(SqliteTaskStore& store,
                                                            std::string_view own_instance_id,
                                                            std::string_view marked_at) {
  return mark_leases(store,
                     "UPDATE project_mutation_leases SET recovery_required = 1, recovery_marked_at = ?2 "
                     "WHERE owner_instance_id = ?1 AND recovery_required = 0",
                     own_instance_id, marked_at);
}

// The counterpart for leases of other instances. If A holds two unmarked leases and B one, a call
// with A as own instance marks one here and two in the function above.
TaskStoreResult<std::uint64_t> mark_foreign_leases_for_recovery(SqliteTaskStore& store,
                                                                std::string_view own_instance_id,
                                                                std::string_view marked_at) {
  return mark_leases(store,
                     "UPDATE project_mutation_leases SET recovery_required = 1, recovery_marked_at = ?2 "
                     "WHERE owner_instance_id <> ?1 AND recovery_required = 0",
                     own_instance_id, marked_at);
}

}  // namespace qor::orchestrator
