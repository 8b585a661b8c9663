#include "support/sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "support/sqlite/sqlite_test_util.h"

namespace qor::support::sqlite::sqlite_test {
namespace {

Database memory_db() {
  auto db = Database::open_in_memory();
  EXPECT_TRUE(db.has_value());
  return std::move(*db);
}

TEST(Sqlite, CheckedReadsRefuseOtherStorageClasses) {
  auto db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t(a ANY, b ANY) STRICT; INSERT INTO t VALUES (1, 'x'), ('2', NULL);"));
  auto st = db.prepare("SELECT a, b FROM t ORDER BY rowid");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->get_int64(0), 1);
  EXPECT_FALSE(st->get_int64(1));
  EXPECT_EQ(st->get_int64(1).error().message, "column 1 (b) holds TEXT, expected INTEGER");
  ASSERT_TRUE(*st->step());
  EXPECT_FALSE(st->get_int64(0)) << "text '2' must not be read as an integer";
  EXPECT_EQ(*st->get_optional_text(1), std::nullopt);
  EXPECT_FALSE(st->get_text(1));
  EXPECT_FALSE(*st->step());
}

// Texts are checked as UTF-8 on reading: SQLite keeps whatever bytes it was
// given, and a text read back must be safe to write into JSON.
TEST(Sqlite, TextReadsRequireUtf8) {
  auto db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT) STRICT;"));
  struct Case {
    std::string_view bytes;
    std::string_view error;  // empty: read back unchanged
  };
  const Case cases[] = {
      {"", ""},
      {"plain", ""},
      {"\xE6\x97\xA5\xE6\x9C\xAC", ""},
      {"\xF0\x9F\x92\xA9", ""},
      {"ab\xFF", "column 0 (v) holds invalid UTF-8 after 2 bytes"},
      {"\xC3(", "column 0 (v) holds invalid UTF-8 after 0 bytes"},
      {"x\xE6\x97", "column 0 (v) holds invalid UTF-8 after 1 bytes"},
      {"\xED\xA0\x80", "column 0 (v) holds invalid UTF-8 after 0 bytes"},
      {"\xC0\xAF", "column 0 (v) holds invalid UTF-8 after 0 bytes"},
  };
  auto insert = db.prepare("INSERT INTO t(k, v) VALUES (?1, ?2)");
  ASSERT_TRUE(insert);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    insert->reset();
    ASSERT_TRUE(insert->bind(1, static_cast<std::int64_t>(i)));
    ASSERT_TRUE(insert->bind(2, cases[i].bytes));
    ASSERT_TRUE(insert->run());
  }
  auto st = db.prepare("SELECT v FROM t ORDER BY k");
  ASSERT_TRUE(st);
  for (const auto& c : cases) {
    ASSERT_TRUE(*st->step());
    auto text = st->get_text(0);
    auto optional = st->get_optional_text(0);
    if (c.error.empty()) {
      ASSERT_TRUE(text) << text.error().message;
      EXPECT_EQ(*text, c.bytes);
      ASSERT_TRUE(optional);
      EXPECT_EQ(**optional, c.bytes);
    } else {
      ASSERT_FALSE(text) << c.bytes;
      EXPECT_EQ(text.error().message, c.error);
      ASSERT_FALSE(optional);
      EXPECT_EQ(optional.error().message, c.error);
    }
  }
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  auto db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t(a INTEGER) STRICT"));
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
  }
  EXPECT_EQ(*db.query_int64("SELECT count(*) FROM t"), 0);
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(*db.query_int64("SELECT count(*) FROM t"), 1);
  EXPECT_FALSE(db.in_transaction());
}

TEST(Sqlite, ErrorsCarryExtendedCodes) {
  auto db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t(a INTEGER PRIMARY KEY) STRICT; INSERT INTO t VALUES (1);"));
  auto st = db.prepare("INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind(1, std::int64_t{1}));
  auto r = st->run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_FALSE(db.prepare("SELEC nonsense"));
}

// A statement run again comes back from the connection's cache as it was
// first prepared: no row of the last walk, no value of the last binding.
TEST(SqliteStatementCache, RepeatedTextIsLentBackResetAndCleared) {
  auto db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t(a INTEGER) STRICT; INSERT INTO t VALUES (1), (2), (3);"));
  constexpr std::string_view kQuery = "SELECT a, ?1 FROM t ORDER BY a";
  sqlite3_stmt* first = nullptr;
  {
    auto st = db.prepare(kQuery);
    ASSERT_TRUE(st);
    first = st->raw();
    ASSERT_TRUE(st->bind(1, std::int64_t{7}));
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->get_int64(1), 7);
  }  // dropped after one row of three
  auto again = db.prepare(kQuery);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->raw(), first) << "the kept statement is lent again";
  ASSERT_TRUE(*again->step());
  EXPECT_EQ(*again->get_int64(0), 1) << "the walk starts over";
  EXPECT_TRUE(again->column_is_null(1)) << "the old binding is cleared";
}

// Two uses of one text at once (a walk that runs the same query inside it)
// each get a statement of their own, and neither disturbs the other.
TEST(SqliteStatementCache, TextInUseGetsAFreshStatement) {
  auto db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t(a INTEGER) STRICT; INSERT INTO t VALUES (1), (2);"));
  constexpr std::string_view kQuery = "SELECT a FROM t WHERE a >= ?1 ORDER BY a";
  auto outer = db.prepare(kQuery);
  ASSERT_TRUE(outer);
  ASSERT_TRUE(outer->bind(1, std::int64_t{1}));
  std::vector<std::int64_t> seen;
  while (*outer->step()) {
    const auto a = *outer->get_int64(0);
    auto inner = db.prepare(kQuery);
    ASSERT_TRUE(inner);
    EXPECT_NE(inner->raw(), outer->raw());
    ASSERT_TRUE(inner->bind(1, a));
    std::int64_t count = 0;
    while (*inner->step()) ++count;
    seen.push_back(a * 10 + count);
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{12, 21}));
  // The fresh statements were finalized; the kept one is lent again once free.
  sqlite3_stmt* kept = outer->raw();
  outer = Statement();
  auto again = db.prepare(kQuery);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->raw(), kept);
}

// A kept statement follows the schema: SQLite prepares it again when a table
// it reads changes.
TEST(SqliteStatementCache, KeptStatementSeesSchemaChanges) {
  auto db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t(a INTEGER) STRICT; INSERT INTO t VALUES (1);"));
  ASSERT_EQ(db.prepare("SELECT * FROM t")->column_count(), 1);
  ASSERT_TRUE(db.exec("ALTER TABLE t ADD COLUMN b TEXT"));
  auto st = db.prepare("SELECT * FROM t");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_count(), 2);
}

// exec runs every statement of a script, also when its text was cached by
// prepare (which keeps only the first statement); transaction control run
// through the cache behaves as before, errors included.
TEST(SqliteStatementCache, ExecRunsWholeScriptsAndTransactionControl) {
  auto db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t(a INTEGER PRIMARY KEY) STRICT"));
  constexpr std::string_view kScript = "INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);";
  ASSERT_TRUE(db.prepare(kScript));
  ASSERT_TRUE(db.exec(kScript));
  EXPECT_EQ(*db.query_int64("SELECT count(*) FROM t"), 2);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(db.exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (3)"));
    ASSERT_TRUE(db.exec("ROLLBACK"));
  }
  EXPECT_EQ(*db.query_int64("SELECT count(*) FROM t"), 2);
  auto commit = db.exec("COMMIT");
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().code, SQLITE_ERROR);
  EXPECT_EQ(commit.error().message, "cannot commit - no transaction is active");
  auto dup = db.exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_TRUE(db.prepare("  -- nothing\n"));
  EXPECT_EQ(db.prepare("  -- nothing\n")->raw(), nullptr);
}

// A statement dropped in the middle of its walk releases its read at once:
// another connection can take the file for writing right after.
TEST(SqliteStatementCache, DroppedWalkLeavesNoReadOpen) {
  std::string folder = ::testing::TempDir() + "qor-sqlite-cache-XXXXXX";
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const std::string path = folder + "/t.db";
  {
    auto reader = open_database_file(path);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->exec("CREATE TABLE t(a INTEGER) STRICT; INSERT INTO t VALUES (1), (2);"));
    OpenOptions quick;
    quick.busy_timeout_ms = 0;
    auto writer = open_database_file(path, quick);
    ASSERT_TRUE(writer);
    {
      auto st = reader->prepare("SELECT a FROM t");
      ASSERT_TRUE(st);
      ASSERT_TRUE(*st->step());
    }
    EXPECT_TRUE(writer->exec("BEGIN EXCLUSIVE"));
    EXPECT_TRUE(writer->exec("COMMIT"));
  }
  std::filesystem::remove_all(folder);
}

// Lent statements stay valid when the connection object moves.
TEST(SqliteStatementCache, LentStatementSurvivesDatabaseMove) {
  auto db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t(a INTEGER) STRICT; INSERT INTO t VALUES (5);"));
  auto st = db.prepare("SELECT a FROM t");
  ASSERT_TRUE(st);
  Database moved = std::move(db);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->get_int64(0), 5);
  st = Statement();
  EXPECT_EQ(*moved.query_int64("SELECT a FROM t"), 5);
}

// A database written whole from an in-memory image opens in WAL mode with
// its rows, and never replaces a file that took the name first.
// SQL text opens no file: each statement that would name one is refused,
// and the folder holds afterwards only the database it was opened on.
TEST(SqliteNoFilesBySql, StatementsThatNameAFileAreRefusedAndCreateNothing) {
  test_support::TempDir dir;
  const std::string at = dir.path().string();
  const std::string texts[] = {
      "ATTACH 'file:" + at + "/a.db?vfs=unix' AS a",
      "ATTACH DATABASE '" + at + "/b.db' AS b",
      "ATTACH ':memory:' AS m",
      "VACUUM INTO '" + at + "/c.db'",
      "VACUUM INTO 'file:" + at + "/d.db?vfs=unix'",
      "SELECT load_extension('" + at + "/e')",
      "PRAGMA temp_store_directory = '" + at + "'",
  };
  auto db = open_database_file(dir.file("main.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("PRAGMA journal_mode = DELETE; CREATE TABLE t(a INTEGER) STRICT; INSERT INTO t VALUES (1);"));
  for (const std::string& text : texts) {
    auto r = db->exec(text);
    EXPECT_FALSE(r) << text;
  }
  EXPECT_FALSE(db->prepare("ATTACH ?1 AS p")) << "a bound name is refused as well";
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"main.db"});
  // Ordinary statements still work on the connection.
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES (2)"));
  EXPECT_EQ(*db->query_int64("SELECT sum(a) FROM t"), 3);
  EXPECT_EQ(*db->query_int64("SELECT count(*) FROM pragma_table_info('t')"), 1);
}

// attach() joins a database named below an opened folder, one at a time;
// SQL text attaches nothing besides, even while one is attached.
TEST(SqliteNoFilesBySql, AttachTakesOnlyADatabaseNamedBelowAFolder) {
  test_support::TempDir dir;
  {
    auto other = open_database_file(dir.file("other.db"));
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec("CREATE TABLE u(b INTEGER) STRICT; INSERT INTO u VALUES (5);"));
  }
  auto folder = BeneathDir::open_root(RootName::named(dir.path()));
  ASSERT_TRUE(folder);
  auto db = Database::open_in_memory();
  ASSERT_TRUE(db);
  auto name = sqlite_vfs::name_database(*folder, "other.db");
  ASSERT_TRUE(name);
  ASSERT_TRUE(db->attach(*name, "other"));
  EXPECT_EQ(*db->query_int64("SELECT b FROM other.u"), 5);
  EXPECT_FALSE(db->attach(*name, "again")) << "one at a time";
  EXPECT_FALSE(db->exec("ATTACH '" + dir.file("x.db") + "' AS x"));
  ASSERT_TRUE(db->exec("DETACH DATABASE other"));
  ASSERT_TRUE(db->attach(*name, "other"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.db"));
}

TEST(SqliteNewFile, ImageIsWrittenWholeInWalModeUnderAFreeNameOnly) {
  test_support::TempDir dir;
  auto source = memory_db();
  ASSERT_TRUE(source.exec("CREATE TABLE t(a INTEGER) STRICT; INSERT INTO t VALUES (7); PRAGMA user_version = 3;"));
  const std::string path = dir.file("new.db");
  auto folder = BeneathDir::open_root(RootName::named(dir.path()));
  ASSERT_TRUE(folder);
  ASSERT_TRUE(database_file_missing(*folder, "new.db"));
  auto image = wal_database_image(source);
  ASSERT_TRUE(image);
  ASSERT_TRUE(create_wal_database_file(*image, *folder, "new.db"));
  EXPECT_FALSE(database_file_missing(*folder, "new.db"));
  {
    auto db = open_database_file(path);
    ASSERT_TRUE(db);
    auto mode = db->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode && *mode->step());
    EXPECT_EQ(mode->column_text(0), "wal");
    mode = Statement();
    EXPECT_EQ(*db->query_int64("SELECT a FROM t"), 7);
    EXPECT_EQ(*db->query_int64("PRAGMA user_version"), 3);
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES (8)"));
  }
  // The name is taken now: nothing is written, the file keeps its rows.
  auto other = memory_db();
  ASSERT_TRUE(other.exec("CREATE TABLE u(b TEXT) STRICT;"));
  auto other_image = wal_database_image(other);
  ASSERT_TRUE(other_image);
  EXPECT_FALSE(create_wal_database_file(*other_image, *folder, "new.db"));
  auto db = open_database_file(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(*db->query_int64("SELECT count(*) FROM t"), 2);
  // Only the database itself and what SQLite keeps beside it are there.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"new.db", "new.db-shm", "new.db-wal"}));
}

TEST(SqliteNewFile, OnlyAFreeFileNameCountsAsMissing) {
  test_support::TempDir dir;
  ASSERT_EQ(::symlink("nowhere.db", dir.file("dangling.db").c_str()), 0);
  dir.write("empty.db", "");
  auto folder = BeneathDir::open_root(RootName::named(dir.path()));
  ASSERT_TRUE(folder);
  EXPECT_TRUE(database_file_missing(*folder, "free.db"));
  EXPECT_FALSE(database_file_missing(*folder, "dangling.db"));
  EXPECT_FALSE(database_file_missing(*folder, "empty.db"));
  EXPECT_FALSE(database_file_missing(*folder, "a/free.db"));
  EXPECT_FALSE(database_file_missing(*folder, ""));
  // A folder that does not exist cannot take the image, and no image is no file.
  auto source = memory_db();
  ASSERT_TRUE(source.exec("CREATE TABLE t(a INTEGER) STRICT;"));
  auto image = wal_database_image(source);
  ASSERT_TRUE(image);
  EXPECT_FALSE(create_wal_database_file(*image, *folder, "no/such/folder.db"));
  EXPECT_FALSE(create_wal_database_file("", *folder, "free.db"));
  EXPECT_TRUE(database_file_missing(*folder, "free.db"));
}

}  // namespace
}  // namespace qor::support::sqlite
