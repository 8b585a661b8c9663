/*
 * Copies one side's tasks, and the rows hanging on them, from an attached older journal into the
 * store's own database. The entry point first rules out the cases with nothing to do, then
 * attaches the file as `legacy`, lets check_and_copy do the work in one transaction, and detaches
 * again whatever the outcome. The marker row is written in that same transaction, so data and
 * marker appear together or not at all.
 */
#include "orchestrator/task_store/legacy_import.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <system_error>

#include "orchestrator/roots.h"
#include "orchestrator/task_store/store_values.h"
#include "support/fs/beneath_root.h"
#include "support/fs/sqlite_vfs.h"

namespace qor::orchestrator {

namespace sql = support::sqlite;

namespace {

// Ownership goes by task, not by command: one matching command gives the host side the whole task,
// with its other commands and events. SQLite's LIKE ignores ASCII case by default, while the
// comparison with 'task.startDemo' is exact.
constexpr std::string_view kHostSelection =
    "SELECT DISTINCT task_id FROM legacy.command_idempotency "
    "WHERE command_kind LIKE 'environment.%' OR command_kind = 'task.startDemo'";

TaskStoreResult<void> exec(sql::Database& db, std::string_view statement) {
  if (auto r = db.exec(statement); !r) return std::unexpected(db_error(r.error()));
  return {};
}

// Steps 6 to 11 of the import, with `legacy` attached.
TaskStoreResult<void> check_and_copy(sql::Database& db, LegacyImportSide side) {
  {
    // The enclosing block ends this statement early. A read still open on `legacy` would make the
    // later DETACH fail.
    auto st = db.prepare("SELECT value FROM legacy.qor_metadata WHERE key = 'format_version'");
    if (!st) return std::unexpected(db_error(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(db_error(row.error()));
    if (!*row) return std::unexpected(db_error(sql::SqliteError{SQLITE_ERROR, "query returned no row"}));
    auto value = st->get_text(0);
    if (!value) return std::unexpected(db_error(value.error()));
    if (*value != kTaskJournalFormatVersion) {
      return std::unexpected(TaskStoreError::UnsupportedFormat{std::move(*value)});
    }
  }
  auto version = db.query_int64("PRAGMA legacy.user_version");
  if (!version) return std::unexpected(db_error(version.error()));
  if (*version != kTaskJournalUserVersion) {
    return std::unexpected(TaskStoreError::UnsupportedFormat{fmt::format("legacy-migration-{}", *version)});
  }

  auto tx = sql::Transaction::begin(db);
  if (!tx) return std::unexpected(db_error(tx.error()));
  if (auto r = exec(db, "CREATE TEMP TABLE split_owned_tasks(task_id TEXT PRIMARY KEY);"); !r) return r;
  // The wyk side is defined as the complement of the host selection, so a task without any
  // idempotency row falls to wyk.
  const std::string selection =
      side == LegacyImportSide::host
          ? std::string(kHostSelection)
          : fmt::format("SELECT task_id FROM legacy.tasks WHERE task_id NOT IN ({})", kHostSelection);
  if (auto r = exec(db, "INSERT INTO split_owned_tasks " + selection); !r) return r;

  struct Copy {
    std::string_view table;
    bool host;
  };
  // Tasks come first because rows in the later tables refer to them. SELECT * pairs columns by
  // position, so both journals need the same table layout; the format checks above turn away other
  // versions before this point.
  constexpr std::array<Copy, 5> copies{{{"tasks", true},
                                        {"task_events", true},
                                        {"command_idempotency", true},
                                        {"production_domain_records", false},
                                        {"project_mutation_leases", false}}};
  for (const Copy& copy : copies) {
    if (side == LegacyImportSide::host && !copy.host) continue;
    // Generation counters are copied unfiltered, also for projects without a current lease. A
    // counter imported at 4 makes the project's next lease 5, so old numbers are not handed out
    // again.
    if (copy.table == "project_mutation_leases") {
      if (auto r = exec(db,
                        "INSERT INTO main.project_lease_generations "
                        "SELECT * FROM legacy.project_lease_generations");
          !r) {
        return r;
      }
    }
    // Table names come from the fixed list above, never from outside.
    if (auto r = exec(db, fmt::format("INSERT INTO main.{0} SELECT * FROM legacy.{0} "
                                      "WHERE task_id IN (SELECT task_id FROM split_owned_tasks)",
                                      copy.table));
        !r) {
      return r;
    }
  }

  auto marker = prepare_bound(db,
                              "INSERT INTO qor_metadata(key, value) VALUES ('module_split_import_v1', ?1)",
                              legacy_import_side_word(side));
  if (!marker) return std::unexpected(marker.error());
  if (auto r = run_statement(*marker); !r) return r;
  // A temporary table outlives the commit and would stay on the store's connection, so it is
  // dropped here.
  if (auto r = exec(db, "DROP TABLE split_owned_tasks;"); !r) return r;
  if (auto r = tx->commit(); !r) return std::unexpected(db_error(r.error()));
  return {};
}

// Whether the legacy journal is a regular file in its folder (a link there
// is not followed).
bool is_regular_legacy_file(const support::BeneathDir& folder, const std::filesystem::path& legacy_path) {
  auto st = folder.status(legacy_path.filename().string());
  return st && st->has_value() && S_ISREG((*st)->st_mode);
}

}  // namespace

std::string_view legacy_import_side_word(LegacyImportSide side) {
  return side == LegacyImportSide::host ? "host" : "wyk";
}

TaskStoreResult<void> task_store_import_legacy_split(SqliteTaskStore& store,
                                                     const support::RootName& legacy,
                                                     LegacyImportSide side) {
  const std::filesystem::path& legacy_path = legacy.path();
  // The legacy journal's folder is named by the configuration; SQLite opens
  // the journal and its companions below it, read-only, through the door.
  auto legacy_folder = support::BeneathDir::open_root(folder_of_named_file(legacy));
  // This and the other early successes write no marker, so a usable journal found by a later call
  // is still imported.
  if (!legacy_folder) return {};
  if (!is_regular_legacy_file(*legacy_folder, legacy_path)) return {};
  if (legacy_path == store.path()) return {};

  auto conn = store.lock();
  sql::Database& db = conn.db();
  auto imported =
      db.query_int64("SELECT EXISTS(SELECT 1 FROM qor_metadata WHERE key = 'module_split_import_v1')");
  if (!imported) return std::unexpected(db_error(imported.error()));
  // Any marker stops the import, whichever side's word it holds.
  if (*imported != 0) return {};

  auto legacy_name = support::sqlite_vfs::name_database(*legacy_folder, legacy_path.filename().string());
  if (!legacy_name) return {};
  if (auto r = db.attach(*legacy_name, "legacy"); !r) return std::unexpected(db_error(r.error()));

  auto copied = check_and_copy(db, side);
  // SQLite refuses to detach inside a transaction, so one left open by a failed copy has to end
  // first. The rollback also removes the temporary table.
  if (db.in_transaction()) (void)db.exec("ROLLBACK");
  auto detached = db.exec("DETACH DATABASE legacy");
  // A copy error takes precedence over a detach error, as it names the cause.
  if (!copied) return copied;
  if (!detached) return std::unexpected(db_error(detached.error()));
  return {};
}

}  // namespace qor::orchestrator
