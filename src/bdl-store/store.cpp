#include "bdl-store/store.h"

#include <fmt/format.h>

#include <filesystem>
#include <utility>

#include "bdl-store/migrations.h"
#include "support/text.h"
#include "support/utf8.h"

namespace qor::bdl {

namespace sq = support::sqlite;

BdlStore::BdlStore(std::optional<std::string> path, sq::Database connection)
    : path_(std::move(path)),
      connection_(std::make_unique<support::Guarded<sq::Database>>("SQLite connection", std::move(connection))) {}

sq::Result<void> SqlParam::bind_to(sq::Statement& st, int index) const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return st.bind(index, *i);
  if (const auto* s = std::get_if<std::string_view>(&v_)) return st.bind(index, *s);
  return st.bind(index, std::nullopt);
}

int SqlParam::bind_in_place(sqlite3_stmt* st, int index) const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return sqlite3_bind_int64(st, index, *i);
  if (const auto* s = std::get_if<std::string_view>(&v_)) {
    return sqlite3_bind_text64(st, index, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  return sqlite3_bind_null(st, index);
}

namespace {

BdlResult<int> check_parameter_count(const sq::Statement& st, int given) {
  const int wanted = sqlite3_bind_parameter_count(st.raw());
  if (wanted != given) {
    return std::unexpected(
        database_error({SQLITE_RANGE, fmt::format("statement takes {} parameters, {} given", wanted, given)}));
  }
  return wanted;
}

}  // namespace

BdlResult<sq::Statement> prepare_checked(sq::Database& db, std::string_view sql, int parameter_count) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(database_error(st.error()));
  if (st->raw() == nullptr) {
    return std::unexpected(database_error({SQLITE_MISUSE, "statement text holds no statement"}));
  }
  // sqlite3_sql gives the text of the first statement only; whatever follows
  // it must prepare to nothing (white space and comments).
  const std::string_view first = sqlite3_sql(st->raw());
  if (first.size() < sql.size()) {
    auto rest = db.prepare(sql.substr(first.size()));
    if (!rest) return std::unexpected(database_error(rest.error()));
    if (rest->raw() != nullptr) {
      return std::unexpected(database_error({SQLITE_MISUSE, "statement text holds more than one statement"}));
    }
  }
  if (auto counted = check_parameter_count(*st, parameter_count); !counted) return std::unexpected(counted.error());
  return std::move(*st);
}

BdlResult<sq::Statement> prepare_bound(sq::Database& db, std::string_view sql,
                                       std::initializer_list<SqlParam> params) {
  auto st = prepare_checked(db, sql, static_cast<int>(params.size()));
  if (!st) return st;
  int index = 1;
  for (const auto& p : params) {
    if (auto r = p.bind_to(*st, index++); !r) return std::unexpected(database_error(r.error()));
  }
  return st;
}

BdlResult<int> execute_prepared(sq::Database& db, sq::Statement& st, std::initializer_list<SqlParam> params) {
  // The texts are bound where they stand: they outlive the step, and the
  // reset below drops every binding before the caller's values can go.
  struct Reset {
    sqlite3_stmt* st;
    ~Reset() {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
  } reset{st.raw()};
  if (auto counted = check_parameter_count(st, static_cast<int>(params.size())); !counted) return counted;
  int index = 1;
  for (const auto& p : params) {
    if (p.bind_in_place(st.raw(), index++) != SQLITE_OK) return std::unexpected(database_error(db.last_error()));
  }
  auto row = st.step();
  if (!row) return std::unexpected(database_error(row.error()));
  if (*row) return std::unexpected(database_error({SQLITE_MISUSE, "statement yielded a row"}));
  return db.changes();
}

BdlResult<int> execute(sq::Database& db, std::string_view sql, std::initializer_list<SqlParam> params) {
  auto st = prepare_checked(db, sql, static_cast<int>(params.size()));
  if (!st) return std::unexpected(st.error());
  return execute_prepared(db, *st, params);
}

namespace {
constexpr const char* kNestedSavepoint = "bdl_nested_write";
}

BdlResult<WriteTransaction> WriteTransaction::begin(sq::Database& db, Mode mode) {
  const bool nested = db.in_transaction();
  WriteTransaction t(&db, nested);
  auto r = nested ? db.exec(std::string("SAVEPOINT ") + kNestedSavepoint)
                  : db.exec(mode == Mode::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!r) {
    t.db_ = nullptr;
    return std::unexpected(database_error(r.error()));
  }
  return t;
}

WriteTransaction::WriteTransaction(WriteTransaction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), nested_(other.nested_) {}

WriteTransaction::~WriteTransaction() { finish(); }

void WriteTransaction::finish() {
  if (db_ && db_->in_transaction()) {
    if (nested_) {
      (void)db_->exec(std::string("ROLLBACK TO ") + kNestedSavepoint);
      (void)db_->exec(std::string("RELEASE ") + kNestedSavepoint);
    } else {
      (void)db_->exec("ROLLBACK");
    }
  }
  db_ = nullptr;
}

BdlResult<void> WriteTransaction::commit() {
  if (!db_) return std::unexpected(database_error({SQLITE_MISUSE, "transaction already ended"}));
  auto r = db_->exec(nested_ ? std::string("RELEASE ") + kNestedSavepoint : std::string("COMMIT"));
  if (!r) {
    finish();
    return std::unexpected(database_error(r.error()));
  }
  db_ = nullptr;
  return {};
}

sq::Result<std::string> read_format_version(sq::Database& db) {
  auto st = db.prepare("SELECT value FROM bdl_meta WHERE key = 'format_version'");
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(sq::SqliteError{SQLITE_NOTFOUND, "query returned no rows"});
  return st->get_text(0);
}

namespace {

// The format check: "0.11" passes, any other text or a missing row is
// UnsupportedFormat, any other failure the store failure.
BdlResult<void> check_format(sq::Database& db) {
  auto format = read_format_version(db);
  if (!format) {
    if (format.error().code == SQLITE_NOTFOUND) return std::unexpected(unsupported_format("missing"));
    return std::unexpected(database_error(format.error()));
  }
  if (*format != BDL_FORMAT_VERSION) return std::unexpected(unsupported_format(std::move(*format)));
  return {};
}

BdlResult<void> migrate(sq::Database& db, std::int64_t from_version) {
  auto txn = WriteTransaction::begin(db);
  if (!txn) return std::unexpected(txn.error());
  const auto& scripts = bdl_migration_scripts();
  for (std::int64_t n = 1; n <= BDL_SCHEMA_VERSION; ++n) {
    if (n <= from_version) continue;
    if (auto r = db.exec(scripts[static_cast<std::size_t>(n - 1)]); !r) {
      return std::unexpected(database_error(r.error()));
    }
  }
  if (auto r = db.exec(fmt::format("PRAGMA user_version = {}", BDL_SCHEMA_VERSION)); !r) {
    return std::unexpected(database_error(r.error()));
  }
  // Checked before the commit: a format that no script could advance is
  // refused with everything rolled back, so the file stays as an older
  // build left it instead of being stuck at version 12 and refused forever.
  if (auto r = check_format(db); !r) return r;
  return txn->commit();
}

}  // namespace

BdlResult<void> bdl_store_open(BdlStore& store) {
  auto conn = store.lock();
  auto& db = conn.get();
  sqlite3_busy_timeout(db.raw(), 5000);
  if (auto r = db.exec("PRAGMA foreign_keys = ON"); !r) return std::unexpected(database_error(r.error()));
  if (store.path()) {
    auto st = db.prepare("PRAGMA journal_mode");
    if (!st) return std::unexpected(database_error(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(database_error(row.error()));
    std::string mode;
    if (*row) {
      auto text = st->get_text(0);
      if (!text) return std::unexpected(database_error(text.error()));
      mode = support::to_ascii_lowercase(*text);
    }
    st = sq::Statement();
    if (mode != "wal") {
      if (auto r = db.exec("PRAGMA journal_mode = WAL"); !r) return std::unexpected(database_error(r.error()));
    }
  }
  if (auto r = db.exec("PRAGMA synchronous = FULL"); !r) return std::unexpected(database_error(r.error()));
  if (store.path()) {
    // The catalog listing reads every product row on each call; mapping the
    // file spares a copy of every page out of the OS cache.
    if (auto r = db.exec("PRAGMA mmap_size = 1073741824"); !r) return std::unexpected(database_error(r.error()));
    // An intake's commit adds hundreds of rows keyed by content digests,
    // which land all over two indexes: most of its pages are written, read
    // again from the log by the next commit, and copied back by a
    // checkpoint. A cache that holds them (16 MiB, against 2 MiB) keeps one
    // commit's pages from being written to the log before it ends and read
    // back, and a longer log (4,000 pages, against 1,000) lets a checkpoint
    // copy a page once for several commits. Neither changes what a commit
    // syncs.
    if (auto r = db.exec("PRAGMA cache_size = -16384"); !r) return std::unexpected(database_error(r.error()));
    if (auto r = db.exec("PRAGMA wal_autocheckpoint = 4000"); !r) {
      return std::unexpected(database_error(r.error()));
    }
  }
  auto version = db.query_int64("PRAGMA user_version");
  if (!version) return std::unexpected(database_error(version.error()));
  if (*version > BDL_SCHEMA_VERSION) {
    return std::unexpected(unsupported_format(fmt::format("migration-{}", *version)));
  }
  if (*version < BDL_SCHEMA_VERSION) return migrate(db, *version);
  return check_format(db);
}

namespace {

sq::SqliteError open_failure(std::string message) { return sq::SqliteError{SQLITE_CANTOPEN, std::move(message)}; }

}  // namespace

BdlResult<std::string> new_bdl_store_image() {
  auto db = sq::Database::open_in_memory(sq::OpenOptions{.internal_mutex = false});
  if (!db) return std::unexpected(database_error(db.error()));
  BdlStore scratch(std::nullopt, std::move(*db));
  if (auto r = bdl_store_open(scratch); !r) return std::unexpected(r.error());
  auto image = sq::wal_database_image(scratch.lock().get());
  if (!image) return std::unexpected(database_error(image.error()));
  return std::move(*image);
}

BdlResult<BdlStore> open_bdl_store(const support::BeneathDir& folder, std::string_view name,
                                   std::string_view new_store_image) {
  if (name.find('\0') != std::string_view::npos) {
    return std::unexpected(database_error(open_failure("database path holds a NUL character")));
  }
  if (!support::is_valid_utf8(name)) {
    return std::unexpected(database_error(open_failure("database path is not valid Unicode text")));
  }
  // A new store is written as one whole file; bdl_store_open below then
  // finds it current. Should that fail, the file is created and migrated in
  // place as for any older store.
  if (sq::database_file_missing(folder, name)) {
    if (!new_store_image.empty()) {
      (void)sq::create_wal_database_file(new_store_image, folder, name);
    } else if (auto image = new_bdl_store_image()) {
      (void)sq::create_wal_database_file(*image, folder, name);
    }
  }
  // The store's own lock serialises every use of the connection.
  auto db = sq::Database::open(folder, name, sq::OpenOptions{.internal_mutex = false});
  if (!db) return std::unexpected(database_error(db.error()));
  BdlStore store((folder.path() / std::string(name)).string(), std::move(*db));
  if (auto r = bdl_store_open(store); !r) return std::unexpected(r.error());
  return store;
}

BdlResult<BdlStore> open_bdl_store_at(const support::RootName& folder, std::string_view name,
                                      std::string_view new_store_image) {
  auto opened = support::open_or_make_root(folder);
  if (!opened) return std::unexpected(database_error(open_failure(opened.error().message)));
  return open_bdl_store(*opened, name, new_store_image);
}

}  // namespace qor::bdl
