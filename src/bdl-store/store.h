#pragma once
// The BDL store: one SQLite connection behind one lock, opened and brought to
// the current schema by bdl_store_open, and the statement and transaction
// helpers every store operation runs on.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bdl-store/error.h"
#include "support/fs/root_name.h"
#include "support/guarded.h"
#include "support/sqlite/sqlite.h"

namespace qor::bdl {

template <class T>
using BdlResult = std::expected<T, BdlError>;

// Exclusive use of the store's connection while it lives (get() gives the
// connection). An exception unwinding through it stops the program with
// "SQLite connection poisoned".
using LockedConnection = support::Guarded<support::sqlite::Database>::Accessor;

class BdlStore {
 public:
  // Wraps a connection that was just opened; runs no statement. `path` is the
  // database file (absent for an in-memory store, which keeps SQLite's
  // journal mode). Call bdl_store_open before handing the store out.
  BdlStore(std::optional<std::string> path, support::sqlite::Database connection);
  BdlStore(BdlStore&&) noexcept = default;
  BdlStore& operator=(BdlStore&&) noexcept = default;

  const std::optional<std::string>& path() const { return path_; }

  // Blocks until the connection is free. Every operation holds the guard
  // while its statements run.
  LockedConnection lock() { return connection_->lock(); }

 private:
  std::optional<std::string> path_;
  std::unique_ptr<support::Guarded<support::sqlite::Database>> connection_;  // null only after a move
};

// Opens the database `name` (one name) in `folder` read-write through the
// door's VFS (created when missing; a link, a FIFO, a device or a file with
// other names there is refused, see support/fs/sqlite_vfs.h), then runs
// bdl_store_open. A missing file is written
// whole when it can be, so a new store costs one sync: from `new_store_image`
// (new_bdl_store_image's bytes, made when the program was built) or, when
// that is empty, from a schema built in memory now. Either way bdl_store_open
// then checks it, migrating what it lacks. Every failure (folder, path text,
// open, configuration, migration, format) comes back as its BdlError and the
// connection is closed.
BdlResult<BdlStore> open_bdl_store(const support::BeneathDir& folder, std::string_view name,
                                   std::string_view new_store_image = {});
// open_bdl_store of `name` in the folder `folder` names, opened as a root
// (made when missing): the caller names it. For tests and tools.
BdlResult<BdlStore> open_bdl_store_at(const support::RootName& folder, std::string_view name,
                                      std::string_view new_store_image = {});

// The file a new store starts as: the current schema, migrated in memory by
// bdl_store_open, as the bytes of a database marked for write-ahead logging.
BdlResult<std::string> new_bdl_store_image();

// Configures the connection (busy timeout 5000 ms, foreign keys on,
// synchronous FULL; when the store has a path, WAL, the file mapped, a page
// cache of 16 MiB and a checkpoint once the log holds 4,000 pages), migrates it to schema version 12
// and checks that its format is "0.11". A database of a newer schema
// (user_version > 12) fails with UnsupportedFormat "migration-<V>" and keeps
// its schema, data and user version. A migration runs all its scripts, the
// user version and the format check in one transaction: when a script fails
// or the resulting format is not "0.11", everything is rolled back and the
// database keeps its old content and user version.
BdlResult<void> bdl_store_open(BdlStore& store);

// "SELECT value FROM bdl_meta WHERE key = 'format_version'": the text of that
// row; no row is the SQLite layer's no-row failure (code SQLITE_NOTFOUND).
support::sqlite::Result<std::string> read_format_version(support::sqlite::Database& db);

// A value bound to a numbered parameter.
class SqlParam {
 public:
  SqlParam(std::nullopt_t) {}
  SqlParam(std::int64_t v) : v_(v) {}
  SqlParam(std::string_view v) : v_(v) {}
  SqlParam(const std::string& v) : v_(std::string_view(v)) {}
  SqlParam(const char* v) : v_(std::string_view(v)) {}
  SqlParam(const std::optional<std::string>& v) {
    if (v) v_ = std::string_view(*v);
  }
  support::sqlite::Result<void> bind_to(support::sqlite::Statement& st, int index) const;
  // As bind_to, without SQLite copying a text: for a statement stepped and
  // reset while the viewed text lives.
  int bind_in_place(sqlite3_stmt* st, int index) const;

 private:
  std::variant<std::monostate, std::int64_t, std::string_view> v_;  // views outlive the call
};

// Prepares `sql`, which must hold exactly one statement (only white space or
// comments may follow it), and binds `params` to ?1, ?2, ... in order; their
// number must equal the statement's parameter count. Failures are the store
// failure and nothing is run.
BdlResult<support::sqlite::Statement> prepare_bound(support::sqlite::Database& db, std::string_view sql,
                                                    std::initializer_list<SqlParam> params);

// As prepare_bound, then steps the statement once: it must finish without
// yielding a row. Returns the number of rows it changed.
BdlResult<int> execute(support::sqlite::Database& db, std::string_view sql,
                       std::initializer_list<SqlParam> params = {});

// For a statement run once per row of a batch: prepared and checked once as
// prepare_bound checks it (one statement taking `parameter_count`
// parameters), then run by execute_prepared for each row. Failures are the
// store failure.
BdlResult<support::sqlite::Statement> prepare_checked(support::sqlite::Database& db, std::string_view sql,
                                                      int parameter_count);

// Binds `params` (their number that of the statement's parameters) to `st`,
// one of prepare_checked's, and steps it once as execute does, returning
// what execute returns. The statement is reset and its values cleared before
// this returns, whatever the outcome, so it is ready for the next run and
// keeps no view of `params`.
BdlResult<int> execute_prepared(support::sqlite::Database& db, support::sqlite::Statement& st,
                                std::initializer_list<SqlParam> params);

// A write transaction with the store's finish rule: whenever it ends without
// a successful commit, and the connection is still inside a transaction,
// "ROLLBACK" runs and its own failure is ignored. The connection must outlive it.
// Begun while the connection is already inside a transaction (a caller
// batching several writes), it is a savepoint instead: commit releases it,
// and ending without a commit rolls back to it, undoing only its own writes.
class WriteTransaction {
 public:
  enum class Mode { immediate, deferred };
  static BdlResult<WriteTransaction> begin(support::sqlite::Database& db, Mode mode = Mode::immediate);
  WriteTransaction(WriteTransaction&& other) noexcept;
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  ~WriteTransaction();

  // Runs "COMMIT"; a failed commit is rolled back and reported as the store failure.
  BdlResult<void> commit();

 private:
  WriteTransaction(support::sqlite::Database* db, bool nested) : db_(db), nested_(nested) {}
  void finish();
  support::sqlite::Database* db_;  // null once committed or finished
  bool nested_ = false;            // a savepoint inside the caller's transaction
};

}  // namespace qor::bdl
