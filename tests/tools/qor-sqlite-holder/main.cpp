// qor-sqlite-holder: another program with a database open. It keeps one
// SQLite connection to the database for as long as it runs and runs each
// line of its standard input on it as SQL.
//
//   qor-sqlite-holder <database path> unix|ours
//
// "unix" opens the database through SQLite's own VFS, "ours" through this
// program's (below the database's folder). For each line it prints, and
// flushes, "ok" followed by each row the SQL gave as " " and its columns
// joined by "|", or "error <extended code>: <message>". At the end of its
// input it closes the connection and exits 0; 1 when the database does not
// open.

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "support/fs/beneath_root.h"
#include "support/fs/sqlite_vfs.h"
#include "support/sqlite/sqlite.h"

namespace {

int collect(void* out, int columns, char** values, char**) {
  auto& text = *static_cast<std::string*>(out);
  text += ' ';
  for (int i = 0; i < columns; ++i) {
    if (i > 0) text += '|';
    text += values[i] != nullptr ? values[i] : "NULL";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::string_view(argv[2]) != "unix" && std::string_view(argv[2]) != "ours")) {
    std::fputs("usage: qor-sqlite-holder <database path> unix|ours\n", stderr);
    return 2;
  }
  const std::filesystem::path path = argv[1];
  sqlite3* db = nullptr;
  qor::support::sqlite::Database ours;
  if (std::string_view(argv[2]) == "unix") {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix") != SQLITE_OK) {
      std::fprintf(stderr, "qor-sqlite-holder: %s\n", db ? sqlite3_errmsg(db) : "out of memory");
      sqlite3_close_v2(db);
      return 1;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
  } else {
    auto folder = qor::support::BeneathDir::open_root(qor::support::RootName::named(path.parent_path()));
    if (!folder) {
      std::fprintf(stderr, "qor-sqlite-holder: %s\n", folder.error().message.c_str());
      return 1;
    }
    auto opened = qor::support::sqlite::Database::open(*folder, path.filename().string());
    if (!opened) {
      std::fprintf(stderr, "qor-sqlite-holder: %s\n", opened.error().message.c_str());
      return 1;
    }
    ours = std::move(*opened);
    db = ours.raw();
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string rows;
    char* message = nullptr;
    if (sqlite3_exec(db, line.c_str(), collect, &rows, &message) == SQLITE_OK) {
      std::cout << "ok" << rows << std::endl;
    } else {
      std::string text = message != nullptr ? message : sqlite3_errmsg(db);
      if ((sqlite3_extended_errcode(db) & 0xff) == SQLITE_CANTOPEN) {
        if (const std::string why = qor::support::sqlite_vfs::last_refusal(); !why.empty()) text += ": " + why;
      }
      std::cout << "error " << sqlite3_extended_errcode(db) << ": " << text << std::endl;
    }
    sqlite3_free(message);
  }
  if (std::string_view(argv[2]) == "unix") sqlite3_close_v2(db);
  return 0;
}
