/*
 * Imports a journal built from fixture rows into a fresh store and checks what each side receives.
 * Results are read through a raw connection to the store's file, and byte comparisons show whether
 * the older file was touched. Further tests cover inputs with nothing to import, refused formats,
 * a key collision, unusual path characters and a rollback journal left by a killed writer.
 */
#include "orchestrator/task_store/legacy_import.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "orchestrator/task_store/task_store_test_util.h"
#include "tests/support/temp_dir.h"

namespace qor::orchestrator::legacy_import_test {
namespace {

using testing::exec_sql;
using testing::query_int;
using testing::query_text;

// Builds an older shared journal from the fixture rows at `path`.
void make_legacy_journal(const std::filesystem::path& path) {
  // Opening a store creates the tables that the fixture rows go into. A failed ASSERT leaves only
  // this helper, not the calling test.
  ASSERT_NE(testing::open_store(path), nullptr);
  auto db = testing::raw_connection(path);
  exec_sql(db, test_support::read_fixture("task-store/legacy-shared-journal.sql"));
}

// Joins the rows of `select` into one comma-separated string, so a whole column is compared at
// once. The query must name its column x. group_concat gives NULL for no rows, which coalesce
// turns into an empty string.
std::string column_list(support::sqlite::Database& db, const std::string& select) {
  return query_text(db, "SELECT coalesce(group_concat(x, ','), '') FROM (" + select + ")");
}

class LegacyImport : public ::testing::Test {
 protected:
  void SetUp() override {
    legacy_ = dir_ / "shared/tasks.db";
    make_legacy_journal(legacy_);
    // Taken before any import runs, so later comparisons cover everything the import does to the
    // file.
    legacy_bytes_ = testing::read_file(legacy_);
    store_ = testing::open_store(dir_ / "own/journal.db");
    ASSERT_NE(store_, nullptr);
  }
  support::sqlite::Database own() { return testing::raw_connection(store_->path()); }

  testing::TempDir dir_;
  std::filesystem::path legacy_;
  std::string legacy_bytes_;
  std::unique_ptr<SqliteTaskStore> store_;
};

TEST_F(LegacyImport, HostSideTakesEnvironmentAndDemoTasksOnce) {
  ASSERT_TRUE(task_store_import_legacy_split(*store_, support::RootName::named(legacy_), LegacyImportSide::host).has_value());
  auto db = own();
  EXPECT_EQ(column_list(db, "SELECT task_id AS x FROM tasks ORDER BY task_id"), "t-demo,t-env,t-env-upper");
  // The two sides split the fixture's eight events without overlap: 1, 2, 3 and 6 come here, 4, 5,
  // 7 and 8 go to the wyk side.
  EXPECT_EQ(column_list(db, "SELECT event_id AS x FROM task_events ORDER BY event_id"), "1,2,3,6");
  EXPECT_EQ(column_list(db, "SELECT idempotency_key AS x FROM command_idempotency ORDER BY 1"),
            "k-demo,k-env,k-env-lib,k-envu");
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM production_domain_records"), 0);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM project_lease_generations"), 0);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM project_mutation_leases"), 0);
  EXPECT_EQ(query_text(db, "SELECT value FROM qor_metadata WHERE key = 'module_split_import_v1'"), "host");
  EXPECT_EQ(query_text(db, "SELECT result_json FROM tasks WHERE task_id = 't-env'"), R"({"deployed":true})");

  // A second run finds the marker and changes nothing, even for the other side.
  const std::string before = column_list(db, "SELECT task_id || revision AS x FROM tasks ORDER BY 1");
  ASSERT_TRUE(task_store_import_legacy_split(*store_, support::RootName::named(legacy_), LegacyImportSide::host).has_value());
  ASSERT_TRUE(task_store_import_legacy_split(*store_, support::RootName::named(legacy_), LegacyImportSide::wyk).has_value());
  // Each entry joins task id and revision, so an added task or a changed revision would alter the
  // string.
  EXPECT_EQ(column_list(db, "SELECT task_id || revision AS x FROM tasks ORDER BY 1"), before);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_events"), 4);
  // A fresh store has one metadata row and the import adds the marker. A third row would mean that
  // a repeated run had written something.
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM qor_metadata"), 2);
  EXPECT_EQ(testing::read_file(legacy_), legacy_bytes_);
}

TEST_F(LegacyImport, WykSideTakesEverythingElseWithLeasesAndRecords) {
  ASSERT_TRUE(task_store_import_legacy_split(*store_, support::RootName::named(legacy_), LegacyImportSide::wyk).has_value());
  auto db = own();
  EXPECT_EQ(column_list(db, "SELECT task_id AS x FROM tasks ORDER BY task_id"), "t-bare,t-lib");
  EXPECT_EQ(column_list(db, "SELECT event_id AS x FROM task_events ORDER BY event_id"), "4,5,7,8");
  // Two tasks but one key: a task without an idempotency row is still picked up, because the wyk
  // selection takes whatever the host selection leaves.
  EXPECT_EQ(column_list(db, "SELECT idempotency_key AS x FROM command_idempotency ORDER BY 1"), "k-lib");
  EXPECT_EQ(column_list(db, "SELECT domain_id AS x FROM production_domain_records"), "plan-lib");
  // Three counters arrive although only one lease does, since generations are copied without the
  // task filter.
  EXPECT_EQ(column_list(db, "SELECT generation AS x FROM project_lease_generations ORDER BY project_identity"),
            "2,4,1");
  EXPECT_EQ(column_list(db, "SELECT task_id AS x FROM project_mutation_leases"), "t-lib");
  EXPECT_EQ(query_text(db, "SELECT value FROM qor_metadata WHERE key = 'module_split_import_v1'"), "wyk");
  EXPECT_EQ(query_int(db, "SELECT cancel_requested FROM tasks WHERE task_id = 't-lib'"), 1);
  EXPECT_EQ(column_list(db, "SELECT name AS x FROM pragma_database_list ORDER BY seq"), "main");

  ASSERT_TRUE(task_store_import_legacy_split(*store_, support::RootName::named(legacy_), LegacyImportSide::wyk).has_value());
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM tasks"), 2);
  EXPECT_EQ(testing::read_file(legacy_), legacy_bytes_);
}

TEST_F(LegacyImport, NothingToImport) {
  // The three paths are a missing file, a directory and the store's own file. Each call must
  // succeed without leaving a marker, hence the single metadata row below.
  const std::filesystem::path nothing[] = {dir_ / "missing.db", dir_ / "shared", store_->path()};
  for (const auto& path : nothing) {
    ASSERT_TRUE(task_store_import_legacy_split(*store_, support::RootName::named(path), LegacyImportSide::wyk).has_value()) << path;
  }
  auto db = own();
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM qor_metadata"), 1);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM tasks"), 0);
}

// Every refusal has to detach the file again: a `legacy` schema still attached would make the next
// ATTACH under that name fail. All cases share one store, so a leftover would show up in the
// following case.
TEST_F(LegacyImport, RefusedOlderFilesLeaveNoTraceAndAreDetached) {
  struct Case {
    const char* change;  // applied to a copy of the older journal
    const char* message;
  };
  const Case cases[] = {
      {"PRAGMA user_version = 1", "unsupported SQLite task format legacy-migration-1"},
      {"UPDATE qor_metadata SET value = '0.2' WHERE key = 'format_version'", "unsupported SQLite task format 0.2"},
      {"DELETE FROM qor_metadata WHERE key = 'format_version'", "SQLite task store failed: query returned no row"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    const auto copy = dir_ / ("older-" + std::to_string(n++) + ".db");
    make_legacy_journal(copy);
    {
      auto db = testing::raw_connection(copy);
      exec_sql(db, c.change);
    }
    // Read after the case's change was applied, so the comparison below measures the import alone.
    const std::string bytes = testing::read_file(copy);
    auto r = task_store_import_legacy_split(*store_, support::RootName::named(copy), LegacyImportSide::wyk);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(testing::read_file(copy), bytes);
  }
  std::filesystem::create_directories(dir_ / "junk");
  {
    // This is a regular file and so gets past the early checks, but 4096 bytes of 'x' hold no
    // SQLite header, so it fails as a database.
    std::ofstream junk(dir_ / "junk/not-a-database.db");
    junk << std::string(4096, 'x');
  }
  auto junk = task_store_import_legacy_split(*store_, support::RootName::named(dir_ / "junk/not-a-database.db"), LegacyImportSide::wyk);
  ASSERT_FALSE(junk.has_value());
  EXPECT_TRUE(junk.error().is<TaskStoreError::Database>());

  auto db = own();
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM tasks"), 0);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM qor_metadata"), 1);
  // Detached each time: a later import of a good file still works.
  ASSERT_TRUE(task_store_import_legacy_split(*store_, support::RootName::named(legacy_), LegacyImportSide::wyk).has_value());
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM tasks"), 2);
}

// The store already holds "t-lib", which the wyk side would copy as well, so the import fails on
// the tasks table. The one task left afterwards is the row inserted here: "t-bare" from the same
// copy must not remain either.
TEST_F(LegacyImport, CopyCollisionRollsBackWholeImport) {
  testing::insert_raw_task(*store_, "t-lib");
  auto r = task_store_import_legacy_split(*store_, support::RootName::named(legacy_), LegacyImportSide::wyk);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<TaskStoreError::Database>()) << r.error().message();
  auto db = own();
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM tasks"), 1);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_events"), 0);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM project_lease_generations"), 0);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM qor_metadata"), 1);
}

TEST_F(LegacyImport, PathsWithUriCharactersAttach) {
  // In a SQLite URI, %41 would decode to "A", ? would start the parameters and # the fragment. The
  // import must reach the folder with these literal characters; the three host tasks show that it
  // did.
  const auto odd = dir_ / "odd %41 ?x #y" / "tasks.db";
  make_legacy_journal(odd);
  ASSERT_TRUE(task_store_import_legacy_split(*store_, support::RootName::named(odd), LegacyImportSide::host).has_value());
  auto db = own();
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM tasks"), 3);
}

// An older journal in a rollback mode that a writer killed mid-transaction
// left with a hot journal: the half transaction is never read as committed.
// With a link at the journal's name (the journal moved aside) the import is
// refused, naming the file, and nothing is replaced; with the journal back
// at its name the half transaction is rolled back and only what was
// committed is imported.
TEST_F(LegacyImport, AHotJournalBehindALinkIsRefusedNeverTakenForNone) {
  const auto older = dir_ / "rollback/tasks.db";
  make_legacy_journal(older);
  {
    // The block closes this connection before the fork, so the child does not inherit an open
    // SQLite handle from it.
    auto db = testing::raw_connection(older);
    exec_sql(db, "PRAGMA journal_mode = DELETE");
  }
  const pid_t writer = ::fork();
  if (writer == 0) {
    // The child uses the C API directly and leaves through _exit without closing the database.
    // Neither a rollback nor the test program's exit handlers run, so the changed pages and their
    // journal stay on disk.
    sqlite3* db = nullptr;
    sqlite3_open_v2(older.c_str(), &db, SQLITE_OPEN_READWRITE, "unix");
    // A small cache spills the changed pages into the database file before
    // the commit that never comes.
    sqlite3_exec(db,
                 "PRAGMA cache_size = 2; PRAGMA cache_spill = 2; BEGIN;"
                 "UPDATE tasks SET correlation_id = 'half-' || correlation_id;"
                 "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 40) "
                 "INSERT INTO qor_metadata SELECT 'pad-' || k, hex(zeroblob(1500)) FROM n;",
                 nullptr, nullptr, nullptr);
    ::_exit(0);
  }
  int status = 0;
  // Once the child is gone its file locks are released and the files no longer change. The 40
  // padding rows of 3000 hex digits each, about 120,000 bytes, far exceed a cache of two pages, so
  // the journal must exist by now.
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  const auto journal = dir_ / "rollback/tasks.db-journal";
  ASSERT_TRUE(std::filesystem::exists(journal));
  const std::string journal_bytes = testing::read_file(journal);
  std::filesystem::rename(journal, dir_ / "aside");
  std::filesystem::create_symlink(dir_ / "aside", journal);

  auto r = task_store_import_legacy_split(*store_, support::RootName::named(older), LegacyImportSide::wyk);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find(journal.string() + ": a symbolic link stands at this name"), std::string::npos)
      << r.error().message();
  EXPECT_TRUE(std::filesystem::is_symlink(journal));
  // Rolling back through the link would have consumed the journal, so unchanged bytes show that it
  // was not used.
  EXPECT_EQ(testing::read_file(dir_ / "aside"), journal_bytes);
  auto db = own();
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM tasks"), 0);

  // Removes the link itself, not the file it points to, which the next line moves back to the
  // journal's name.
  std::filesystem::remove(journal);
  std::filesystem::rename(dir_ / "aside", journal);
  ASSERT_TRUE(task_store_import_legacy_split(*store_, support::RootName::named(older), LegacyImportSide::wyk).has_value());
  EXPECT_EQ(column_list(db, "SELECT task_id AS x FROM tasks ORDER BY task_id"), "t-bare,t-lib");
  // The killed writer had prefixed every correlation_id with 'half-', so a single match would mean
  // that uncommitted pages were imported.
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM tasks WHERE correlation_id LIKE 'half-%'"), 0);
}

}  // namespace
}  // namespace qor::orchestrator
