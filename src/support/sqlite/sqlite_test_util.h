#pragma once
// For tests: a database file named by its whole path, opened as the file
// `name` of its folder, the folder opened as a root (":memory:" is a
// database in memory). Library code opens a database below a folder it
// already holds open (Database::open).

#include <filesystem>

#include "support/fs/beneath_root.h"
#include "support/sqlite/sqlite.h"

namespace qor::support::sqlite {

inline Result<Database> open_database_file(const std::filesystem::path& path, OpenOptions options = {}) {
  if (path == ":memory:") return Database::open_in_memory(options);
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  auto opened = BeneathDir::open_root(RootName::named(folder));
  if (!opened) return std::unexpected(SqliteError{SQLITE_CANTOPEN, opened.error().message});
  return Database::open(*opened, path.filename().string(), options);
}

}  // namespace qor::support::sqlite
