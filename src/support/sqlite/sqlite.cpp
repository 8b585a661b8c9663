/*
 * Wraps a SQLite connection, its prepared statements and its transactions, and returns failures as
 * values that carry SQLite's code and message. A Database keeps prepared statements keyed by their
 * SQL text and lends each to one Statement at a time; exec and prepare both try that cache first
 * and fall back to a fresh statement. A new connection is restricted before anyone can run SQL on
 * it, and Database::attach lifts the restriction for its own statement only. Closing a Database
 * destroys the cache, so Statements borrowed from it must be gone by then.
 */
#include "support/sqlite/sqlite.h"

#include "support/fs/sqlite_vfs.h"
#include "support/utf8.h"

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace qor::support::sqlite {

namespace detail {

// One kept statement. `lent` is set while a Statement holds it; only the
// holder steps, binds or resets it meanwhile.
struct StatementSlot {
  sqlite3_stmt* stmt = nullptr;  // prepared persistent; finalized with the cache
  // Lets exec refuse the slot when more statements follow in the text, since stepping this one
  // would leave the rest unrun.
  bool single = false;           // the key text holds this one statement and nothing more
  // Atomic because a Statement gives its slot back without taking the cache's mutex.
  std::atomic<bool> lent{false};
};

// Together with std::equal_to<> this lets the map be searched by string_view, without building a
// std::string for each lookup. Strings and views hash through the same function, so equal text
// finds the same slot.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct StatementCache {
  // Enough for every statement text the stores use; texts past it (built
  // with values in them, say) are prepared afresh each time.
  static constexpr std::size_t kCapacity = 512;

  std::mutex mutex;  // guards the map; a lent slot is touched only by its holder
  // Node-based, so a slot's address is stable while the cache lives.
  std::unordered_map<std::string, StatementSlot, TextHash, std::equal_to<>> slots;

  // Finalizes lent statements as well, so no Statement may still hold a slot at this point.
  ~StatementCache() {
    for (auto& [text, slot] : slots) sqlite3_finalize(slot.stmt);
  }
};

}  // namespace detail

namespace {

// Whether only whitespace follows the first statement. SQLite's tail starts after the semicolon:
// "SELECT 1; " leaves " " and passes, "BEGIN; COMMIT" leaves " COMMIT" and does not. A trailing
// comment also counts as more text, and a null tail counts as blank.
bool blank_tail(const char* tail, const char* end) {
  for (; tail != nullptr && tail < end; ++tail) {
    if (*tail != ' ' && *tail != '\t' && *tail != '\n' && *tail != '\r' && *tail != '\f' && *tail != '\v') return false;
  }
  return true;
}

}  // namespace

std::string_view storage_class_name(StorageClass c) {
  switch (c) {
    case StorageClass::integer: return "INTEGER";
    case StorageClass::real: return "REAL";
    case StorageClass::text: return "TEXT";
    case StorageClass::blob: return "BLOB";
    case StorageClass::null: return "NULL";
  }
  // Reached only by a value that is none of the enumerators.
  return "NULL";
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      slot_(std::exchange(other.slot_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far must go back before its pointers are overwritten; otherwise its
    // slot would stay lent for good, or an uncached statement would leak.
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

// A cached statement is cleaned and handed back, an uncached one is finalized. Null pointers, as a
// move leaves them, make this do nothing.
void Statement::release() noexcept {
  if (slot_ != nullptr) {
    // Reset first: a statement left mid-walk would hold its read open.
    sqlite3_reset(stmt_);
    // A reset keeps the bound values, so without this the next borrower would start with them.
    sqlite3_clear_bindings(stmt_);
    // Must come last: from here on another thread may take the statement. The release order pairs
    // with the acquire in lend_cached, so the next holder sees it already reset.
    slot_->lent.store(false, std::memory_order_release);
  } else if (stmt_ != nullptr) {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  slot_ = nullptr;
}

namespace {

// A file the VFS refused after the connection opened (its "-wal" or "-shm",
// opened at the first statement) fails that statement with SQLITE_CANTOPEN;
// the message then says which file and why, as an open's does.
SqliteError with_refusal(int code, std::string message) {
  // The VFS says why it refused a file, or a write to a database moved
  // under its connection.
  if ((code & 0xff) == SQLITE_CANTOPEN || code == SQLITE_READONLY_DBMOVED) {
    // An extended code keeps its primary code in the low byte: SQLITE_CANTOPEN_ISDIR is 526, and
    // 526 & 0xff is 14, SQLITE_CANTOPEN. The moved-database code is compared whole, because other
    // read-only failures share its low byte.
    if (const std::string why = sqlite_vfs::last_refusal(); !why.empty()) {
      message += ": " + why;
      return SqliteError{code, std::move(message), sqlite_vfs::last_refused_file(), sqlite_vfs::last_refused_kept()};
    }
  }
  return SqliteError{code, std::move(message)};
}

}  // namespace

// The connection's message describes its most recent failure, so this has to run before another
// SQLite call on it. Without a connection, the general text for `rc` is used.
SqliteError Statement::error(int rc) const {
  return with_refusal(rc, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
}

Result<void> Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

// Parameters count from 1. SQLite refuses a bind on a statement that has been stepped and not
// reset, so call reset() before binding again.
Result<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}
Result<void> Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}
// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so `text` need not outlive it.
Result<void> Statement::bind(int index, std::string_view text) {
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(),
                                        SQLITE_TRANSIENT, SQLITE_UTF8));
}
Result<void> Statement::bind(int index, std::nullopt_t) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}
Result<void> Statement::bind_blob(int index, std::string_view bytes) {
  return check_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

// True means a row is ready to read, false that the statement has finished.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error(sqlite3_extended_errcode(db_)));
}

// Steps to the end and drops any rows, so a statement that returns rows also runs in full.
Result<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

// Makes the statement ready to bind and run again while this object keeps it. The result of
// sqlite3_reset only repeats a failure that step() has already reported, so it is not read.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// Ask for the class before reading the value: SQLite's reads may convert the column, and its type
// is undefined after that. The get_ functions keep to this order.
StorageClass Statement::column_class(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return StorageClass::integer;
    case SQLITE_FLOAT: return StorageClass::real;
    case SQLITE_TEXT: return StorageClass::text;
    case SQLITE_BLOB: return StorageClass::blob;
    default: return StorageClass::null;
  }
}

// Fills in the text only for TEXT cells; for the other classes the caller gets just the class. The
// view points into SQLite's memory and lasts only until the statement is stepped, reset or
// finalized.
Statement::Cell Statement::column_cell(int col) const {
  sqlite3_value* v = sqlite3_column_value(stmt_, col);
  Cell c;
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: c.cls = StorageClass::integer; break;
    case SQLITE_FLOAT: c.cls = StorageClass::real; break;
    case SQLITE_TEXT:
      c.cls = StorageClass::text;
      c.text = std::string_view(reinterpret_cast<const char*>(sqlite3_value_text(v)),
                                static_cast<std::size_t>(sqlite3_value_bytes(v)));
      break;
    case SQLITE_BLOB: c.cls = StorageClass::blob; break;
    default: break;
  }
  return c;
}

std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }
// Converts whatever the column holds, so the integer 5 reads as "5" and NULL as an empty string.
// The byte count is taken after the text, when it is the length of the converted form, and it
// keeps embedded zero bytes.
std::string Statement::column_text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}
// SQLite returns a null pointer for a zero-length blob as well as for NULL; both give an empty
// string.
std::string Statement::column_blob(int col) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}
// The view points at memory owned by the statement. SQLite returns null when it runs out of
// memory, which gives an empty name.
std::string_view Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? std::string_view(n) : std::string_view();
}

// Produces, for example, "column 1 (size) holds TEXT, expected INTEGER". It asks for the class
// again, so it must run before a converting read.
SqliteError Statement::class_error(int col, StorageClass want) const {
  return SqliteError{SQLITE_MISMATCH,
                     fmt::format("column {} ({}) holds {}, expected {}", col, column_name(col),
                                 storage_class_name(column_class(col)), storage_class_name(want))};
}

// The checked reads never convert: the text '5' is an error here, though column_int64 would return
// 5.
Result<std::int64_t> Statement::get_int64(int col) const {
  if (column_class(col) != StorageClass::integer) return std::unexpected(class_error(col, StorageClass::integer));
  return column_int64(col);
}
// An INTEGER value is refused too, not widened to double.
Result<double> Statement::get_double(int col) const {
  if (column_class(col) != StorageClass::real) return std::unexpected(class_error(col, StorageClass::real));
  return column_double(col);
}
Result<std::string> Statement::get_text(int col) const {
  if (column_class(col) != StorageClass::text) return std::unexpected(class_error(col, StorageClass::text));
  std::string text = column_text(col);
  // SQLite stores whatever bytes it was given; everything downstream (JSON
  // replies above all) relies on texts being UTF-8.
  if (auto bad = support::check_utf8(text)) {
    // A text that is the single byte C3 is reported as invalid after 0 bytes.
    return std::unexpected(SqliteError{SQLITE_MISMATCH, fmt::format("column {} ({}) holds invalid UTF-8 after {} bytes",
                                                                   col, column_name(col), bad->valid_up_to)});
  }
  return text;
}
Result<std::string> Statement::get_blob(int col) const {
  if (column_class(col) != StorageClass::blob) return std::unexpected(class_error(col, StorageClass::blob));
  return column_blob(col);
}
// Only NULL gives an empty optional; any other class than INTEGER is still an error.
Result<std::optional<std::int64_t>> Statement::get_optional_int64(int col) const {
  if (column_is_null(col)) return std::optional<std::int64_t>();
  auto v = get_int64(col);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}
Result<std::optional<std::string>> Statement::get_optional_text(int col) const {
  if (column_is_null(col)) return std::optional<std::string>();
  auto v = get_text(col);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}

// ---- Database ----

namespace {

int open_flags(const OpenOptions& options) {
  // No memory statistics are read anywhere; keeping them costs a global
  // mutex on every allocation SQLite makes. Possible only before SQLite's
  // first initialisation (later the call is refused, harmlessly).
  static std::once_flag no_memory_statistics;
  std::call_once(no_memory_statistics, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  int flags = options.internal_mutex ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX;
  // read_only wins over create: the create flag is looked at only for a writable connection.
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  return flags;
}

// ---- SQL text opens no file ----
// A connection takes names only from the code: no URI file names (which
// could pick SQLite's own VFS, reaching any path), no extension loading,
// and the authorizer below refuses what would open a file a statement
// names. ATTACH is also over the connection's limit of none, and VACUUM
// INTO attaches its output, so it meets both.

// Set while Database::attach prepares its own statement on this thread.
thread_local bool attach_permitted = false;

int refuse_opening_files(void*, int action, const char* first, const char* second, const char*, const char*) {
  switch (action) {
    case SQLITE_ATTACH:
      return attach_permitted ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_FUNCTION:  // `second` names the function
      return second != nullptr && sqlite3_stricmp(second, "load_extension") == 0 ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_PRAGMA:
      return first != nullptr && (sqlite3_stricmp(first, "temp_store_directory") == 0 ||
                                  sqlite3_stricmp(first, "data_store_directory") == 0)
                 ? SQLITE_DENY
                 : SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

void open_no_files_by_sql(sqlite3* db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_set_authorizer(db, refuse_opening_files, nullptr);
}

}  // namespace

// The limit counts attached databases, and it is 1 during this call. The attached database stays
// when the limit drops back to 0, but a second attach on the connection then finds the one place
// taken and fails.
Result<void> Database::attach(const sqlite_vfs::DatabaseName& name, std::string_view alias) {
  // Permitted through the step as well: a statement is prepared again there
  // when the schema changed since.
  struct Permit {
    sqlite3* db;
    explicit Permit(sqlite3* d) : db(d) {
      attach_permitted = true;
      sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 1);
    }
    // Runs on each way out, after `st` is finalized, since locals are destroyed in reverse order.
    ~Permit() {
      sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
      attach_permitted = false;
    }
  } permit(db_);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, "ATTACH DATABASE ?1 AS ?2", -1, &raw, nullptr) != SQLITE_OK) {
    return std::unexpected(last_error());
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, sqlite3_finalize);
  sqlite3_bind_text64(raw, 1, name.name().data(), name.name().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  sqlite3_bind_text64(raw, 2, alias.data(), alias.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  // ATTACH yields no rows, so SQLITE_DONE is the only success.
  if (sqlite3_step(raw) != SQLITE_DONE) return std::unexpected(last_error());
  return {};
}

// Takes over `db` whether or not the open worked. SQLite usually hands back a handle even for a
// failed open, and that handle must be closed; it is null only when none could be allocated.
Result<Database> Database::open_connection(int rc, sqlite3* db, OpenOptions options) {
  if (rc != SQLITE_OK) {
    // The message belongs to the handle, so it is copied before the close below.
    SqliteError e{rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    if (const std::string why = sqlite_vfs::last_refusal(); !why.empty()) {
      e.message += ": " + why;
      e.file = sqlite_vfs::last_refused_file();
    }
    if (db) sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  // Set before the Database exists, so no caller's SQL can run ahead of the restrictions.
  open_no_files_by_sql(db);
  sqlite3_busy_timeout(db, options.busy_timeout_ms);
  return Database(db);
}

Result<Database> Database::open(const BeneathDir& folder, std::string_view name, OpenOptions options) {
  // Computed first because open_flags configures the SQLite library, which works only before the
  // library is initialised, and opening a connection initialises it.
  const int flags = open_flags(options);
  auto named = sqlite_vfs::name_database(folder, name);
  if (!named) return std::unexpected(SqliteError{SQLITE_CANTOPEN, named.error().message});
  sqlite3* db = nullptr;
  const int rc = sqlite_vfs::open_connection(*named, flags, &db);
  return open_connection(rc, db, options);
}

Result<Database> Database::open_in_memory(OpenOptions options) {
  const int flags = open_flags(options);
  sqlite3* db = nullptr;
  const int rc = sqlite_vfs::open_memory_connection(flags, &db);
  return open_connection(rc, db, options);
}

Database::Database() noexcept = default;

// Only an open connection has a cache. A default-constructed or moved-from Database has none,
// which lend_cached checks for.
Database::Database(sqlite3* db) : db_(db), cache_(std::make_unique<detail::StatementCache>()) {}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // Closes the current connection before the new pointers replace it. Statements lent by `other`
    // stay valid, since they point at the connection and at the cache's heap memory, not at the
    // Database object.
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Database::~Database() { close(); }

// The cached statements are finalized first, because a connection with live statements does not
// really close: sqlite3_close_v2 waits for the last one. An uncached Statement may therefore
// outlive this call, a cached one may not. The settling step needs the handle while it is still
// open.
void Database::close() noexcept {
  cache_.reset();
  if (db_) sqlite_vfs::settle_moved_database(db_);
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

SqliteError Database::last_error() const {
  return with_refusal(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

// Has three outcomes: a Statement from the cache, an SQL error, or an empty optional that tells
// the caller to run the text its own way. Empty is returned without a cache, when the slot is
// already lent, when the cache is full, when the text holds no statement, and when `single_only`
// is set but more text follows the first statement.
Result<std::optional<Statement>> Database::lend_cached(std::string_view sql, bool single_only) {
  if (!cache_) return std::optional<Statement>();
  // Held through the prepare below, so two threads with the same new text cannot both add it.
  std::lock_guard lock(cache_->mutex);
  if (auto it = cache_->slots.find(sql); it != cache_->slots.end()) {
    detail::StatementSlot& slot = it->second;
    if (single_only && !slot.single) return std::optional<Statement>();
    bool free = false;
    // Fails when the statement is in use, for instance when a loop over its rows runs the same SQL
    // again. The inner use then gets a statement of its own instead of resetting the outer walk.
    if (!slot.lent.compare_exchange_strong(free, true, std::memory_order_acquire)) return std::optional<Statement>();
    return std::optional<Statement>(Statement(db_, slot.stmt, &slot));
  }
  // Nothing is evicted: once 512 texts are kept, those go on being lent and new ones are prepared
  // afresh.
  if (cache_->slots.size() >= detail::StatementCache::kCapacity) return std::optional<Statement>();
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(last_error());
  // Text of only blanks or comments compiles to no statement.
  if (stmt == nullptr) return std::optional<Statement>();
  const bool single = blank_tail(tail, sql.data() + sql.size());
  // Not kept, since exec could not use it. The same text coming through prepare is kept with
  // `single` false, and exec turns it down above.
  if (single_only && !single) {
    sqlite3_finalize(stmt);
    return std::optional<Statement>();
  }
  // Built in place because the atomic flag makes a slot neither copyable nor movable.
  auto [it, inserted] = cache_->slots.try_emplace(std::string(sql));
  detail::StatementSlot& slot = it->second;
  slot.stmt = stmt;
  slot.single = single;
  // Relaxed is enough, as no other thread can reach the slot until the mutex is released.
  slot.lent.store(true, std::memory_order_relaxed);
  return std::optional<Statement>(Statement(db_, stmt, &slot));
}

// A single statement runs from the cache and goes back when `cached` is destroyed. Several
// statements in one text, such as a schema script, go through sqlite3_exec, which runs them in
// turn and stops at the first failure.
Result<void> Database::exec(std::string_view sql) {
  auto cached = lend_cached(sql, true);
  if (!cached) return std::unexpected(std::move(cached.error()));
  if (*cached) return (*cached)->run();
  // sqlite3_exec needs zero-terminated text, which a string_view does not promise.
  const std::string text(sql);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // `msg` is SQLite's own allocation, so its text is copied into the error before it is freed.
    SqliteError e = with_refusal(sqlite3_extended_errcode(db_), msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return std::unexpected(std::move(e));
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  auto cached = lend_cached(sql, false);
  if (!cached) return std::unexpected(std::move(cached.error()));
  if (*cached) return std::move(**cached);
  sqlite3_stmt* stmt = nullptr;
  // This statement has no slot, so its Statement finalizes it. Text after the first statement is
  // ignored.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error());
  return Statement(db_, stmt);
}

// Reads column 0 of the first row and no further; the statement is released on return. No row at
// all is an error, and so is a NULL, such as max(id) over an empty table.
Result<std::int64_t> Database::query_int64(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(SqliteError{SQLITE_ERROR, "query returned no row"});
  return st->get_int64(0);
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Database::changes() const { return sqlite3_changes(db_); }
// SQLite turns autocommit off between BEGIN and the end of the transaction.
bool Database::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Database& db) {
  // IMMEDIATE takes the write lock at once, so a competing writer shows up here, after the busy
  // timeout, and not at a later write. SQLite refuses BEGIN inside an open transaction, so these
  // do not nest.
  auto r = db.exec("BEGIN IMMEDIATE");
  if (!r) return std::unexpected(r.error());
  // Holds the Database's address, so the Database must neither move nor be destroyed while the
  // transaction lives.
  return Transaction(&db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

// Undoes whatever was not committed. After a commit or a move the pointer is null and nothing
// happens.
Transaction::~Transaction() { rollback(); }

Result<void> Transaction::commit() {
  if (!db_) return std::unexpected(SqliteError{SQLITE_MISUSE, "transaction already ended"});
  auto r = db_->exec("COMMIT");
  if (!r) {
    // A failed COMMIT, for example on a busy database, can leave the transaction open, so it is
    // rolled back here. `r` already holds the error and is not disturbed.
    rollback();
    return r;
  }
  db_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (!db_) return;
  // SQLite ends a transaction by itself on some errors, such as a full disk; a ROLLBACK would then
  // fail. Its own result is dropped, since the destructor has nobody to report to.
  if (db_->in_transaction()) (void)db_->exec("ROLLBACK");
  db_ = nullptr;
}

bool database_file_missing(const BeneathDir& folder, std::string_view name) {
  return sqlite_vfs::database_missing(folder, name);
}

// Copies the main database as the bytes of its file and marks the copy as a write-ahead-log
// database; the source keeps its own mode.
Result<std::string> wal_database_image(Database& source) {
  sqlite3_int64 size = 0;
  std::unique_ptr<unsigned char, void (*)(void*)> bytes(sqlite3_serialize(source.raw(), "main", &size, 0),
                                                        sqlite3_free);
  // The file header takes 100 bytes, so this check also guarantees that bytes 18 and 19, written
  // below, exist.
  if (!bytes || size < 100) return std::unexpected(SqliteError{SQLITE_NOMEM, "the database cannot be read whole"});
  std::string image(reinterpret_cast<const char*>(bytes.get()), static_cast<std::size_t>(size));
  // The file format's write and read versions: 2 marks a write-ahead-log
  // database.
  image[18] = 2;
  image[19] = 2;
  return image;
}

bool create_wal_database_file(std::string_view image, const BeneathDir& folder, std::string_view name) {
  return sqlite_vfs::create_database_file(folder, name, image);
}

}  // namespace qor::support::sqlite
