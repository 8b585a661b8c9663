#pragma once
// A thin RAII layer over the system SQLite: one connection, prepared statements
// with numbered parameters, storage-class-checked column reads, and
// BEGIN IMMEDIATE transactions that roll back unless committed.
//
// Nothing here throws: every operation that can fail returns
// std::expected<..., SqliteError>. Stores wrap SqliteError into their own
// error types.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::support::sqlite {

struct SqliteError {
  int code = SQLITE_ERROR;   // primary or extended SQLite result code
  std::string message;       // sqlite3_errmsg text, or our own description
};

template <class T>
using Result = std::expected<T, SqliteError>;

// The storage class of a column value, as sqlite3_column_type reports it.
enum class StorageClass { integer, real, text, blob, null };
std::string_view storage_class_name(StorageClass c);

class Database;

// A prepared statement. Parameters are numbered from 1, columns from 0.
// A Statement must not outlive the Database that prepared it.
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
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqliteError error(int rc) const;
  Result<void> check_bind(int rc) const;
  SqliteError class_error(int col, StorageClass want) const;

  sqlite3* db_ = nullptr;         // owning connection; outlives this statement
  sqlite3_stmt* stmt_ = nullptr;  // finalized in the destructor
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
  static Result<Database> open(const std::string& path, OpenOptions options = {});

  Database() = default;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs one or more statements without results (schema scripts, pragmas).
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // Convenience: the first column of the first row as an integer (pragmas, counts).
  Result<std::int64_t> query_int64(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  int changes() const;
  bool in_transaction() const;
  sqlite3* raw() const { return db_; }
  SqliteError last_error() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;  // null only after a move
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

}  // namespace qor::support::sqlite
