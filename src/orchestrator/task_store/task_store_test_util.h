#pragma once
// Test helpers for the task journal: a private temporary folder, a fresh
// opened store, and a second raw connection for looking under the store.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "orchestrator/task_store/sqlite_task_store.h"
#include "support/sqlite/sqlite.h"
#include "tests/support/temp_dir.h"

namespace qor::orchestrator::testing {

// A private temporary folder, removed with its contents.
using TempDir = test_support::TempDir;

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

using test_support::read_file;

// Inserts a queued task row `task_id` directly (no event), for tests of
// tables that reference tasks.
void insert_raw_task(SqliteTaskStore& store, std::string_view task_id);
}  // namespace qor::orchestrator::testing
