/*
 * Checks what a journal file holds after create and task_store_open, whatever the file was before:
 * missing, empty, one version behind, too new, mislabelled or blocked halfway through a migration.
 * Most tests work from two sides: a raw connection plants a starting state or reads the outcome,
 * and the store under test does the work between. Blocks in braces close one side before the other
 * opens the file. The last tests cover the table checks, the checkpoint and the error texts.
 */
#include "orchestrator/task_store/sqlite_task_store.h"

#include <gtest/gtest.h>

#include "embedded/task_store_migration_1.h"
#include "orchestrator/task_store/task_store_test_util.h"

namespace qor::orchestrator::sqlite_task_store_test {
namespace {

using testing::exec_sql;
using testing::query_int;
using testing::query_text;

// Joins the names of the schema's tables and indexes with commas. The inner ORDER BY makes the
// text independent of creation order, and the LIKE filter drops SQLite's internal objects, such as
// the automatic indexes behind primary keys.
std::string table_names(support::sqlite::Database& db) {
  return query_text(db,
                    "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_schema "
                    "WHERE type IN ('table', 'index') AND name NOT LIKE 'sqlite_%' ORDER BY name)");
}

TEST(TaskJournalOpen, NewFileGetsBothMigrationsWalAndOneMetadataRow) {
  testing::TempDir dir;
  // Neither folder exists yet, so opening the journal has to make both before the file.
  const auto path = dir / "nested/folders/journal.db";
  auto store = testing::open_store(path);
  ASSERT_NE(store, nullptr);
  // A second connection reads while the store still has the file open, so these are the values
  // stored in the file, not settings of the store's own connection.
  auto db = testing::raw_connection(path);
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), 2);
  EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM qor_metadata"), 1);
  EXPECT_EQ(query_text(db, "SELECT value FROM qor_metadata WHERE key = 'format_version'"), "0.1");
  EXPECT_EQ(table_names(db),
            "command_idempotency,idx_domain_records_task,production_domain_records,"
            "project_lease_generations,project_mutation_leases,qor_metadata,task_events,"
            "task_events_after_revision,tasks");
  // STRICT stands at the end of a table's stored CREATE text, so this counts the tables without
  // it. Zero means that SQLite enforces the column types in each of them.
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND "
                          "name NOT LIKE 'sqlite_%' AND sql NOT LIKE '%) STRICT'"),
            0);

  // Reopening a current journal changes nothing.
  store.reset();
  ASSERT_NE(testing::open_store(path), nullptr);
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), 2);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM qor_metadata"), 1);
}

// A new journal is written whole from a schema built in memory; it must be
// the very journal that migrating a file in place gives.
TEST(TaskJournalOpen, NewFileWrittenWholeEqualsOneMigratedInPlace) {
  testing::TempDir dir;
  const auto whole = dir / "whole.db";
  const auto in_place = dir / "in-place.db";
  testing::raw_connection(in_place);  // an empty file is migrated where it lies
  ASSERT_NE(testing::open_store(whole), nullptr);
  ASSERT_NE(testing::open_store(in_place), nullptr);
  auto a = testing::raw_connection(whole);
  auto b = testing::raw_connection(in_place);
  // Automatic indexes have a NULL sql. Without ifnull their whole line would become NULL, and
  // group_concat would leave it out of the comparison.
  const char* schema = "SELECT group_concat(type || ' ' || name || ' ' || ifnull(sql, ''), char(10)) "
                       "FROM (SELECT * FROM sqlite_schema ORDER BY name)";
  EXPECT_EQ(query_text(a, schema), query_text(b, schema));
  const char* metadata = "SELECT group_concat(key || '=' || value, ',') FROM (SELECT * FROM qor_metadata ORDER BY key)";
  EXPECT_EQ(query_text(a, metadata), query_text(b, metadata));
  for (auto* db : {&a, &b}) {
    EXPECT_EQ(query_int(*db, "PRAGMA user_version"), 2);
    EXPECT_EQ(query_text(*db, "PRAGMA journal_mode"), "wal");
    // The whole file was written as raw bytes and not through SQL, so its page structure is
    // checked as well as its contents.
    EXPECT_EQ(query_text(*db, "PRAGMA integrity_check"), "ok");
  }
}

// A new file starts as the image it is given, which task_store_open then
// checks and migrates like any file: here an image one version behind.
TEST(TaskJournalOpen, NewFileStartsAsTheGivenImageAndIsMigratedLikeAnyOther) {
  auto source = support::sqlite::Database::open_in_memory();
  ASSERT_TRUE(source.has_value());
  exec_sql(*source, embedded::task_store_migration_1());
  // The version is set by hand because the migration text was run directly here. Left at 0, the
  // image would be taken for an unmigrated database and migration 1 would run over its own tables.
  exec_sql(*source, "PRAGMA user_version = 1");
  // This row marks the image: finding t-1 in the opened journal proves that the file came from
  // these bytes and not from a fresh schema.
  exec_sql(*source, "INSERT INTO tasks VALUES ('t-1', 'c', 'queued', 1, 0, NULL, NULL, 'a', 'a')");
  auto image = support::sqlite::wal_database_image(*source);
  ASSERT_TRUE(image.has_value());

  testing::TempDir dir;
  const auto path = dir / "journal.db";
  auto store = SqliteTaskStore::create(path, *image);
  ASSERT_TRUE(store.has_value());
  // create only writes the image, so the file is still at version 1 here. This call brings it to
  // 2.
  ASSERT_TRUE(task_store_open(**store).has_value());
  auto db = testing::raw_connection(path);
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), 2);
  EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_text(db, "SELECT task_id FROM tasks"), "t-1");
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM qor_metadata"), 1);
}

// Running migration 1 again would meet the tables it already made, so a successful open with t-1
// still present shows that the steps start after the stored version.
TEST(TaskJournalOpen, VersionOneFileRunsOnlyTheSecondMigration) {
  testing::TempDir dir;
  const auto path = dir / "journal.db";
  {
    auto db = testing::raw_connection(path);
    exec_sql(db, embedded::task_store_migration_1());
    exec_sql(db, "PRAGMA user_version = 1");
    exec_sql(db, "INSERT INTO tasks VALUES ('t-1', 'c', 'queued', 1, 0, NULL, NULL, 'a', 'a')");
  }
  ASSERT_NE(testing::open_store(path), nullptr);
  auto db = testing::raw_connection(path);
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), 2);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM tasks"), 1);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM qor_metadata"), 1);
  // The table comes with migration 2, so being able to count its rows shows that the migration
  // ran.
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM production_domain_records"), 0);
}

TEST(TaskJournalOpen, NewerFormatIsRefusedAndLeftByteForByte) {
  testing::TempDir dir;
  const auto path = dir / "journal.db";
  {
    auto db = testing::raw_connection(path);
    // In DELETE mode the committed data lies in the main file with no log beside it, so comparing
    // that one file covers everything. It would also show a switch to WAL, which changes the
    // header.
    exec_sql(db, "PRAGMA journal_mode = DELETE");
    exec_sql(db, "CREATE TABLE future (x TEXT) STRICT; INSERT INTO future VALUES ('kept');");
    // One above kTaskJournalUserVersion, the lowest version that must be refused. The number
    // returns in the error as migration-3.
    exec_sql(db, "PRAGMA user_version = 3");
  }
  const std::string before = testing::read_file(path);
  ASSERT_FALSE(before.empty());

  // create succeeds even on this file, because the version is looked at in task_store_open.
  auto store = SqliteTaskStore::create(path);
  ASSERT_TRUE(store.has_value());
  auto opened = task_store_open(**store);
  ASSERT_FALSE(opened.has_value());
  ASSERT_TRUE(opened.error().is<TaskStoreError::UnsupportedFormat>());
  EXPECT_EQ(opened.error().message(), "unsupported SQLite task format migration-3");
  // The store is closed before the file is read again, so anything written while closing would
  // show up too.
  store->reset();
  EXPECT_EQ(testing::read_file(path), before);
}

TEST(TaskJournalOpen, FormatVersionRowMustSayCurrentFormat) {
  struct Case {
    const char* change;
    const char* message;
  };
  // The cases are a missing row, another version and the right version with a trailing space. The
  // last one shows that the value is compared exactly, without trimming.
  const Case cases[] = {
      {"DELETE FROM qor_metadata WHERE key = 'format_version'", "unsupported SQLite task format missing"},
      {"UPDATE qor_metadata SET value = '0.2' WHERE key = 'format_version'",
       "unsupported SQLite task format 0.2"},
      {"UPDATE qor_metadata SET value = '0.1 ' WHERE key = 'format_version'",
       "unsupported SQLite task format 0.1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    testing::TempDir dir;
    const auto path = dir / "journal.db";
    // Each case starts from a complete, current journal, so the edited format_version row is the
    // one thing that can make the second open fail.
    ASSERT_NE(testing::open_store(path), nullptr);
    {
      auto db = testing::raw_connection(path);
      exec_sql(db, c.change);
    }
    auto store = SqliteTaskStore::create(path);
    ASSERT_TRUE(store.has_value());
    auto opened = task_store_open(**store);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), c.message);
  }
}

TEST(TaskJournalOpen, RollbackJournalIsSwitchedToWal) {
  testing::TempDir dir;
  const auto path = dir / "journal.db";
  {
    auto db = testing::raw_connection(path);
    exec_sql(db, "PRAGMA journal_mode = DELETE");
    // At version 0 with no tables, both migrations still have to run after the switch of mode.
    exec_sql(db, "PRAGMA user_version = 0");
  }
  ASSERT_NE(testing::open_store(path), nullptr);
  auto db = testing::raw_connection(path);
  EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");
}

TEST(TaskJournalOpen, FailedMigrationLeavesNothingOfItAndRetriesNextTime) {
  testing::TempDir dir;
  const auto path = dir / "journal.db";
  {
    auto db = testing::raw_connection(path);
    exec_sql(db, embedded::task_store_migration_1());
    // An index of that name makes migration 2 fail after its table was made.
    exec_sql(db, "CREATE INDEX idx_domain_records_task ON tasks (created_at)");
    exec_sql(db, "PRAGMA user_version = 1");
  }
  {
    // The store lives in a block of its own, so its connection is gone before the raw one looks at
    // what the failed migration left.
    auto store = SqliteTaskStore::create(path);
    ASSERT_TRUE(store.has_value());
    auto opened = task_store_open(**store);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().is<TaskStoreError::Database>()) << opened.error().message();
  }
  auto db = testing::raw_connection(path);
  // The version and the table must go back together. A version of 2 without the table would make
  // later opens skip the migration, and a table left behind at version 1 would make the retry
  // fail.
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), 1);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM sqlite_schema WHERE name = 'production_domain_records'"), 0);

  // With the clashing index gone, the same file opens normally: the failure left no mark that
  // blocks a second attempt.
  exec_sql(db, "DROP INDEX idx_domain_records_task");
  ASSERT_NE(testing::open_store(path), nullptr);
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), 2);
}

TEST(TaskJournalSchema, TableChecksRefuseBadRows) {
  testing::TempDir dir;
  const auto path = dir / "journal.db";
  ASSERT_NE(testing::open_store(path), nullptr);
  auto db = testing::raw_connection(path);
  // The valid row has two uses: it shows that the column layout is accepted, and it gives the t-1
  // events below a task to belong to.
  exec_sql(db, "INSERT INTO tasks VALUES ('t-1', 'c', 'queued', 1, 0, NULL, NULL, 'a', 'a')");
  // Each statement strays from a valid row in one respect, such as the state 'Running' with a
  // capital or an event for the unknown task t-9. An event of kind persistence_failed is refused
  // as well, although the code has a word for it.
  const char* refused[] = {
      "INSERT INTO tasks VALUES ('t-2', 'c', 'queued', 1, 2, NULL, NULL, 'a', 'a')",
      "INSERT INTO tasks VALUES ('t-2', 'c', 'queued', 0, 0, NULL, NULL, 'a', 'a')",
      "INSERT INTO tasks VALUES ('t-2', 'c', 'Running', 1, 0, NULL, NULL, 'a', 'a')",
      "INSERT INTO task_events(task_id, revision, kind, state, occurred_at, correlation_id, "
      "payload_json) VALUES ('t-9', 1, 'accepted', 'queued', 'a', 'c', 'null')",
      "INSERT INTO task_events(task_id, revision, kind, state, occurred_at, correlation_id, "
      "payload_json) VALUES ('t-1', 1, 'persistence_failed', 'queued', 'a', 'c', 'null')",
      "INSERT INTO production_domain_records VALUES ('d', 'recipe', 't-1', '{}', '{}', 'a')",
  };
  for (const char* statement : refused) {
    EXPECT_FALSE(db.exec(statement).has_value()) << statement;
  }
  // The counts confirm that no refused statement left a row behind: t-1 is still the one task.
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM tasks"), 1);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM task_events"), 0);
}

TEST(TaskJournalCheckpoint, TruncatesTheLog) {
  testing::TempDir dir;
  const auto path = dir / "journal.db";
  auto store = testing::open_store(path);
  ASSERT_NE(store, nullptr);
  {
    // The block gives the store's lock back before task_store_checkpoint, which needs the same
    // connection.
    auto conn = store->lock();
    ASSERT_TRUE(conn.db().exec("INSERT INTO qor_metadata VALUES ('probe', 'x')").has_value());
  }
  // The log must hold something first, or a size of 0 afterwards would prove nothing. The store
  // stays open because closing the last connection would remove the log file.
  ASSERT_GT(std::filesystem::file_size(dir / "journal.db-wal"), 0u);
  ASSERT_TRUE(task_store_checkpoint(*store).has_value());
  EXPECT_EQ(std::filesystem::file_size(dir / "journal.db-wal"), 0u);
}

TEST(TaskStoreErrorText, EveryVariantHasItsText) {
  struct Case {
    TaskStoreError error;
    const char* text;
  };
  // Callers see these texts, so each is compared in full, with its values filled in: the flag in
  // LeaseHeld, for instance, is printed as the word true.
  const Case cases[] = {
      {TaskStoreError::Database{{1, "disk I/O error"}}, "SQLite task store failed: disk I/O error"},
      {TaskStoreError::Json{"EOF while parsing"}, "SQLite task JSON failed: EOF while parsing"},
      {TaskStoreError::UnsupportedFormat{"migration-3"}, "unsupported SQLite task format migration-3"},
      {TaskStoreError::RevisionConflict{"t-1", 4}, "task t-1 no longer has expected revision 4"},
      {TaskStoreError::UnknownTask{"t-1"}, "unknown task t-1"},
      {TaskStoreError::TerminalTask{"t-1"}, "task t-1 is terminal"},
      {TaskStoreError::InvalidTransition{"t-1", "queued", "running"},
       "task t-1 cannot transition from queued to running"},
      {TaskStoreError::IdempotencyConflict{"task.requestCancellation", "k-1"},
       "idempotency key k-1 was reused for a different task.requestCancellation request"},
      {TaskStoreError::LeaseHeld{"sha256:ab", "inst-1", 3, true},
       "project sha256:ab is held by inst-1 at generation 3 (recovery required: true)"},
      {TaskStoreError::LeaseFenceMismatch{"sha256:ab", 7}, "project sha256:ab no longer has lease generation 7"},
      {TaskStoreError::LeaseInspectionRequired{"sha256:ab"},
       "project sha256:ab requires inspection before lease release or takeover"},
      {TaskStoreError::CorruptValue{"task revision", "-1"}, "invalid persisted task revision: -1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace qor::orchestrator
