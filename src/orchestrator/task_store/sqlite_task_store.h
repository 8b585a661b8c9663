#pragma once
// SqliteTaskStore: the task journal, one SQLite file per provider process,
// holding tasks and their events, command receipts, project mutation leases
// and production domain records. One connection behind one lock; every
// operation (declared in the headers beside this one) holds that lock while
// its statements run, and every write is one BEGIN IMMEDIATE transaction.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orchestrator/task_store/task_store_error.h"
#include "support/fs/root_name.h"
#include "support/guarded.h"
#include "support/sqlite/sqlite.h"

namespace qor::orchestrator {

struct TaskListing;

template <class T>
using TaskStoreResult = std::expected<T, TaskStoreError>;

// The schema version (pragma user_version) this build writes and reads.
inline constexpr std::int64_t kTaskJournalUserVersion = 2;
// The qor_metadata format_version this build writes and reads.
inline constexpr std::string_view kTaskJournalFormatVersion = "0.1";

class SqliteTaskStore {
 public:
  // Opens the database `name` (one name) in `folder` read-write through the
  // door's VFS, creating it when missing (a link, a FIFO, a device or a file
  // with other names there is refused, see support/fs/sqlite_vfs.h). A missing file is written whole when it can be: from
  // `new_journal_image` (new_task_journal_image's bytes, made when the
  // program was built) or, when that is empty, from a schema built in memory
  // now. Nothing here checks or migrates the file: call task_store_open
  // next. Fails with Database.
  static TaskStoreResult<std::unique_ptr<SqliteTaskStore>> create(const support::BeneathDir& folder,
                                                                   std::string_view name,
                                                                   std::string_view new_journal_image = {});
  // create() of the database's last name in its folder, which is opened as a
  // root (made with its missing parents): the namer of the database names it.
  static TaskStoreResult<std::unique_ptr<SqliteTaskStore>> create(const support::RootName& database,
                                                                   std::string_view new_journal_image = {});

  SqliteTaskStore(const SqliteTaskStore&) = delete;
  SqliteTaskStore& operator=(const SqliteTaskStore&) = delete;

  // The database's path (its folder's joined with its name).
  const std::filesystem::path& path() const { return path_; }

  // The last whole listing (task_store_list_tasks_with_revision) and the
  // number of commits of the store's connection before it was read. The
  // journal has one writer, this connection (the provider's single-instance
  // lock keeps every other provider off the file), so the listing is current
  // while that number stays. Touched only under the store's lock.
  struct ListingCache {
    std::uint64_t commits = 0;
    std::shared_ptr<const TaskListing> listing;  // null until a listing was read
  };

  // The connection, held under the store's lock for the lifetime of this
  // object. On destruction an open transaction is rolled back (its own
  // failure ignored); if an exception unwinds through it the program stops
  // with "SQLite connection poisoned", since the connection's state is then
  // unknown.
  class Locked {
   public:
    explicit Locked(SqliteTaskStore& store);
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked();
    support::sqlite::Database& db() { return *access_; }
    ListingCache& listing_cache() { return store_.listing_cache_; }
    // The write transactions the connection has committed since it was
    // opened: each one counts as it commits (a commit that then fails too).
    std::uint64_t commits() const { return store_.commits_; }

   private:
    SqliteTaskStore& store_;
    support::Guarded<support::sqlite::Database>::Accessor access_;  // holds the lock
  };
  Locked lock() { return Locked(*this); }

 private:
  friend TaskStoreResult<std::string> new_task_journal_image();
  SqliteTaskStore(std::filesystem::path path, support::sqlite::Database db);

  const std::filesystem::path path_;  // as given to create(); never changes
  // The one connection to path_, behind the "SQLite connection" lock.
  support::Guarded<support::sqlite::Database> connection_;
  ListingCache listing_cache_;
  // Bumped by the connection's commit hook, which runs under the lock.
  std::uint64_t commits_ = 0;
};

// Prepares the connection (busy timeout 5,000 ms, foreign keys on, WAL,
// synchronous FULL), applies the missing migrations (each one transaction)
// and checks the format. A file whose user_version is above 2 fails with
// UnsupportedFormat "migration-<n>" before anything is written to it, so it
// stays byte for byte as it was. A missing format_version row fails with
// UnsupportedFormat "missing", another value with UnsupportedFormat <value>.
// A failed migration is rolled back whole and returned as Database.
TaskStoreResult<void> task_store_open(SqliteTaskStore& store);

// The file a new journal starts as: the current schema, migrated in memory
// by task_store_open, as the bytes of a database marked for write-ahead
// logging.
TaskStoreResult<std::string> new_task_journal_image();

// Folds the write-ahead log back into the file and truncates it
// ("PRAGMA wal_checkpoint(TRUNCATE)"). Fails with Database when the
// statement itself fails.
TaskStoreResult<void> task_store_checkpoint(SqliteTaskStore& store);

}  // namespace qor::orchestrator
