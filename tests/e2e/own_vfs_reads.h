#pragma once
// Reading a database the provider wrote as SQLite's own unix VFS reads it,
// so that a test judges the provider's files by a reader that is not ours.

#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace qor::e2e {

// The first column of the first row that `query` gives on `db` ("?" when
// it cannot be read), and the database's integrity check in `integrity`
// (left as it was when it cannot be read).
inline std::string read_with_own_vfs(const std::filesystem::path& db, const char* query, std::string* integrity) {
  sqlite3* raw = nullptr;
  std::string found = "?";
  if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, "unix") == SQLITE_OK) {
    for (const char* sql : {query, "PRAGMA integrity_check"}) {
      sqlite3_stmt* st = nullptr;
      std::string* into = sql == query ? &found : integrity;
      if (sqlite3_prepare_v2(raw, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        *into = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
      sqlite3_finalize(st);
    }
  }
  sqlite3_close_v2(raw);
  return found;
}

}  // namespace qor::e2e
