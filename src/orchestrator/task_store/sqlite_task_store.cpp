#include "orchestrator/task_store/sqlite_task_store.h"

#include <system_error>

#include "embedded/task_store_migration_1.h"
#include "embedded/task_store_migration_2.h"
#include "orchestrator/roots.h"
#include "support/text.h"

namespace qor::orchestrator {

namespace sql = support::sqlite;

TaskStoreResult<std::unique_ptr<SqliteTaskStore>> SqliteTaskStore::create(const support::BeneathDir& folder,
                                                                          std::string_view name,
                                                                          std::string_view new_journal_image) {
  sql::OpenOptions options;
  options.create = true;
  // The store's own lock serialises every use of the connection.
  options.internal_mutex = false;
  // A new journal is written as one whole file; task_store_open then finds
  // it current. Should that fail, the file is created and migrated in place
  // as for any older journal.
  if (sql::database_file_missing(folder, name)) {
    if (!new_journal_image.empty()) {
      (void)sql::create_wal_database_file(new_journal_image, folder, name);
    } else if (auto image = new_task_journal_image()) {
      (void)sql::create_wal_database_file(*image, folder, name);
    }
  }
  auto db = sql::Database::open(folder, name, options);
  if (!db) return std::unexpected(db_error(db.error()));
  return std::unique_ptr<SqliteTaskStore>(new SqliteTaskStore(folder.path() / std::string(name), std::move(*db)));
}

TaskStoreResult<std::unique_ptr<SqliteTaskStore>> SqliteTaskStore::create(const support::RootName& database,
                                                                          std::string_view new_journal_image) {
  const std::filesystem::path& path = database.path();
  auto folder = support::open_or_make_root(folder_of_named_file(database));
  if (!folder) {
    return std::unexpected(db_error(sql::SqliteError{
        SQLITE_CANTOPEN, "cannot create folder " + path.parent_path().string() + ": " +
                             std::generic_category().message(folder.error().error_number)}));
  }
  return create(*folder, path.filename().string(), new_journal_image);
}

SqliteTaskStore::SqliteTaskStore(std::filesystem::path path, sql::Database db)
    : path_(std::move(path)), connection_("SQLite connection", std::move(db)) {
  sqlite3_commit_hook(
      connection_.lock()->raw(),
      [](void* commits) {
        ++*static_cast<std::uint64_t*>(commits);
        return 0;  // let the commit go on
      },
      &commits_);
}

SqliteTaskStore::Locked::Locked(SqliteTaskStore& store) : store_(store), access_(store.connection_.lock()) {}

SqliteTaskStore::Locked::~Locked() {
  // Every way out of an operation leaves the connection outside a
  // transaction; the accessor then releases the lock (or, when an exception
  // is unwinding, stops the program as poisoned).
  if (access_->in_transaction()) (void)access_->exec("ROLLBACK");
}

namespace {

TaskStoreResult<std::string> query_text(sql::Database& db, std::string_view statement) {
  auto st = db.prepare(statement);
  if (!st) return std::unexpected(db_error(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(db_error(row.error()));
  if (!*row) return std::unexpected(db_error(sql::SqliteError{SQLITE_ERROR, "query returned no row"}));
  auto text = st->get_text(0);
  if (!text) return std::unexpected(db_error(text.error()));
  return std::move(*text);
}

// The missing migrations and the new user_version in one transaction, so a
// failure leaves neither their tables nor a raised version behind, and a new
// journal costs one commit.
TaskStoreResult<void> run_migrations(sql::Database& db, std::int64_t from_version) {
  const std::string_view scripts[] = {embedded::task_store_migration_1(), embedded::task_store_migration_2()};
  static_assert(std::size(scripts) == kTaskJournalUserVersion);
  auto tx = sql::Transaction::begin(db);
  if (!tx) return std::unexpected(db_error(tx.error()));
  for (std::int64_t n = from_version + 1; n <= kTaskJournalUserVersion; ++n) {
    if (auto r = db.exec(scripts[n - 1]); !r) return std::unexpected(db_error(r.error()));
  }
  if (auto r = db.exec("PRAGMA user_version = " + std::to_string(kTaskJournalUserVersion)); !r) {
    return std::unexpected(db_error(r.error()));
  }
  if (auto r = tx->commit(); !r) return std::unexpected(db_error(r.error()));
  return {};
}

}  // namespace

TaskStoreResult<void> task_store_open(SqliteTaskStore& store) {
  auto conn = store.lock();
  sql::Database& db = conn.db();
  if (sqlite3_busy_timeout(db.raw(), 5000) != SQLITE_OK) return std::unexpected(db_error(db.last_error()));
  if (auto r = db.exec("PRAGMA foreign_keys = ON"); !r) return std::unexpected(db_error(r.error()));

  // The version is read before the journal mode is touched: switching a
  // rollback-journal file to WAL rewrites its header, and a file of a newer
  // format must be left exactly as it was.
  auto version = db.query_int64("PRAGMA user_version");
  if (!version) return std::unexpected(db_error(version.error()));
  if (*version > kTaskJournalUserVersion) {
    return std::unexpected(TaskStoreError::UnsupportedFormat{"migration-" + std::to_string(*version)});
  }

  auto mode = query_text(db, "PRAGMA journal_mode");
  if (!mode) return std::unexpected(mode.error());
  if (!support::equals_ignore_ascii_case(*mode, "wal")) {
    auto set = query_text(db, "PRAGMA journal_mode = WAL");
    if (!set) return std::unexpected(set.error());
  }
  if (auto r = db.exec("PRAGMA synchronous = FULL"); !r) return std::unexpected(db_error(r.error()));

  if (*version < kTaskJournalUserVersion) {
    if (auto r = run_migrations(db, *version); !r) return r;
  }

  auto st = db.prepare("SELECT value FROM qor_metadata WHERE key = 'format_version'");
  if (!st) return std::unexpected(db_error(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(db_error(row.error()));
  if (!*row) return std::unexpected(TaskStoreError::UnsupportedFormat{"missing"});
  auto value = st->get_text(0);
  if (!value) return std::unexpected(db_error(value.error()));
  if (*value != kTaskJournalFormatVersion) {
    return std::unexpected(TaskStoreError::UnsupportedFormat{std::move(*value)});
  }
  return {};
}

TaskStoreResult<std::string> new_task_journal_image() {
  sql::OpenOptions options;
  options.internal_mutex = false;
  auto db = sql::Database::open_in_memory(options);
  if (!db) return std::unexpected(db_error(db.error()));
  SqliteTaskStore scratch(":memory:", std::move(*db));
  if (auto r = task_store_open(scratch); !r) return std::unexpected(r.error());
  auto image = sql::wal_database_image(scratch.lock().db());
  if (!image) return std::unexpected(db_error(image.error()));
  return std::move(*image);
}

TaskStoreResult<void> task_store_checkpoint(SqliteTaskStore& store) {
  auto conn = store.lock();
  auto st = conn.db().prepare("PRAGMA wal_checkpoint(TRUNCATE);");
  if (!st) return std::unexpected(db_error(st.error()));
  if (auto r = st->run(); !r) {
    // A journal moved under the connection is written no more, so its log
    // cannot be reset, nor written back into the moved file (the passive
    // checkpoint finds its lock busy); what it holds is kept beside the
    // journal's name as the connection closes (support/fs/moved_database.h).
    if (r.error().code != SQLITE_READONLY_DBMOVED) return std::unexpected(db_error(r.error()));
    st->reset();
    if (auto passive = conn.db().exec("PRAGMA wal_checkpoint(PASSIVE)"); !passive) {
      return std::unexpected(db_error(passive.error()));
    }
  }
  return {};
}

}  // namespace qor::orchestrator
