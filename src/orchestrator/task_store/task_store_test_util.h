#pragma once
// Test helpers for the task journal: a private temporary folder, a fresh
// opened store, and a second raw connection for looking under the store.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "orchestrator/task_store/sqlite_task_store.h"
#include "support/sqlite/sqlite.h"

namespace qor::orchestrator::testing {

// A folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Creates and opens a store at `path`; fails the test (and returns null)
// when either step fails.
std::unique_ptr<SqliteTaskStore> open_store(const std::filesystem::path& path);

// A raw connection to `path` (no pragmas beyond foreign keys).
support::sqlite::Database raw_connection(const std::filesystem::path& path);

// Runs `sql` on `db`, failing the test on error.
void exec_sql(support::sqlite::Database& db, std::string_view sql);

// The first column of the first row as an integer, or -999 on failure.
std::int64_t query_int(support::sqlite::Database& db, std::string_view sql);
// The first column of the first row as text, or "<error ...>".
std::string query_text(support::sqlite::Database& db, std::string_view sql);

// The whole file as bytes ("" when it cannot be read).
std::string file_bytes(const std::filesystem::path& path);

// Inserts a queued task row `task_id` directly (no event), for tests of
// tables that reference tasks.
void insert_raw_task(SqliteTaskStore& store, std::string_view task_id);
}  // namespace qor::orchestrator::testing
