#include "support/fs/sqlite_vfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/sqlite/sqlite.h"
#include "tests/support/temp_dir.h"

namespace qor::support::sqlite_vfs_test {
namespace {

namespace fs = std::filesystem;
namespace sq = support::sqlite;
using test_support::TempDir;

const std::string kUserText(3000, 'u');

struct Fixture {
  TempDir dir;
  fs::path folder_path = dir / "store";
  fs::path user = dir / "user.txt";
  BeneathDir folder = [this] {
    fs::create_directories(folder_path);
    return *BeneathDir::open_root(RootName::named(folder_path));
  }();
  Fixture() { test_support::write_file(user, kUserText); }
};

sq::Database open_wal(const BeneathDir& folder, const std::string& name = "s.db") {
  auto db = sq::Database::open(folder, name, sq::OpenOptions{.busy_timeout_ms = 0});
  EXPECT_TRUE(db) << (db ? "" : db.error().message);
  if (!db) return {};
  EXPECT_TRUE(db->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL"));
  return std::move(*db);
}

bool lone_regular_or_absent(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// Two connections of one process on one database exclude each other as
// connections of two processes do, and a reader sees only what was committed.
TEST(SqliteVfs, ConnectionsOfOneProcessLockEachOtherOut) {
  Fixture f;
  sq::Database a = open_wal(f.folder);
  sq::Database b = open_wal(f.folder);
  ASSERT_TRUE(a.exec("CREATE TABLE t(v)"));
  ASSERT_TRUE(a.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
  auto second = b.exec("BEGIN IMMEDIATE");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code & 0xff, SQLITE_BUSY);
  EXPECT_EQ(*b.query_int64("SELECT count(*) FROM t"), 0);
  ASSERT_TRUE(a.exec("COMMIT"));
  EXPECT_EQ(*b.query_int64("SELECT count(*) FROM t"), 1);
  ASSERT_TRUE(b.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (2); COMMIT"));
  EXPECT_EQ(*a.query_int64("SELECT sum(v) FROM t"), 3);
  // A checkpoint waits for no reader and leaves every row in the database.
  ASSERT_TRUE(a.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
}

// SQLite's own VFS, in the same process, takes the same lock bytes: a
// writer through either keeps the other out.
TEST(SqliteVfs, LocksExcludeConnectionsOfSqlitesOwnVfs) {
  Fixture f;
  sq::Database ours = open_wal(f.folder);
  ASSERT_TRUE(ours.exec("CREATE TABLE t(v); INSERT INTO t VALUES (7)"));
  sqlite3* theirs = nullptr;
  ASSERT_EQ(sqlite3_open_v2((f.folder_path / "s.db").c_str(), &theirs, SQLITE_OPEN_READWRITE, "unix"), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(theirs, "SELECT v FROM t", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 7);
  sqlite3_finalize(st);
  ASSERT_TRUE(ours.exec("BEGIN IMMEDIATE"));
  EXPECT_EQ(sqlite3_exec(theirs, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_BUSY);
  ASSERT_TRUE(ours.exec("COMMIT"));
  ASSERT_EQ(sqlite3_exec(theirs, "BEGIN IMMEDIATE; INSERT INTO t VALUES (8)", nullptr, nullptr, nullptr), SQLITE_OK);
  auto blocked = ours.exec("BEGIN IMMEDIATE");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code & 0xff, SQLITE_BUSY);
  ASSERT_EQ(sqlite3_exec(theirs, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(*ours.query_int64("SELECT sum(v) FROM t"), 15);
  sqlite3_close_v2(theirs);
}

enum class Plant { hard_link, symlink, fifo };

void plant(const Fixture& f, const fs::path& at, Plant kind) {
  std::error_code ec;
  fs::remove(at, ec);
  switch (kind) {
    case Plant::hard_link: fs::create_hard_link(f.user, at); break;
    case Plant::symlink: fs::create_symlink(f.user, at); break;
    case Plant::fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
  }
}

// What stands at a companion's name that holds nothing of SQLite's is
// replaced as a name: the database works, the user's file keeps its bytes.
TEST(SqliteVfs, CompanionsThatAreNotSqlitesAreReplacedAsNames) {
  const struct {
    const char* suffix;
    Plant kind;
  } cases[] = {
      {"-shm", Plant::hard_link}, {"-shm", Plant::symlink}, {"-shm", Plant::fifo},
      {"-wal", Plant::hard_link}, {"-wal", Plant::symlink}, {"-wal", Plant::fifo},
      {"-journal", Plant::hard_link}, {"-journal", Plant::symlink}, {"-journal", Plant::fifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.suffix) + " " + std::to_string(static_cast<int>(c.kind)));
    Fixture f;
    {
      sq::Database db = open_wal(f.folder);
      ASSERT_TRUE(db.exec("CREATE TABLE t(v); INSERT INTO t VALUES (1)"));
    }
    const fs::path at = f.folder_path / (std::string("s.db") + c.suffix);
    plant(f, at, c.kind);
    {
      // A rollback-journal connection meets "-journal"; the others WAL's files.
      const bool journal = std::string(c.suffix) == "-journal";
      auto db = sq::Database::open(f.folder, "s.db", sq::OpenOptions{.busy_timeout_ms = 0});
      ASSERT_TRUE(db) << db.error().message;
      if (journal) {
        ASSERT_TRUE(db->exec("PRAGMA journal_mode = DELETE"));
      }
      ASSERT_TRUE(db->exec("INSERT INTO t VALUES (2)"));
      EXPECT_EQ(*db->query_int64("SELECT sum(v) FROM t"), 3);
      EXPECT_TRUE(lone_regular_or_absent(at));
    }
    EXPECT_EQ(test_support::read_file(f.user), kUserText);
    EXPECT_EQ(fs::hard_link_count(f.user), 1u);
    EXPECT_TRUE(lone_regular_or_absent(at));
  }
}

// The database itself is used only as a regular file of one name; a WAL or
// journal with other names that may hold the database's data is refused.
TEST(SqliteVfs, RefusesADatabaseOrLogThatIsNotItsOwn) {
  const std::string break_the_link =
      "copy the file and rename the copy over it to break the link, then open the database again";
  const struct {
    const char* name;
    const char* at;
    Plant kind;
    std::string reason;
  } cases[] = {
      {"database hard link", "s.db", Plant::hard_link,
       "the database file has other names (a hard link), and writing it would change the file under those names "
       "too, so it is not opened; " + break_the_link},
      {"database link", "s.db", Plant::symlink, "not a regular file (a link, a FIFO or a device); it is not opened"},
      {"database FIFO", "s.db", Plant::fifo, "not a regular file (a link, a FIFO or a device); it is not opened"},
      {"WAL of the user's database", "s.db-wal", Plant::hard_link,
       "the write-ahead log has other names (a hard link) and may hold the database's committed data: writing it "
       "would change the file under those names too, so it is not opened; " + break_the_link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    {
      sq::Database db = open_wal(f.folder);
      ASSERT_TRUE(db.exec("CREATE TABLE t(v); INSERT INTO t VALUES (1)"));
    }
    if (std::string(c.at) == "s.db-wal") {
      // The user's file begins as a write-ahead log does.
      test_support::write_file(f.user, std::string("\x37\x7f\x06\x82", 4) + kUserText);
    } else {
      fs::copy_file(f.folder_path / "s.db", f.user, fs::copy_options::overwrite_existing);
    }
    const std::string before = test_support::read_file(f.user);
    plant(f, f.folder_path / c.at, c.kind);
    // The database is refused as it opens; its log at the first statement.
    auto db = sq::Database::open(f.folder, "s.db", sq::OpenOptions{.busy_timeout_ms = 0});
    sq::SqliteError error;
    if (db) {
      auto write = db->exec("INSERT INTO t VALUES (2)");
      ASSERT_FALSE(write);
      error = write.error();
    } else {
      error = db.error();
    }
    EXPECT_EQ(error.code & 0xff, SQLITE_CANTOPEN);
    EXPECT_EQ(error.message, "unable to open database file: " + (f.folder_path / c.at).string() + ": " + c.reason);
    EXPECT_EQ(test_support::read_file(f.user), before);
  }
}

// A new database file is created whole below its folder, never through a
// link at its name.
TEST(SqliteVfs, NewDatabaseFileIsMadeOnlyWhereNothingStands) {
  Fixture f;
  auto scratch = sq::Database::open_in_memory();
  ASSERT_TRUE(scratch);
  ASSERT_TRUE(scratch->exec("CREATE TABLE t(v); INSERT INTO t VALUES (5)"));
  auto image = sq::wal_database_image(*scratch);
  ASSERT_TRUE(image);
  EXPECT_TRUE(sq::database_file_missing(f.folder, "n.db"));
  ASSERT_TRUE(sq::create_wal_database_file(*image, f.folder, "n.db"));
  EXPECT_FALSE(sq::create_wal_database_file(*image, f.folder, "n.db"));
  fs::create_symlink(f.user, f.folder_path / "l.db");
  EXPECT_FALSE(sq::database_file_missing(f.folder, "l.db"));
  EXPECT_FALSE(sq::create_wal_database_file(*image, f.folder, "l.db"));
  EXPECT_EQ(test_support::read_file(f.user), kUserText);
  auto db = sq::Database::open(f.folder, "n.db");
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(*db->query_int64("SELECT v FROM t"), 5);
  EXPECT_FALSE(sq::Database::open(f.folder, "../s.db"));
  EXPECT_FALSE(sq::Database::open(f.folder, "a/s.db"));
}

// A companion that is not SQLite's own may be the very file another
// connection still writes (a name given to it, or its name moved, after that
// connection opened it): while one has the database open it is never
// replaced, whatever it holds; that connection goes on unharmed, every
// commit kept. (The other connection is one of this VFS: one of SQLite's
// own VFS in this process would lose its locks whenever any descriptor of
// the file closes, as POSIX locks do; the tests through the programs use
// it from another process.)
TEST(SqliteVfs, ACompanionIsNeverReplacedWhileAnotherConnectionHasTheDatabaseOpen) {
  const struct {
    const char* name;
    const char* suffix;
    bool hard_link;  // else the name is moved away and a link to it put in its place
  } cases[] = {
      {"an empty -wal given a second name", "-wal", true},
      {"a -shm given a second name", "-shm", true},
      {"a -wal moved away, a link in its place", "-wal", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    sq::Database theirs = open_wal(f.folder);
    ASSERT_TRUE(theirs.exec("CREATE TABLE t(v); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(theirs.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    const fs::path at = f.folder_path / (std::string("s.db") + c.suffix);
    ASSERT_TRUE(fs::exists(at));
    if (c.hard_link) {
      fs::create_hard_link(at, f.dir / "backup");
    } else {
      fs::rename(at, f.dir / "moved");
      fs::create_symlink(f.dir / "moved", at);
    }

    {
      auto ours = sq::Database::open(f.folder, "s.db", sq::OpenOptions{.busy_timeout_ms = 0});
      ASSERT_TRUE(ours) << ours.error().message;
      auto write = ours->exec("INSERT INTO t VALUES (100)");
      ASSERT_FALSE(write);
      EXPECT_EQ(write.error().code & 0xff, SQLITE_CANTOPEN);
      EXPECT_NE(write.error().message.find(at.string() + ": "), std::string::npos) << write.error().message;
      EXPECT_NE(write.error().message.find("while another connection has the database open"), std::string::npos)
          << write.error().message;
    }

    for (int v = 3; v <= 5; ++v) ASSERT_TRUE(theirs.exec("INSERT INTO t VALUES (" + std::to_string(v) + ")"));
    EXPECT_EQ(*theirs.query_int64("SELECT sum(v) FROM t"), 15);
    auto check = theirs.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check && *check->step());
    EXPECT_EQ(*check->get_text(0), "ok");
    check = sq::Statement();
    theirs = sq::Database();

    sq::Database after = open_wal(f.folder);
    EXPECT_EQ(*after.query_int64("SELECT sum(v) FROM t"), 15);
    ASSERT_TRUE(after.exec("INSERT INTO t VALUES (6)"));
    EXPECT_EQ(*after.query_int64("SELECT sum(v) FROM t"), 21);
  }
}

// sqlite3_system_errno() after a failed open gives the system's error, as
// with SQLite's own VFS; a refusal by rule is no system error.
TEST(SqliteVfs, SystemErrnoOfAFailedOpen) {
  const struct {
    const char* name;
    bool hard_link;
    int flags;
    int system_errno;
  } cases[] = {
      {"missing, not created", false, SQLITE_OPEN_READWRITE, ENOENT},
      {"a file with other names", true, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.hard_link) fs::create_hard_link(f.user, f.folder_path / "s.db");
    auto name = sqlite_vfs::name_database(f.folder, "s.db");
    ASSERT_TRUE(name);
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite_vfs::open_connection(*name, c.flags, &db), SQLITE_CANTOPEN);
    EXPECT_EQ(sqlite3_system_errno(db), c.system_errno);
    sqlite3_close_v2(db);
  }
}

// An empty "-wal" does not exist to SQLite's own VFS: a rollback-mode
// database beside one stays in rollback mode.
TEST(SqliteVfs, AnEmptyWalBesideARollbackDatabaseLeavesItInRollbackMode) {
  Fixture f;
  auto journal_mode = [](sq::Database& db) {
    auto st = db.prepare("PRAGMA journal_mode");
    EXPECT_TRUE(st && *st->step());
    return st ? *st->get_text(0) : std::string();
  };
  {
    auto db = sq::Database::open(f.folder, "s.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("PRAGMA journal_mode = DELETE; CREATE TABLE t(v); INSERT INTO t VALUES (1)"));
  }
  test_support::write_file(f.folder_path / "s.db-wal", "");
  auto db = sq::Database::open(f.folder, "s.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES (2)"));
  EXPECT_EQ(journal_mode(*db), "delete");
  EXPECT_EQ(*db->query_int64("SELECT sum(v) FROM t"), 3);
  EXPECT_EQ(fs::file_size(f.folder_path / "s.db-wal"), 0u);
  EXPECT_FALSE(fs::exists(f.folder_path / "s.db-shm"));
}

// Reads through the mapping see what the file holds as it grows and
// shrinks, by this connection's writes and by another's.
TEST(SqliteVfs, MappedReadsFollowTheFileAsConnectionsGrowAndShrinkIt) {
  Fixture f;
  // auto_vacuum shrinks the file at each checkpoint (VACUUM itself is
  // refused on our connections: it attaches a database). It is set before
  // the database is first written, so before WAL mode.
  auto made = sq::Database::open(f.folder, "s.db", sq::OpenOptions{.busy_timeout_ms = 0});
  ASSERT_TRUE(made);
  ASSERT_TRUE(made->exec("PRAGMA auto_vacuum = FULL"));
  sq::Database mapped = open_wal(f.folder);
  ASSERT_TRUE(mapped.exec("PRAGMA mmap_size = 1073741824; CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)"));
  sq::Database other = open_wal(f.folder);
  auto fill = [](sq::Database& db, int from, int to) {
    return db.exec("WITH RECURSIVE n(k) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT k + 1 FROM n WHERE k < " +
                   std::to_string(to) + ") INSERT INTO t SELECT k, randomblob(3000) FROM n; "
                   "PRAGMA wal_checkpoint(TRUNCATE)");
  };
  const std::string sum = "SELECT sum(k), sum(length(v)) FROM t";
  auto both = [&](sq::Database& db) {
    auto st = db.prepare(sum);
    EXPECT_TRUE(st && *st->step());
    return std::to_string(*st->get_int64(0)) + "/" + std::to_string(*st->get_int64(1));
  };
  ASSERT_TRUE(fill(mapped, 1, 500));
  EXPECT_EQ(both(mapped), "125250/1500000");
  ASSERT_TRUE(fill(other, 501, 3000));
  EXPECT_EQ(both(mapped), "4501500/9000000");
  EXPECT_EQ(both(mapped), both(other));
  const auto grown = fs::file_size(f.folder_path / "s.db");
  ASSERT_TRUE(other.exec("DELETE FROM t WHERE k > 10; PRAGMA wal_checkpoint(TRUNCATE)"));
  EXPECT_LT(fs::file_size(f.folder_path / "s.db"), grown / 10);
  EXPECT_EQ(both(mapped), "55/30000");
  ASSERT_TRUE(fill(mapped, 11, 2000));
  EXPECT_EQ(both(other), "2001000/6000000");
  EXPECT_EQ(both(mapped), both(other));
}

}  // namespace
}  // namespace qor::support::sqlite_vfs_test
