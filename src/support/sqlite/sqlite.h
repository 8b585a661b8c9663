#pragma once
// A thin RAII layer over the system SQLite: one connection, prepared statements
// with numbered parameters, storage-class-checked column reads, and
// BEGIN IMMEDIATE transactions that roll back unless committed.
//
// Each connection keeps the statements it prepared, keyed by their text, so a
// statement run again is not parsed and planned again: prepare() lends the
// kept statement when it is free and prepares a fresh one of its own when it
// is already out (a statement run while another use of the same text is
// still stepping).
//
// Nothing here throws: every operation that can fail returns
// std::expected<..., SqliteError>. Stores wrap SqliteError into their own
// error types.

#include <sqlite3.h>

#include "support/fs/beneath_root.h"
#include "support/fs/sqlite_vfs.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::support::sqlite {

struct SqliteError {
  int code = SQLITE_ERROR;   // primary or extended SQLite result code
  std::string message;       // sqlite3_errmsg text, or our own description
  std::string file;          // the file the VFS refused, or the database it found moved; "" otherwise
  std::string kept;          // for a database found moved: where what its connection wrote is kept; "" otherwise
};

template <class T>
using Result = std::expected<T, SqliteError>;

// The storage class of a column value, as sqlite3_column_type reports it.
enum class StorageClass { integer, real, text, blob, null };
std::string_view storage_class_name(StorageClass c);

class Database;

namespace detail {
struct StatementSlot;
struct StatementCache;
}  // namespace detail

// A prepared statement. Parameters are numbered from 1, columns from 0.
// A Statement must not outlive the Database that prepared it. One lent from
// the connection's cache goes back to it, reset and with its bindings
// cleared, when this object is destroyed or assigned over.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::string_view text);  // copied by SQLite
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, std::nullopt_t);
  Result<void> bind_blob(int index, std::string_view bytes);
  template <class T>
  Result<void> bind(int index, const std::optional<T>& v) {
    if (!v) return bind(index, std::nullopt);
    return bind(index, *v);
  }

  // Runs one step: true when a row is available, false when the statement is done.
  Result<bool> step();
  // Steps until done, ignoring rows.
  Result<void> run();
  // Resets the statement and clears its bindings so it can be run again.
  void reset();

  int column_count() const;
  StorageClass column_class(int col) const;
  bool column_is_null(int col) const { return column_class(col) == StorageClass::null; }
  // Raw reads, no checks (the caller has checked the class).
  std::int64_t column_int64(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;
  std::string column_blob(int col) const;
  std::string_view column_name(int col) const;
  // A column's class and, for a text, its bytes as they stand in the row
  // (good until the next step or reset), from one look at its value; no
  // checks. SQLite lets a column's value be read this way only while one
  // thread at a time uses the connection, as every connection here is used.
  struct Cell {
    StorageClass cls = StorageClass::null;
    std::string_view text;
    bool null() const { return cls == StorageClass::null; }
  };
  Cell column_cell(int col) const;

  // Checked reads: the column must hold exactly the storage class asked for
  // (NULL is accepted only by the optional forms). A mismatch is an error
  // naming the column and both classes; no conversion ever happens. Texts
  // must also be valid UTF-8, else the error names the column and where the
  // text goes wrong.
  Result<std::int64_t> get_int64(int col) const;
  Result<double> get_double(int col) const;
  Result<std::string> get_text(int col) const;
  Result<std::string> get_blob(int col) const;
  Result<std::optional<std::int64_t>> get_optional_int64(int col) const;
  Result<std::optional<std::string>> get_optional_text(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt, detail::StatementSlot* slot = nullptr)
      : db_(db), stmt_(stmt), slot_(slot) {}
  SqliteError error(int rc) const;
  Result<void> check_bind(int rc) const;
  SqliteError class_error(int col, StorageClass want) const;
  // Hands a lent statement back to its cache, or finalizes one of its own.
  void release() noexcept;

  sqlite3* db_ = nullptr;         // owning connection; outlives this statement
  sqlite3_stmt* stmt_ = nullptr;  // finalized on release unless lent from slot_
  detail::StatementSlot* slot_ = nullptr;  // the cache entry stmt_ is lent from; null when stmt_ is our own
};

struct OpenOptions {
  bool create = true;       // SQLITE_OPEN_CREATE
  bool read_only = false;   // SQLITE_OPEN_READONLY
  int busy_timeout_ms = 5000;
  // SQLITE_OPEN_FULLMUTEX when true; SQLITE_OPEN_NOMUTEX when the caller
  // serialises every use of the connection itself.
  bool internal_mutex = true;
};

// One SQLite connection, closed in the destructor.
class Database {
 public:
  // The database `name` (one name) in `folder`, through the door's VFS
  // (support/fs/sqlite_vfs.h): no link followed, a FIFO or device never
  // opened, a file with other names never written. A refused file is
  // SQLITE_CANTOPEN with the reason in the message.
  static Result<Database> open(const BeneathDir& folder, std::string_view name, OpenOptions options = {});
  // A database in memory.
  static Result<Database> open_in_memory(OpenOptions options = {});
  // SQL text opens no file: a connection takes no URI file names, loads no
  // extension, and refuses ATTACH, VACUUM INTO and the pragmas that name a
  // folder (SQLITE_AUTH, "not authorized"; ATTACH beyond the databases that
  // attach() permits is also over the connection's limit of none).

  // Attaches the database `name` (named below an opened folder, see
  // support/fs/sqlite_vfs.h) as schema `alias`: the one way a second
  // database joins a connection. One at a time; DETACH it when done.
  Result<void> attach(const sqlite_vfs::DatabaseName& name, std::string_view alias);

  Database() noexcept;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs one or more statements, passing over any rows (schema scripts,
  // pragmas, transaction control). A text of one statement is run through
  // the statement cache.
  Result<void> exec(std::string_view sql);
  // The first statement of `sql` (the rest of the text is not looked at),
  // ready to bind and step. Repeated texts come from the connection's cache;
  // a text whose cached statement is still out, or any text once the cache
  // is full, gets a statement of its own, finalized when it is destroyed.
  // Text with no statement (blank or comments only) gives a Statement whose
  // raw() is null.
  Result<Statement> prepare(std::string_view sql);
  // Convenience: the first column of the first row as an integer (pragmas, counts).
  Result<std::int64_t> query_int64(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  int changes() const;
  bool in_transaction() const;
  sqlite3* raw() const { return db_; }
  SqliteError last_error() const;

 private:
  explicit Database(sqlite3* db);
  // The connection sqlite3_open_v2 gave (`rc`, `db`), set up, or its error.
  static Result<Database> open_connection(int rc, sqlite3* db, OpenOptions options);
  // Finalizes the cached statements, then closes the connection.
  void close() noexcept;
  // A statement of `sql` lent from the cache, or nothing when the cache
  // cannot lend one (text still out, cache full, or no statement in it).
  Result<std::optional<Statement>> lend_cached(std::string_view sql, bool single_only);

  sqlite3* db_ = nullptr;  // null only after a move
  // The statements prepared on db_, by text; finalized before db_ closes.
  // Held by pointer so lent statements stay valid when the Database moves.
  std::unique_ptr<detail::StatementCache> cache_;
};

// BEGIN IMMEDIATE on construction via begin(); rolls back in the destructor
// unless commit() succeeded. The database must outlive the transaction.
class Transaction {
 public:
  static Result<Transaction> begin(Database& db);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();
  // Rolls back now; later calls and the destructor do nothing.
  void rollback();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;  // null once committed or rolled back
};

// True when nothing at all stands at `name` in `folder`, not even a link.
bool database_file_missing(const BeneathDir& folder, std::string_view name);

// The bytes of `source`'s main database (a fresh schema built in memory,
// say) as a file marked for write-ahead logging, as PRAGMA journal_mode =
// WAL would leave it. Fails when the database cannot be read whole.
Result<std::string> wal_database_image(Database& source);

// Creates the database file `name` in `folder` holding `image`
// (wal_database_image's bytes), so that a new store costs one write and one
// sync instead of a journal-mode switch and a first commit. Only when no file
// has that name: the image goes to an unnamed file in the folder, is synced,
// and is then linked in under the name, which fails when the name was taken
// meanwhile. A crash leaves no file or the whole one, never a part. The
// folder entry becomes durable with the folder's next sync, which SQLite
// makes when the first commit creates the write-ahead log beside it; until
// then nothing was written that a crash could lose. Returns false when
// nothing was created (the name is taken, the folder cannot hold unnamed
// files, or a write failed): the caller then opens the name as usual.
bool create_wal_database_file(std::string_view image, const BeneathDir& folder, std::string_view name);

}  // namespace qor::support::sqlite
