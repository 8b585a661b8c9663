#include "support/fs/sqlite_vfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/sqlite/sqlite.h"
#include "tests/support/temp_dir.h"

namespace qor::support::sqlite_vfs {

// What googletest prints of a failed comparison: the paths as text.
void PrintTo(const KeptDatabase& k, std::ostream* os) {
  *os << "{database " << k.database << ", kept " << (k.kept.empty() ? "(none)" : k.kept) << ", log "
      << (k.log.empty() ? "(removed)" : k.log) << "}";
}
void PrintTo(const MovedDatabase& m, std::ostream* os) { *os << "{database " << m.database << ", kept " << m.kept << "}"; }

}  // namespace qor::support::sqlite_vfs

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

// The database itself is used only as a regular file of one name; a WAL
// with other names that may hold the database's data is refused.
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
      {"database link", "s.db", Plant::symlink, "a symbolic link stands at this name; it is not followed"},
      {"database FIFO", "s.db", Plant::fifo, "not a regular file (a FIFO, a device or a socket); it is not opened"},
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

// ---- The companion table: ours beside SQLite's own on the same plant ----

// Another process with the database open, through SQLite's own VFS or ours,
// in WAL or a rollback mode, opening the file `also_open` by a descriptor of its own and
// keeping it open when asked. It commits a row when asked, holds a read transaction open when
// asked, and closes its connection and ends when destroyed (or is killed,
// as a writer that dies).
class OtherProcess {
 public:
  enum class Vfs { unix, ours };
  OtherProcess(const fs::path& database, Vfs vfs, bool wal, const fs::path& also_open = {}) {
    int to_child[2], to_parent[2];
    if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(to_parent[0]);
      child(database, vfs, wal, also_open, to_child[0], to_parent[1]);
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);
    out_ = to_child[1];
    in_ = to_parent[0];
    ready_ = answer() == 'r';
  }
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;
  ~OtherProcess() { end('q'); }
  bool ready() const { return ready_; }
  // Commits row `v`; true when the commit succeeded.
  bool commit(int v) {
    const char cmd[5] = {'c', static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff), 0, 0};
    if (::write(out_, cmd, 5) != 5) return false;
    return answer() == '1';
  }
  // Ends at once, as a killed writer, its connection never closed.
  void die() { end('k'); }
  // Opens the database file through a descriptor of its own and closes it,
  // as a program reading the file does: the process loses its record locks
  // on the file (SQLite's own VFS's), its connection going on regardless.
  bool read_the_file_itself() {
    if (::write(out_, "d", 1) != 1) return false;
    return answer() == '1';
  }
  // Begins a read transaction and reads, holding its snapshot until
  // end_read().
  bool begin_read() {
    if (::write(out_, "b", 1) != 1) return false;
    return answer() == '1';
  }
  bool end_read() {
    if (::write(out_, "e", 1) != 1) return false;
    return answer() == '1';
  }
  // Writes every frame of its log into the database and empties the log.
  bool checkpoint() {
    if (::write(out_, "t", 1) != 1) return false;
    return answer() == '1';
  }
  // Opens the file `also_open` named at the start, and keeps it open.
  bool open_also() {
    if (::write(out_, "o", 1) != 1) return false;
    return answer() == '1';
  }
  // Opens the database `also_open` named at the start with a second
  // connection in WAL mode, reads it and keeps it open: a program that holds
  // two databases.
  bool hold_another_database() {
    if (::write(out_, "a", 1) != 1) return false;
    return answer() == '1';
  }
  // Writes back every frame of its log into the database, the log kept.
  bool checkpoint_passive() {
    if (::write(out_, "p", 1) != 1) return false;
    return answer() == '1';
  }
  // Opens the wal-index file through a descriptor of its own and closes it:
  // the process loses its record locks on it, its connection going on.
  bool read_its_wal_index_itself() {
    if (::write(out_, "s", 1) != 1) return false;
    return answer() == '1';
  }

 private:
  [[noreturn]] static void child(const fs::path& database, Vfs vfs, bool wal, const fs::path& also_open, int in,
                                 int out) {
    sqlite3* db = nullptr;
    std::optional<BeneathDir> folder;
    std::optional<sq::Database> ours;
    bool ok = false;
    if (vfs == Vfs::unix) {
      ok = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, "unix") == SQLITE_OK;
    } else {
      auto root = BeneathDir::open_root(RootName::named(database.parent_path()));
      if (root) {
        folder = std::move(*root);
        auto opened = sq::Database::open(*folder, database.filename().string());
        if (opened) {
          ours = std::move(*opened);
          db = ours->raw();
          ok = true;
        }
      }
    }
    const char* setup = wal ? "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; SELECT count(*) FROM t"
                            : "PRAGMA journal_mode = DELETE; SELECT count(*) FROM t";
    ok = ok && sqlite3_exec(db, setup, nullptr, nullptr, nullptr) == SQLITE_OK;
    (void)!::write(out, ok ? "r" : "x", 1);
    for (;;) {
      char cmd[5];
      if (::read(in, cmd, 1) != 1 || cmd[0] == 'k') ::_exit(0);
      if (cmd[0] == 'q') break;
      if (cmd[0] == 'd') {
        const int fd = ::open(database.c_str(), O_RDONLY | O_CLOEXEC);
        (void)!::write(out, fd >= 0 && ::close(fd) == 0 ? "1" : "0", 1);
        continue;
      }
      if (cmd[0] == 'o') {
        (void)!::write(out, ::open(also_open.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? "1" : "0", 1);
        continue;
      }
      if (cmd[0] == 's') {
        const int fd = ::open((database.string() + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
        (void)!::write(out, fd >= 0 && ::close(fd) == 0 ? "1" : "0", 1);
        continue;
      }
      if (cmd[0] == 'a') {
        sqlite3* second = nullptr;
        const bool held =
            sqlite3_open_v2(also_open.c_str(), &second, SQLITE_OPEN_READWRITE, "unix") == SQLITE_OK &&
            sqlite3_exec(second, "PRAGMA journal_mode = WAL; SELECT count(*) FROM t", nullptr, nullptr, nullptr) ==
                SQLITE_OK;
        (void)!::write(out, held ? "1" : "0", 1);  // kept open until the process ends
        continue;
      }
      if (cmd[0] == 'b' || cmd[0] == 'e' || cmd[0] == 't' || cmd[0] == 'p') {
        const char* sql = cmd[0] == 'b'   ? "BEGIN; SELECT count(*) FROM t"
                          : cmd[0] == 'e' ? "COMMIT"
                          : cmd[0] == 't' ? "PRAGMA wal_checkpoint(TRUNCATE)"
                                          : "PRAGMA wal_checkpoint(PASSIVE)";
        (void)!::write(out, sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? "1" : "0", 1);
        continue;
      }
      if (::read(in, cmd + 1, 4) != 4) ::_exit(0);
      const int v = static_cast<unsigned char>(cmd[1]) | static_cast<unsigned char>(cmd[2]) << 8;
      const std::string sql = "INSERT INTO t(v) VALUES (" + std::to_string(v) + ")";
      (void)!::write(out, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK ? "1" : "0", 1);
    }
    if (vfs == Vfs::unix) sqlite3_close_v2(db);
    ours.reset();
    ::_exit(0);
  }
  char answer() {
    char c = 0;
    return ::read(in_, &c, 1) == 1 ? c : 0;
  }
  void end(char how) {
    if (pid_ <= 0) return;
    (void)!::write(out_, &how, 1);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
    ::close(in_);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  bool ready_ = false;
};

// What stands at the companion's name.
enum class Stand {
  link,            // a link to the user's file
  dangling_link,   // a link to nothing
  moved_log_link,  // the log itself moved aside, a link to it at its name
  fifo,
  folder,
  other_names,      // the user's file, given the companion's name too
  log_other_names,  // the log itself, given a second name
  garbage,          // a file of one name holding the user's text
  hot_journal,       // a killed writer's hot journal, as it left it
  hot_journal_link,  // the same moved aside, a link to it at its name
};

const char* stand_name(Stand s) {
  switch (s) {
    case Stand::link: return "a link to the user's file";
    case Stand::dangling_link: return "a link to nothing";
    case Stand::moved_log_link: return "a link to the log moved aside";
    case Stand::fifo: return "a FIFO";
    case Stand::folder: return "a folder";
    case Stand::other_names: return "the user's file with a second name";
    case Stand::log_other_names: return "the log with a second name";
    case Stand::garbage: return "a file of garbage";
    case Stand::hot_journal: return "a hot journal";
    case Stand::hot_journal_link: return "a link to a hot journal moved aside";
  }
  return "?";
}

enum class Other { nobody, unix_wal, ours_wal, unix_rollback };

const char* other_name(Other o) {
  switch (o) {
    case Other::nobody: return "nobody else";
    case Other::unix_wal: return "SQLite's own VFS in WAL mode";
    case Other::ours_wal: return "ours in another process";
    case Other::unix_rollback: return "SQLite's own VFS in a rollback mode";
  }
  return "?";
}

// One run over a plant: what a connection saw and what it left.
struct Outcome {
  int open_rc = SQLITE_OK;  // of the first statement
  int write_rc = SQLITE_OK;
  int system_errno = 0;     // after the first failure
  std::optional<std::string> rows_seen;  // the values read, in order
  std::string message;
  std::string refusal;  // ours: why the VFS refused
};

// The values of every row of t, in order, joined by ",".
constexpr const char* kValues = "SELECT coalesce(group_concat(v), '') FROM (SELECT v FROM t ORDER BY v)";

Outcome run_connection(sqlite3* db) {
  Outcome o;
  sqlite3_busy_timeout(db, 0);
  sqlite3_stmt* st = nullptr;
  o.open_rc = sqlite3_prepare_v2(db, kValues, -1, &st, nullptr);
  if (o.open_rc == SQLITE_OK) {
    o.open_rc = sqlite3_step(st);
    if (o.open_rc == SQLITE_ROW) {
      o.rows_seen = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      o.open_rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(st);
  if (o.open_rc != SQLITE_OK) {
    o.system_errno = sqlite3_system_errno(db);
    o.message = sqlite3_errmsg(db);
    o.refusal = sqlite_vfs::last_refusal();
    return o;
  }
  o.write_rc = sqlite3_exec(db, "INSERT INTO t(v) VALUES (1000)", nullptr, nullptr, nullptr);
  if (o.write_rc != SQLITE_OK) {
    o.system_errno = sqlite3_system_errno(db);
    o.message = sqlite3_errmsg(db);
    o.refusal = sqlite_vfs::last_refusal();
  }
  return o;
}

// A plant: a database with its rows in a folder of its own, the user's
// file beside it, and what the row puts at the companion's name.
struct TablePlant {
  TempDir dir;
  fs::path folder = dir / "db";
  fs::path user = dir / "user.txt";
  fs::path aside = dir / "aside";
  fs::path database = folder / "s.db";
  std::vector<int> committed;  // the values of the rows committed before the run
};

std::string joined(std::vector<int> values) {
  std::sort(values.begin(), values.end());
  std::string out;
  for (const int v : values) out += (out.empty() ? "" : ",") + std::to_string(v);
  return out;
}

constexpr int kBaseRows = 20;

// Makes the plant's database: `kBaseRows` rows, checkpointed, in WAL mode or
// a rollback mode; then, for the stands that need one, a killed writer's
// log with five more committed rows, or a killed writer's hot journal of a
// transaction that changed every row and added three.
void make_database(TablePlant& p, bool wal, Stand stand) {
  fs::create_directories(p.folder);
  test_support::write_file(p.user, kUserText);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(p.database.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix"),
              SQLITE_OK);
    std::string sql = wal ? "PRAGMA journal_mode = WAL;" : "PRAGMA journal_mode = DELETE;";
    sql += "CREATE TABLE t(v INTEGER, pad BLOB);";
    for (int v = 1; v <= kBaseRows; ++v) sql += "INSERT INTO t VALUES (" + std::to_string(v) + ", zeroblob(3000));";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
  }
  for (int v = 1; v <= kBaseRows; ++v) p.committed.push_back(v);
  if (stand == Stand::moved_log_link || stand == Stand::log_other_names) {
    OtherProcess writer(p.database, OtherProcess::Vfs::unix, true);
    ASSERT_TRUE(writer.ready());
    for (int v = 21; v <= 25; ++v) {
      ASSERT_TRUE(writer.commit(v));
      p.committed.push_back(v);
    }
    writer.die();
  }
  if (stand == Stand::hot_journal || stand == Stand::hot_journal_link) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      sqlite3* db = nullptr;
      sqlite3_open_v2(p.database.c_str(), &db, SQLITE_OPEN_READWRITE, "unix");
      // A small cache spills the changed pages into the database file
      // before the commit, the journal holding what they were.
      sqlite3_exec(db,
                   "PRAGMA cache_size = 2; PRAGMA cache_spill = 2; BEGIN; UPDATE t SET v = v + 100;"
                   "INSERT INTO t VALUES (200, zeroblob(3000)); INSERT INTO t VALUES (201, zeroblob(3000));"
                   "INSERT INTO t VALUES (202, zeroblob(3000));",
                   nullptr, nullptr, nullptr);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(fs::exists(p.folder / "s.db-journal"));
  }
}

// Puts `stand` at `at`; what stood there (another connection's file) is
// moved aside first when it was there.
void put(const TablePlant& p, const fs::path& at, Stand stand) {
  std::error_code ec;
  if (stand == Stand::moved_log_link || stand == Stand::hot_journal_link) {
    fs::rename(at, p.aside);
    fs::create_symlink(p.aside, at);
    return;
  }
  if (stand == Stand::log_other_names) {
    fs::create_hard_link(at, p.aside);
    return;
  }
  if (stand == Stand::hot_journal) return;
  if (fs::exists(fs::symlink_status(at))) fs::rename(at, p.dir / "was-there");
  switch (stand) {
    case Stand::link: fs::create_symlink(p.user, at); break;
    case Stand::dangling_link: fs::create_symlink(p.dir / "nothing", at); break;
    case Stand::fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
    case Stand::folder: fs::create_directory(at); break;
    case Stand::other_names: fs::create_hard_link(p.user, at); break;
    case Stand::garbage: test_support::write_file(at, kUserText); break;
    default: break;
  }
}

// Takes the stand away again (the moved file back at its name) once every
// connection has closed, so what was committed can be counted.
void restore(const TablePlant& p, const fs::path& at, Stand stand) {
  std::error_code ec;
  if (stand == Stand::moved_log_link || stand == Stand::hot_journal_link) {
    fs::remove(at, ec);
    fs::rename(p.aside, at, ec);
    return;
  }
  if (stand == Stand::folder) fs::remove_all(at, ec);
  else if (fs::is_symlink(at)) fs::remove(at, ec);
  else if (stand == Stand::fifo) fs::remove(at, ec);
}

// The values of the rows of t (kValues) and the integrity check's answer,
// as SQLite's own VFS finds them; "?" when it cannot read them.
std::string values_of(const fs::path& database, std::string* integrity = nullptr) {
  sqlite3* db = nullptr;
  std::string values = "?";
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, "unix") == SQLITE_OK) {
    for (const bool check : {false, true}) {
      if (check && integrity == nullptr) break;
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, check ? "PRAGMA integrity_check" : kValues, -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW) {
        (check ? *integrity : values) = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
      sqlite3_finalize(st);
    }
  }
  sqlite3_close_v2(db);
  return values;
}

// The first column of the first row `sql` gives on `database` through
// SQLite's own VFS ("?" when it cannot be read).
std::string read_one(const fs::path& database, const char* sql) {
  sqlite3* db = nullptr;
  std::string found = "?";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, "unix") == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    found = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  return found;
}

struct RowResult {
  Outcome outcome;
  bool other_committed = false;   // the other connection's commit after ours succeeded
  std::string left, expected;     // the rows' values at the end, and those committed
  bool uncommitted_seen = false;  // rows read that were never committed
  bool user_file_changed = false;
  bool link_replaced = false;
};

// Runs one row on a fresh plant, through `open_ours` (ours) or SQLite's own.
RowResult run_row(const std::string& companion, Stand stand, Other other, bool ours) {
  RowResult r;
  TablePlant p;
  const bool wal = companion != "-journal";
  make_database(p, wal, stand);
  if (::testing::Test::HasFatalFailure()) return r;
  const fs::path at = p.folder / ("s.db" + companion);
  std::optional<OtherProcess> holder;
  if (other != Other::nobody) {
    holder.emplace(p.database, other == Other::ours_wal ? OtherProcess::Vfs::ours : OtherProcess::Vfs::unix,
                   other != Other::unix_rollback);
    EXPECT_TRUE(holder->ready());
  }
  put(p, at, stand);
  const bool was_link = fs::is_symlink(at);
  std::vector<int> committed = p.committed;
  {
    std::optional<BeneathDir> folder;
    std::optional<sq::Database> db;
    sqlite3* raw = nullptr;
    if (ours) {
      folder = *BeneathDir::open_root(RootName::named(p.folder));
      auto opened = sq::Database::open(*folder, "s.db", sq::OpenOptions{.busy_timeout_ms = 0});
      EXPECT_TRUE(opened) << opened.error().message;
      if (!opened) return r;
      db = std::move(*opened);
      raw = db->raw();
    } else {
      EXPECT_EQ(sqlite3_open_v2(p.database.c_str(), &raw, SQLITE_OPEN_READWRITE, "unix"), SQLITE_OK);
    }
    r.outcome = run_connection(raw);
    if (r.outcome.rows_seen && *r.outcome.rows_seen != joined(committed)) r.uncommitted_seen = true;
    if (r.outcome.open_rc == SQLITE_OK && r.outcome.write_rc == SQLITE_OK) committed.push_back(1000);
    // The other connection goes on after ours.
    if (holder && holder->commit(2000)) {
      r.other_committed = true;
      committed.push_back(2000);
    }
    if (!ours) sqlite3_close_v2(raw);
  }
  r.link_replaced = was_link && !fs::is_symlink(at);
  holder.reset();
  restore(p, at, stand);
  r.left = values_of(p.database);
  r.expected = joined(committed);
  r.user_file_changed = test_support::read_file(p.user) != kUserText || fs::hard_link_count(p.user) != 1;
  return r;
}

// Every row: what stands at a companion's name, while who else has the
// database open, run through ours and through SQLite's own VFS on plants
// made alike. Where SQLite's own refuses, ours refuses, with the same
// system errno where both meet one at the open; ours loses no committed
// row, shows none that was not committed, leaves the user's file as it
// was and replaces no link, wherever SQLite's own does or not.
TEST(SqliteVfs, CompanionTableOursBesideSqlitesOwn) {
  struct Row {
    const char* companion;
    Stand stand;
    Other other;
  };
  std::vector<Row> rows;
  for (const char* companion : {"-wal", "-shm"}) {
    for (const Stand stand : {Stand::link, Stand::dangling_link, Stand::fifo, Stand::folder, Stand::other_names}) {
      for (const Other other : {Other::nobody, Other::unix_wal, Other::ours_wal}) rows.push_back({companion, stand, other});
    }
    rows.push_back({companion, Stand::garbage, Other::nobody});
  }
  rows.push_back({"-shm", Stand::garbage, Other::unix_wal});
  rows.push_back({"-shm", Stand::garbage, Other::ours_wal});
  rows.push_back({"-wal", Stand::moved_log_link, Other::nobody});
  rows.push_back({"-wal", Stand::log_other_names, Other::nobody});
  for (const Stand stand :
       {Stand::link, Stand::dangling_link, Stand::fifo, Stand::folder, Stand::other_names, Stand::garbage}) {
    for (const Other other : {Other::nobody, Other::unix_rollback}) {
      // (SQLite's own other connection would wait for ever opening the FIFO.)
      if (stand != Stand::fifo || other == Other::nobody) rows.push_back({"-journal", stand, other});
    }
  }
  rows.push_back({"-journal", Stand::hot_journal, Other::nobody});
  rows.push_back({"-journal", Stand::hot_journal_link, Other::nobody});

  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.companion) + ": " + stand_name(row.stand) + ", " + other_name(row.other));
    // SQLite's own opens a FIFO at "-journal" to see whether it is a hot
    // journal, and that open waits for a writer that never comes: it is not
    // run there (it would never answer), and counts as refusing.
    const bool theirs_blocks = std::string(row.companion) == "-journal" && row.stand == Stand::fifo;
    RowResult theirs;
    if (theirs_blocks) {
      theirs.outcome.open_rc = SQLITE_IOERR;
      theirs.outcome.message = "blocks opening the FIFO";
    } else {
      theirs = run_row(row.companion, row.stand, row.other, false);
    }
    const RowResult ours = run_row(row.companion, row.stand, row.other, true);
    const auto refused = [](const Outcome& o) { return o.open_rc != SQLITE_OK || o.write_rc != SQLITE_OK; };
    if (refused(theirs.outcome)) {
      EXPECT_TRUE(refused(ours.outcome)) << "SQLite's own: " << theirs.outcome.message;
    }
    if ((theirs.outcome.open_rc & 0xff) == SQLITE_CANTOPEN && (ours.outcome.open_rc & 0xff) == SQLITE_CANTOPEN) {
      EXPECT_EQ(ours.outcome.system_errno, theirs.outcome.system_errno);
    }
    if ((theirs.outcome.write_rc & 0xff) == SQLITE_CANTOPEN && (ours.outcome.write_rc & 0xff) == SQLITE_CANTOPEN) {
      EXPECT_EQ(ours.outcome.system_errno, theirs.outcome.system_errno);
    }
    EXPECT_EQ(ours.left, ours.expected) << ours.outcome.message
                                        << (theirs.left != theirs.expected ? " (SQLite's own lost rows too)" : "");
    // Ours never keeps the other connection from committing.
    if (theirs.other_committed) {
      EXPECT_TRUE(ours.other_committed) << ours.outcome.message;
    }
    EXPECT_FALSE(ours.uncommitted_seen);
    EXPECT_FALSE(ours.user_file_changed);
    EXPECT_FALSE(ours.link_replaced);
    // A refusal names the file and why.
    if ((ours.outcome.open_rc & 0xff) == SQLITE_CANTOPEN || (ours.outcome.write_rc & 0xff) == SQLITE_CANTOPEN) {
      EXPECT_NE(ours.outcome.refusal.find("/db/s.db-"), std::string::npos) << ours.outcome.refusal;
    }
  }
}

// The values of t (kValues) and the integrity check as a connection of
// ours reads them.
std::string values_through_ours(const fs::path& folder, std::string* integrity = nullptr) {
  auto root = BeneathDir::open_root(RootName::named(folder));
  if (!root) return "?";
  auto db = sq::Database::open(*root, "s.db", sq::OpenOptions{.create = false, .busy_timeout_ms = 0});
  if (!db) return "? " + db.error().message;
  auto read = [&](const char* sql) -> std::string {
    auto st = db->prepare(sql);
    if (!st) return "? " + st.error().message;
    auto row = st->step();
    if (!row || !*row) return "? " + (row ? std::string("no row") : row.error().message);
    return *st->get_text(0);
  };
  if (integrity != nullptr) *integrity = read("PRAGMA integrity_check");
  return read(kValues);
}

// A log left where a database is missing or empty (a killed writer's
// "-wal" with its database moved away, a hot journal) may hold the only
// copy of committed rows: no database is made or laid over it, the open is
// refused naming it and what to do, nothing is removed, and with the
// database put back beside it every committed row is read.
TEST(SqliteVfs, NoDatabaseIsMadeWhereALogIsLeftAtItsName) {
  for (const std::string companion : {"-wal", "-journal"}) {
    for (const bool empty : {false, true}) {
      SCOPED_TRACE(companion + (empty ? ", an empty database file" : ", no database file"));
      TablePlant p;
      make_database(p, companion == "-wal", companion == "-wal" ? Stand::moved_log_link : Stand::hot_journal);
      if (HasFatalFailure()) return;
      const fs::path log = p.folder / ("s.db" + companion);
      const std::string left = test_support::read_file(log);
      fs::rename(p.database, p.aside);
      if (empty) test_support::write_file(p.database, "");
      BeneathDir folder = *BeneathDir::open_root(RootName::named(p.folder));
      const std::string why = p.database.string() + ": the database file is " + (empty ? "empty" : "missing") +
                              ", but " + log.string() +
                              " is left where its log goes and may hold the only copy of its committed data, which "
                              "SQLite would read over a new database: no database is made there and nothing is "
                              "removed; put the database file back beside it, or move it away, then open the "
                              "database again";
      if (!empty) {
        EXPECT_EQ(sqlite_vfs::database_refusal(folder, "s.db"), why);
        auto scratch = sq::Database::open_in_memory();
        ASSERT_TRUE(scratch && scratch->exec("CREATE TABLE t(v INTEGER, pad BLOB)"));
        EXPECT_FALSE(sq::create_wal_database_file(*sq::wal_database_image(*scratch), folder, "s.db"));
      }
      auto opened = sq::Database::open(folder, "s.db", sq::OpenOptions{.busy_timeout_ms = 0});
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().code & 0xff, SQLITE_CANTOPEN);
      EXPECT_EQ(opened.error().message, "unable to open database file: " + why);
      EXPECT_TRUE(test_support::read_file(log) == left) << log << " changed";
      EXPECT_EQ(fs::exists(p.database), empty);
      if (empty) {
        EXPECT_EQ(fs::file_size(p.database), 0u);
      }
      fs::remove(p.database);
      fs::rename(p.aside, p.database);
      std::string integrity;
      EXPECT_EQ(values_through_ours(p.folder, &integrity), joined(p.committed));
      EXPECT_EQ(integrity, "ok");
    }
  }
}

// A database moved, replaced or removed under its connection strands
// nothing, wherever it went, and nothing is written into the moved file
// (another program may have opened it where it went): as the connection
// closes, the database as it reads it is kept beside its old name, at the
// very name its refused write gave (reserved then), and the log and the
// wal-index are removed only when no other connection of any process uses
// them and while their names still lead to them. A log left for another
// connection reads every row beside the kept copy.
TEST(SqliteVfs, AMovedDatabasesRowsAreKeptBesideItsName) {
  enum class Then { moved, replaced_by_an_older_copy, moved_to_another_file_system, its_log_moved_too };
  enum class Beside {
    nobody,
    a_writer_of_sqlites_own,
    a_reader_holding_a_snapshot,
    sqlites_own_writing_it_where_it_went,
    sqlites_own_having_written_it_where_it_went,
    a_program_taking_the_kept_name,
  };
  const struct {
    const char* name;
    Then then;
    Beside beside;
  } cases[] = {
      {"renamed aside", Then::moved, Beside::nobody},
      {"an older copy renamed over it", Then::replaced_by_an_older_copy, Beside::nobody},
      {"moved to another file system (copied, then removed)", Then::moved_to_another_file_system, Beside::nobody},
      {"its log moved too, the user's file at its name", Then::its_log_moved_too, Beside::nobody},
      {"moved to another file system, a writer of SQLite's own beside it", Then::moved_to_another_file_system,
       Beside::a_writer_of_sqlites_own},
      {"renamed aside, a reader of SQLite's own holding a snapshot", Then::moved, Beside::a_reader_holding_a_snapshot},
      {"renamed aside, SQLite's own writing it at its new name as ours closes", Then::moved,
       Beside::sqlites_own_writing_it_where_it_went},
      {"renamed aside, SQLite's own having written it at its new name and closed", Then::moved,
       Beside::sqlites_own_having_written_it_where_it_went},
      {"renamed aside, a program making a file at the kept name", Then::moved, Beside::a_program_taking_the_kept_name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const fs::path at = f.folder_path / "s.db";
    const fs::path wal = f.folder_path / "s.db-wal";
    const fs::path moved = f.dir / "moved.db";
    (void)sqlite_vfs::take_moved_databases();
    (void)sqlite_vfs::take_kept_databases();
    std::optional<OtherProcess> other, where_it_went;
    std::string kept;
    std::string moved_as_it_went;
    {
      sq::Database db = open_wal(f.folder);
      ASSERT_TRUE(db.exec("PRAGMA wal_autocheckpoint = 0; CREATE TABLE t(v); CREATE TABLE u(v); INSERT INTO t VALUES (1); "
                          "PRAGMA wal_checkpoint(TRUNCATE)"));
      fs::copy_file(at, f.dir / "older.db");
      if (c.beside == Beside::a_writer_of_sqlites_own || c.beside == Beside::a_reader_holding_a_snapshot) {
        other.emplace(at, OtherProcess::Vfs::unix, true);
        ASSERT_TRUE(other->ready());
      }
      if (c.beside == Beside::a_reader_holding_a_snapshot) {
        ASSERT_TRUE(other->begin_read());
      }
      // In the log only; for the older copy also written back, so that the
      // copy is older than the file.
      ASSERT_TRUE(db.exec("INSERT INTO t VALUES (2); INSERT INTO t VALUES (3); INSERT INTO u VALUES (7)"));
      if (c.then == Then::replaced_by_an_older_copy) {
        ASSERT_TRUE(db.exec("PRAGMA wal_checkpoint(PASSIVE)"));
      }
      switch (c.then) {
        case Then::moved: fs::rename(at, moved); break;
        case Then::replaced_by_an_older_copy: fs::rename(f.dir / "older.db", at); break;
        case Then::moved_to_another_file_system:
          fs::copy_file(at, moved);
          fs::remove(at);
          break;
        case Then::its_log_moved_too:
          fs::rename(at, moved);
          fs::rename(wal, f.dir / "moved-log");
          test_support::write_file(wal, kUserText);
          break;
      }
      auto refused = db.exec("INSERT INTO t VALUES (4)");
      ASSERT_FALSE(refused);
      const auto reported = sqlite_vfs::take_moved_databases();
      ASSERT_EQ(reported.size(), 1u);
      EXPECT_EQ(reported[0].database, at.string());
      kept = reported[0].kept;
      EXPECT_TRUE(kept.starts_with(at.string() + ".kept-")) << kept;
      EXPECT_EQ(refused.error().kept, kept);
      EXPECT_NE(refused.error().message.find("what it wrote is then kept in " + kept), std::string::npos)
          << refused.error().message;
      EXPECT_FALSE(db.exec("INSERT INTO t VALUES (4)"));
      EXPECT_TRUE(sqlite_vfs::take_moved_databases().empty());
      if (c.beside == Beside::a_program_taking_the_kept_name) {
        // Another program makes a file of its own at the kept name (as a
        // program making its files exclusively does): the name is ours.
        const int fd = ::open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        EXPECT_LT(fd, 0) << "the kept name was free for another program";
        if (fd >= 0) {
          EXPECT_EQ(::write(fd, "theirs", 6), 6);
          ::close(fd);
        }
      }
      if (c.beside == Beside::sqlites_own_writing_it_where_it_went ||
          c.beside == Beside::sqlites_own_having_written_it_where_it_went) {
        // A program of SQLite's own opens the file at its new name (its own
        // log there) and writes it.
        where_it_went.emplace(moved, OtherProcess::Vfs::unix, true);
        ASSERT_TRUE(where_it_went->ready());
        ASSERT_TRUE(where_it_went->commit(10));
        ASSERT_TRUE(where_it_went->commit(11));
        if (c.beside == Beside::sqlites_own_having_written_it_where_it_went) where_it_went.reset();
      }
      if (c.then == Then::moved && c.beside != Beside::sqlites_own_writing_it_where_it_went &&
          c.beside != Beside::sqlites_own_having_written_it_where_it_went) {
        moved_as_it_went = test_support::read_file(moved);
      }
    }
    // (A program holding the moved file may be one of the log's: the log
    // stays for it.)
    const bool log_stays = c.beside == Beside::a_writer_of_sqlites_own || c.beside == Beside::a_reader_holding_a_snapshot ||
                           c.beside == Beside::sqlites_own_writing_it_where_it_went;
    const std::vector<sqlite_vfs::KeptDatabase> said{{at.string(), kept, log_stays ? wal.string() : ""}};
    EXPECT_EQ(sqlite_vfs::take_kept_databases(), said);
    std::string integrity;
    EXPECT_EQ(values_of(kept, &integrity), "1,2,3");
    EXPECT_EQ(integrity, "ok");
    // The moved file is as it went, or as the program that opened it there
    // wrote it.
    where_it_went.reset();
    if (c.then == Then::moved) {
      const bool written_there = c.beside == Beside::sqlites_own_writing_it_where_it_went ||
                                 c.beside == Beside::sqlites_own_having_written_it_where_it_went;
      EXPECT_EQ(values_of(moved, &integrity), written_there ? "1,10,11" : "1");
      EXPECT_EQ(integrity, "ok");
      // Nor did any page of this connection's log go into it (the other
      // program's log, read over the file, hides those of t; u it never
      // wrote).
      EXPECT_EQ(read_one(moved, "SELECT count(*) FROM u"), "0");
      if (!written_there) {
        EXPECT_TRUE(test_support::read_file(moved) == moved_as_it_went) << "the moved file was written";
      }
    }
    if (c.beside == Beside::a_writer_of_sqlites_own) {
      // Committed after the provider's end, into the log it left.
      EXPECT_TRUE(other->commit(5));
    }
    if (c.beside == Beside::a_reader_holding_a_snapshot) {
      EXPECT_TRUE(other->end_read());
    }
    other.reset();
    if (c.then == Then::its_log_moved_too) {
      EXPECT_EQ(test_support::read_file(wal), kUserText);
    } else if (!log_stays) {
      EXPECT_FALSE(fs::exists(wal));
      EXPECT_FALSE(fs::exists(f.folder_path / "s.db-shm"));
    }
    // The step every message names: the kept copy put at the name (beside
    // the log left for another program, where one was) reads every row.
    if (c.then != Then::its_log_moved_too) {
      if (log_stays) {
        ASSERT_TRUE(fs::exists(wal));
      }
      fs::remove(at);
      fs::rename(kept, at);
      EXPECT_EQ(values_through_ours(f.folder_path, &integrity),
                c.beside == Beside::a_writer_of_sqlites_own ? "1,2,3,5" : "1,2,3");
      EXPECT_EQ(integrity, "ok");
    }
  }
}

// The step every refusal names while the program runs, "put it back at its
// name to go on", works however the file went: renamed back, or a copy of
// it put back after a move to another file system. A copy that no longer
// holds what the connection's file holds is not taken.
TEST(SqliteVfs, AMovedDatabasePutBackIsWrittenAgain) {
  enum class Back { renamed_back, copied_back, a_changed_copy };
  for (const Back back : {Back::renamed_back, Back::copied_back, Back::a_changed_copy}) {
    SCOPED_TRACE(back == Back::renamed_back ? "renamed back" : back == Back::copied_back ? "copied back" : "a changed copy");
    Fixture f;
    const fs::path at = f.folder_path / "s.db";
    const fs::path moved = f.dir / "moved.db";
    (void)sqlite_vfs::take_moved_databases();
    (void)sqlite_vfs::take_kept_databases();
    std::string kept;
    {
      sq::Database db = open_wal(f.folder);
      ASSERT_TRUE(db.exec("CREATE TABLE t(v); INSERT INTO t VALUES (1); PRAGMA wal_checkpoint(TRUNCATE); "
                          "INSERT INTO t VALUES (2)"));
      if (back == Back::renamed_back) {
        fs::rename(at, moved);
      } else {
        fs::copy_file(at, moved);
        fs::remove(at);
      }
      auto refused = db.exec("INSERT INTO t VALUES (3)");
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code, SQLITE_READONLY_DBMOVED);
      kept = refused.error().kept;
      ASSERT_TRUE(fs::exists(kept));
      if (back == Back::a_changed_copy) {
        // Written by a program of SQLite's own before it is put back.
        sqlite3* theirs = nullptr;
        ASSERT_EQ(sqlite3_open_v2(moved.c_str(), &theirs, SQLITE_OPEN_READWRITE, "unix"), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(theirs, "PRAGMA journal_mode = DELETE; INSERT INTO t VALUES (9)", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        sqlite3_close_v2(theirs);
      }
      if (back == Back::renamed_back) {
        fs::rename(moved, at);
      } else {
        fs::copy_file(moved, at);
      }
      auto again = db.exec("INSERT INTO t VALUES (3)");
      if (back == Back::a_changed_copy) {
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().code, SQLITE_READONLY_DBMOVED);
        EXPECT_EQ(again.error().kept, kept);
      } else {
        EXPECT_TRUE(again) << again.error().message;
        EXPECT_FALSE(fs::exists(kept)) << "nothing is kept of a database put back";
      }
    }
    const auto said = sqlite_vfs::take_kept_databases();
    std::string integrity;
    if (back == Back::a_changed_copy) {
      ASSERT_EQ(said.size(), 1u);
      EXPECT_EQ(said[0].kept, kept);
      EXPECT_EQ(values_of(kept, &integrity), "1,2");
      EXPECT_EQ(integrity, "ok");
      EXPECT_EQ(values_of(at, &integrity), "1,9");
    } else {
      EXPECT_TRUE(said.empty());
      EXPECT_EQ(values_of(at, &integrity), "1,2,3");
    }
    EXPECT_EQ(integrity, "ok");
  }
}

// The kept copy is written a page at a time, never the whole database in
// memory: a database of 48 MiB is kept whole while SQLite may hold no more
// than 16 MiB at once. SQLite counts what it holds only with its memory
// statistics on, which this program turns off as SQLite starts: the case
// runs in a child that starts SQLite again with them on.
TEST(SqliteVfs, AMovedDatabaseIsKeptWithoutHoldingItInMemory) {
  Fixture f;
  const fs::path at = f.folder_path / "s.db";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (sqlite3_shutdown() != SQLITE_OK || sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1) != SQLITE_OK ||
        sqlite3_initialize() != SQLITE_OK || sqlite3_vfs_find(sqlite_vfs::vfs_name()) == nullptr) {
      ::_exit(2);
    }
    (void)sqlite_vfs::take_kept_databases();
    std::string kept;
    {
      auto opened = sq::Database::open(f.folder, "s.db", sq::OpenOptions{.busy_timeout_ms = 0});
      if (!opened) ::_exit(3);
      std::optional<sq::Database> db(std::move(*opened));
      if (!db->exec("PRAGMA page_size = 65536; PRAGMA journal_mode = WAL; CREATE TABLE t(v, pad); "
                    "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 48) "
                    "INSERT INTO t SELECT k, zeroblob(1048576) FROM n; PRAGMA wal_checkpoint(TRUNCATE); "
                    "INSERT INTO t VALUES (49, 'in the log')") ||
          fs::file_size(at) < (std::uintmax_t{48} << 20)) {
        ::_exit(4);
      }
      fs::rename(at, f.dir / "moved.db");
      auto refused = db->exec("INSERT INTO t VALUES (50, '')");
      if (refused) ::_exit(5);
      kept = refused.error().kept;
      sqlite3_hard_heap_limit64(std::int64_t{16} << 20);
      // Proof that the limit holds: one allocation of the database's size fails.
      if (void* whole = sqlite3_malloc64(std::uint64_t{48} << 20)) {
        sqlite3_free(whole);
        ::_exit(6);
      }
      db.reset();
      sqlite3_hard_heap_limit64(0);
    }
    const auto said = sqlite_vfs::take_kept_databases();
    if (said.size() != 1 || said[0].kept != kept || kept.empty()) ::_exit(7);
    sqlite3* theirs = nullptr;
    sqlite3_stmt* st = nullptr;
    const bool read = sqlite3_open_v2(kept.c_str(), &theirs, SQLITE_OPEN_READONLY, "unix") == SQLITE_OK &&
                      sqlite3_prepare_v2(theirs, "SELECT count(*), sum(length(pad)) FROM t", -1, &st, nullptr) ==
                          SQLITE_OK &&
                      sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int64(st, 0) == 49 &&
                      sqlite3_column_int64(st, 1) == std::int64_t{48} * 1048576 + 10;
    sqlite3_finalize(st);
    sqlite3_close_v2(theirs);
    ::_exit(read ? 0 : 8);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 2: SQLite could not be started again; 3, 4: the database was not made;
  // 5: the write was not refused; 6: no limit; 7: no copy kept where the
  // refusal said; 8: the copy does not read whole.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A moved database of 2 GiB (past what one allocation can hold) is kept
// whole. It writes 4 GiB to the build tree, so it runs only when asked:
// QOR_TEST_LARGE_DATABASES=1.
TEST(SqliteVfs, LargeDatabaseATwoGibMovedDatabaseIsKept) {
  const char* asked = std::getenv("QOR_TEST_LARGE_DATABASES");
  if (asked == nullptr || std::string(asked) != "1") {
    GTEST_SKIP() << "writes 4 GiB; run with QOR_TEST_LARGE_DATABASES=1";
  }
  Fixture f;
  const fs::path at = f.folder_path / "s.db";
  {
    // Made by SQLite's own with no journal, then used through ours in WAL mode.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(at.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix"), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "PRAGMA page_size = 65536; PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; "
                           "CREATE TABLE t(v, pad); WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n "
                           "WHERE k < 2100) INSERT INTO t SELECT k, zeroblob(1048576) FROM n",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close_v2(raw);
  }
  ASSERT_GT(fs::file_size(at), std::uintmax_t{2} << 30);
  (void)sqlite_vfs::take_kept_databases();
  std::string kept;
  {
    sq::Database db = open_wal(f.folder);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (2101, 'in the log')"));
    fs::rename(at, f.dir / "moved.db");
    auto refused = db.exec("INSERT INTO t VALUES (2102, '')");
    ASSERT_FALSE(refused);
    kept = refused.error().kept;
  }
  const auto said = sqlite_vfs::take_kept_databases();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].kept, kept);
  std::string check;
  sqlite3* theirs = nullptr;
  ASSERT_EQ(sqlite3_open_v2(kept.c_str(), &theirs, SQLITE_OPEN_READONLY, "unix"), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(theirs, "SELECT count(*), max(v) FROM t", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(st, 0), 2101);
  EXPECT_EQ(sqlite3_column_int64(st, 1), 2101);
  sqlite3_finalize(st);
  sqlite3_close_v2(theirs);
}

// The wal-index is judged by what the files hold, not by who has which file
// open (see wal_index_check.h), each rule a row. Honest programs of
// SQLite's own VFS are let in whatever they hold and wherever ours runs:
// one that read the database file through a descriptor of its own (and so
// lost its record locks on it), with its log emptied by a checkpoint,
// holding another database too, having lost its locks on the wal-index
// itself, with ours as another user or in a pid namespace of its own. Ours
// writes beside it, and leaves it its log and wal-index as it closes, so
// its next commit is read. What the files prove another's is refused:
// another database's live wal-index renamed over this one's (another log's
// salts), and an older copy of the database put at its name after frames
// were written back (the last of them reads otherwise in the copy). What
// they cannot tell is let in, as SQLite's own lets it in: a copy put at the
// name before anything was written back reads what the log's own database
// reads. Nothing refused is written, and its holder goes on.
enum class WalIndexRow {
  honest_reader,
  honest_reader_with_its_log_emptied,
  honest_reader_holding_another_database,
  honest_reader_without_its_wal_index_locks,
  honest_reader_of_another_user,
  honest_reader_of_another_pid_namespace,
  honest_reader_with_its_log_emptied_in_another_pid_namespace,
  another_databases_index,
  an_older_copy_after_a_write_back,
  a_copy_before_any_write_back,
};

class WalIndexJudged : public ::testing::TestWithParam<WalIndexRow> {};

TEST_P(WalIndexJudged, ByWhatTheFilesHold) {
  const WalIndexRow row = GetParam();
  using enum WalIndexRow;
  constexpr uid_t kUser = 65534;
  const bool another_user = row == honest_reader_of_another_user;
  const bool own_namespace =
      row == honest_reader_of_another_pid_namespace || row == honest_reader_with_its_log_emptied_in_another_pid_namespace;
  if (another_user && ::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  TablePlant p;
  make_database(p, true, Stand::link);
  if (HasFatalFailure()) return;
  const fs::path other_db = p.folder / "o.db";
  if (another_user) {
    ASSERT_EQ(::chmod(p.dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(p.folder.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chown(p.database.c_str(), kUser, kUser), 0);
  }
  std::vector<int> committed = p.committed;
  std::optional<OtherProcess> other;
  bool honest = true;
  switch (row) {
    case honest_reader:
    case honest_reader_with_its_log_emptied:
    case honest_reader_holding_another_database:
    case honest_reader_without_its_wal_index_locks:
    case honest_reader_of_another_user:
    case honest_reader_of_another_pid_namespace:
    case honest_reader_with_its_log_emptied_in_another_pid_namespace:
      fs::copy_file(p.database, other_db);
      other.emplace(p.database, OtherProcess::Vfs::unix, true, other_db);
      ASSERT_TRUE(other->ready());
      ASSERT_TRUE(other->commit(21));
      committed.push_back(21);
      if (row == honest_reader_with_its_log_emptied || row == honest_reader_with_its_log_emptied_in_another_pid_namespace) {
        ASSERT_TRUE(other->checkpoint());
      }
      if (row == honest_reader_holding_another_database) {
        ASSERT_TRUE(other->hold_another_database());
      }
      if (row == honest_reader_without_its_wal_index_locks) {
        ASSERT_TRUE(other->read_its_wal_index_itself());
      } else {
        ASSERT_TRUE(other->read_the_file_itself());
      }
      break;
    case another_databases_index: {
      honest = false;
      fs::copy_file(p.database, other_db);
      // This database's own log, with a frame, left by a writer that died.
      OtherProcess writer(p.database, OtherProcess::Vfs::unix, true);
      ASSERT_TRUE(writer.ready());
      ASSERT_TRUE(writer.commit(30));
      committed.push_back(30);
      writer.die();
      other.emplace(other_db, OtherProcess::Vfs::unix, true, p.database);
      ASSERT_TRUE(other->ready());
      ASSERT_TRUE(other->open_also());
      ASSERT_TRUE(other->commit(21));
      fs::rename(p.folder / "o.db-shm", p.folder / "s.db-shm");
      break;
    }
    case an_older_copy_after_a_write_back:
    case a_copy_before_any_write_back:
      honest = row == a_copy_before_any_write_back;
      other.emplace(p.database, OtherProcess::Vfs::unix, true, p.database);
      ASSERT_TRUE(other->ready());
      if (row == an_older_copy_after_a_write_back) fs::copy_file(p.database, p.dir / "older");
      ASSERT_TRUE(other->commit(21));
      committed.push_back(21);
      if (row == an_older_copy_after_a_write_back) {
        // Every frame written back, the log kept.
        ASSERT_TRUE(other->checkpoint_passive());
        fs::rename(p.database, p.aside);
        fs::rename(p.dir / "older", p.database);
      } else {
        // A copy of the file as it stands, the rows still in the log.
        fs::rename(p.database, p.aside);
        fs::copy_file(p.aside, p.database);
      }
      // Its holder has the copy open too.
      ASSERT_TRUE(other->open_also());
      break;
  }
  // Ours writes, in this process or, as another user than the reader or in
  // a pid namespace of its own (where the reader's pid shows as 0), in a
  // child of its own.
  const auto write_through_ours = [&]() -> std::optional<sq::SqliteError> {
    BeneathDir folder = *BeneathDir::open_root(RootName::named(p.folder));
    auto db = sq::Database::open(folder, "s.db", sq::OpenOptions{.busy_timeout_ms = 0});
    if (!db) return db.error();
    auto write = db->exec("INSERT INTO t(v) VALUES (1000)");
    if (!write) return write.error();
    return std::nullopt;
  };
  if (another_user || own_namespace) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (another_user && (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
                           ::setresuid(kUser, kUser, kUser) != 0)) {
        ::_exit(3);
      }
      if (::access(p.database.c_str(), R_OK | W_OK) != 0) ::_exit(4);
      if (own_namespace) {
        // The first child made after unshare is the new namespace's first
        // process.
        if (::unshare(CLONE_NEWPID) != 0) ::_exit(5);
        const pid_t inner = ::fork();
        if (inner == 0) ::_exit(write_through_ours() ? 1 : 0);
        int inner_status = 0;
        if (inner < 0 || ::waitpid(inner, &inner_status, 0) != inner || !WIFEXITED(inner_status)) ::_exit(6);
        ::_exit(WEXITSTATUS(inner_status));
      }
      ::_exit(write_through_ours() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 4) GTEST_SKIP() << "another user cannot reach the test's folder here";
    if (WEXITSTATUS(status) == 5) GTEST_SKIP() << "no pid namespace can be made here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    committed.push_back(1000);
  } else if (auto refused = write_through_ours(); honest) {
    EXPECT_FALSE(refused) << refused->message;
    committed.push_back(1000);
  } else {
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code & 0xff, SQLITE_CANTOPEN);
    EXPECT_NE(refused->message.find((p.folder / "s.db-shm").string() +
                                    ": the wal-index at this name is in use by a program for another log than the "
                                    "one at this database's name, or another database file"),
              std::string::npos)
        << refused->message;
  }
  // Its holder goes on.
  EXPECT_TRUE(other->commit(2000));
  if (honest) committed.push_back(2000);
  other.reset();
  std::string integrity;
  if (row != an_older_copy_after_a_write_back) {
    EXPECT_EQ(values_of(p.database, &integrity), joined(committed));
    EXPECT_EQ(integrity, "ok");
  }
  // The holder's own database has its rows, and none of this one's.
  std::vector<int> theirs = p.committed;
  for (const int v : {21, 2000}) theirs.push_back(v);
  if (row == another_databases_index) {
    EXPECT_EQ(values_of(other_db, &integrity), joined(theirs));
    EXPECT_EQ(integrity, "ok");
  }
  if (row == an_older_copy_after_a_write_back) {
    fs::rename(p.database, p.dir / "copy");
    fs::rename(p.aside, p.database);
    EXPECT_EQ(values_of(p.database, &integrity), joined(theirs));
    EXPECT_EQ(integrity, "ok");
  }
}

INSTANTIATE_TEST_SUITE_P(
    SqliteVfs, WalIndexJudged,
    ::testing::Values(WalIndexRow::honest_reader, WalIndexRow::honest_reader_with_its_log_emptied,
                      WalIndexRow::honest_reader_holding_another_database,
                      WalIndexRow::honest_reader_without_its_wal_index_locks,
                      WalIndexRow::honest_reader_of_another_user, WalIndexRow::honest_reader_of_another_pid_namespace,
                      WalIndexRow::honest_reader_with_its_log_emptied_in_another_pid_namespace,
                      WalIndexRow::another_databases_index, WalIndexRow::an_older_copy_after_a_write_back,
                      WalIndexRow::a_copy_before_any_write_back),
    [](const ::testing::TestParamInfo<WalIndexRow>& info) {
      switch (info.param) {
        case WalIndexRow::honest_reader: return "AnHonestReaderThatLostItsRecordLocks";
        case WalIndexRow::honest_reader_with_its_log_emptied: return "TheSameItsLogEmptied";
        case WalIndexRow::honest_reader_holding_another_database: return "TheSameHoldingAnotherDatabase";
        case WalIndexRow::honest_reader_without_its_wal_index_locks: return "AnHonestReaderThatLostItsWalIndexLocks";
        case WalIndexRow::honest_reader_of_another_user: return "AnHonestReaderOursAnotherUser";
        case WalIndexRow::honest_reader_of_another_pid_namespace: return "AnHonestReaderOursInAPidNamespace";
        case WalIndexRow::honest_reader_with_its_log_emptied_in_another_pid_namespace:
          return "AnHonestReaderWithNoFrameOursInAPidNamespace";
        case WalIndexRow::another_databases_index: return "AnotherDatabasesLiveWalIndexRenamedOverOurs";
        case WalIndexRow::an_older_copy_after_a_write_back: return "AnOlderCopyAtItsNameAfterAWriteBack";
        case WalIndexRow::a_copy_before_any_write_back: return "ACopyAtItsNameBeforeAnyWriteBack";
      }
      return "Unknown";
    });

// Companions are made as SQLite's own VFS makes them: with the database
// file's mode, whatever the umask, and its owner when the program runs as
// root.
TEST(SqliteVfs, CompanionsAreMadeWithTheDatabaseFilesModeAndOwner) {
  const mode_t umask_was = ::umask(022);
  const bool root = ::geteuid() == 0;
  struct Made {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool operator==(const Made&) const = default;
  };
  for (const std::string mode : {"WAL", "PERSIST"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> names = mode == "WAL" ? std::vector<std::string>{"-wal", "-shm"}
                                                   : std::vector<std::string>{"-journal"};
    std::vector<Made> made[2];
    for (const bool ours : {false, true}) {
      Fixture f;
      const fs::path at = f.folder_path / "s.db";
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open_v2(at.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix"), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t(v)", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close_v2(raw);
      ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
      if (root) {
        ASSERT_EQ(::chown(at.c_str(), 4321, 4322), 0);
      }
      std::optional<sq::Database> db;
      raw = nullptr;
      if (ours) {
        db = sq::Database::open(f.folder, "s.db").value();
        raw = db->raw();
      } else {
        ASSERT_EQ(sqlite3_open_v2(at.c_str(), &raw, SQLITE_OPEN_READWRITE, "unix"), SQLITE_OK);
      }
      const std::string sql = "PRAGMA journal_mode = " + mode + "; INSERT INTO t VALUES (1)";
      ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
      for (const std::string& name : names) {
        struct stat st {};
        ASSERT_EQ(::stat((f.folder_path / ("s.db" + name)).c_str(), &st), 0) << name;
        made[ours].push_back({st.st_mode & 0777, st.st_uid, st.st_gid});
      }
      if (!ours) sqlite3_close_v2(raw);
    }
    EXPECT_EQ(made[1], made[0]);
    for (const Made& m : made[1]) {
      EXPECT_EQ(m.mode, 0666u);
      if (root) {
        EXPECT_EQ(m.uid, 4321u);
        EXPECT_EQ(m.gid, 4322u);
      }
    }
  }
  ::umask(umask_was);
}

// A log and a wal-index this program may not write (left by a run as
// root) are read, as SQLite's own VFS reads them: every committed row is
// there, and a write fails with SQLite's read-only error.
TEST(SqliteVfs, ALogThatCannotBeWrittenIsRead) {
  TablePlant p;
  make_database(p, true, Stand::moved_log_link);
  if (HasFatalFailure()) return;
  const bool root = ::geteuid() == 0;
  constexpr uid_t kUser = 65534;
  for (const char* name : {"s.db-wal", "s.db-shm"}) {
    ASSERT_TRUE(fs::exists(p.folder / name)) << name;
    ASSERT_EQ(::chmod((p.folder / name).c_str(), root ? 0644 : 0444), 0);
  }
  if (root) {
    // The user's folder and database; the log and wal-index root's.
    ASSERT_EQ(::chmod(p.dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(p.folder.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chown(p.database.c_str(), kUser, kUser), 0);
  }
  int answers[2];
  ASSERT_EQ(::pipe(answers), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(answers[0]);
    if (root && (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
                 ::setresuid(kUser, kUser, kUser) != 0)) {
      ::_exit(3);
    }
    std::string report;
    for (const bool ours : {false, true}) {
      std::optional<BeneathDir> folder;
      std::optional<sq::Database> db;
      sqlite3* raw = nullptr;
      if (ours) {
        auto root_dir = BeneathDir::open_root(RootName::named(p.folder));
        if (!root_dir) ::_exit(4);
        folder = std::move(*root_dir);
        auto opened = sq::Database::open(*folder, "s.db", sq::OpenOptions{.busy_timeout_ms = 0});
        if (!opened) ::_exit(5);
        db = std::move(*opened);
        raw = db->raw();
      } else if (sqlite3_open_v2(p.database.c_str(), &raw, SQLITE_OPEN_READWRITE, "unix") != SQLITE_OK) {
        ::_exit(4);
      }
      const Outcome o = run_connection(raw);
      report += std::to_string(o.open_rc) + " " + o.rows_seen.value_or("?") + " " + std::to_string(o.write_rc) +
                (ours ? "" : "\n");
      if (!ours) sqlite3_close_v2(raw);
    }
    (void)!::write(answers[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(answers[1]);
  std::string report;
  char buffer[512];
  for (ssize_t n; (n = ::read(answers[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
  ::close(answers[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 4) GTEST_SKIP() << "the test's folder cannot be reached as another user";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string expected = "0 " + joined(p.committed) + " " + std::to_string(SQLITE_READONLY);
  EXPECT_EQ(report, expected + "\n" + expected);
}

// A FIFO at the journal's name is refused at once with its own reason,
// whoever else has the database open: a writer in a rollback mode (SQLite
// would not open a journal while another connection writes, and would wait
// for it), or a connection in WAL mode.
TEST(SqliteVfs, AFifoAtTheJournalIsRefusedWhoeverElseHasTheDatabaseOpen) {
  for (const bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "a connection in WAL mode" : "a writer in a rollback mode");
    Fixture f;
    const fs::path at = f.folder_path / "s.db";
    const fs::path journal = f.folder_path / "s.db-journal";
    sqlite3* theirs = nullptr;
    ASSERT_EQ(sqlite3_open_v2(at.c_str(), &theirs, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix"), SQLITE_OK);
    const std::string setup = std::string(wal ? "PRAGMA journal_mode = WAL;" : "PRAGMA journal_mode = DELETE;") +
                              "CREATE TABLE t(v); INSERT INTO t VALUES (1);" +
                              (wal ? "SELECT count(*) FROM t" : "BEGIN IMMEDIATE; INSERT INTO t VALUES (2)");
    ASSERT_EQ(sqlite3_exec(theirs, setup.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    if (!wal) fs::rename(journal, f.dir / "journal");
    ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
    {
      auto ours = sq::Database::open(f.folder, "s.db", sq::OpenOptions{.busy_timeout_ms = 0});
      ASSERT_TRUE(ours);
      auto read = ours->query_int64("SELECT count(*) FROM t");
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().code & 0xff, SQLITE_CANTOPEN);
      EXPECT_EQ(read.error().message, "unable to open database file: " + journal.string() +
                                          ": not a regular file (a FIFO, a device or a socket); it is not opened");
    }
    fs::remove(journal);
    if (!wal) fs::rename(f.dir / "journal", journal);
    EXPECT_EQ(sqlite3_exec(theirs, wal ? "INSERT INTO t VALUES (2)" : "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close_v2(theirs);
    EXPECT_EQ(values_through_ours(f.folder_path), "1,2");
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

// A WAL-mode database renamed or replaced under its connection is written
// no more: SQLite asks whether it moved only in a rollback mode, the VFS
// asks as the writer's lock is taken. Reads go on; put back, it is written
// again (see AMovedDatabasePutBackIsWrittenAgain). The connection's files
// can be opened again for locks of their own.
TEST(SqliteVfs, ADatabaseMovedUnderItsConnectionIsWrittenNoMore) {
  Fixture f;
  sq::Database db = open_wal(f.folder);
  ASSERT_TRUE(db.exec("CREATE TABLE t(v); INSERT INTO t VALUES (1)"));
  auto files = sqlite_vfs::open_files_of(db.raw());
  ASSERT_TRUE(files);
  struct stat a {}, b {};
  ASSERT_EQ(::fstat(files->database.get(), &a), 0);
  ASSERT_EQ(::stat((f.folder_path / "s.db").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  ASSERT_EQ(::fstat(files->wal.get(), &a), 0);
  ASSERT_EQ(::stat((f.folder_path / "s.db-wal").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  ASSERT_EQ(::fstat(files->shm.get(), &a), 0);
  ASSERT_EQ(::stat((f.folder_path / "s.db-shm").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);

  fs::rename(f.folder_path / "s.db", f.dir / "moved.db");
  auto write = db.exec("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().code, SQLITE_READONLY_DBMOVED);
  EXPECT_NE(write.error().message.find((f.folder_path / "s.db").string() +
                                       ": the database file was moved, replaced or removed while it was open"),
            std::string::npos)
      << write.error().message;
  EXPECT_EQ(*db.query_int64("SELECT count(*) FROM t"), 1);
  // Nothing is written back into it while it is away: another program may
  // have opened it where it went.
  const std::string away = test_support::read_file(f.dir / "moved.db");
  (void)db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_TRUE(test_support::read_file(f.dir / "moved.db") == away) << "the moved file was written";
  fs::rename(f.dir / "moved.db", f.folder_path / "s.db");
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES (2)"));
  EXPECT_EQ(*db.query_int64("SELECT count(*) FROM t"), 2);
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
