/*
 * Checks WalCommitStampReader against live SQLite connections: stamps change with commits, stay
 * equal across reads, and are withheld when the header cannot be relied on. The file-backed tests
 * share one order: make a temporary folder, open a connection in WAL mode, run SQL on it, and only
 * then create the reader. The refused states are produced by writing to the mapped index directly.
 */
#include "support/sqlite/wal_stamp.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace qor::support::sqlite::wal_stamp_test {
namespace {

// Declare it before the connections opened from it: locals are destroyed in reverse order, and the
// destructor deletes the folder that holds the database.
struct WalFile {
  WalFile() {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/qor-wal-stamp-XXXXXX";
    dir = ::mkdtemp(pattern);
    path = dir + "/db.sqlite";
  }
  ~WalFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  Database open() const {
    auto db = Database::open(path);
    EXPECT_TRUE(db.has_value());
    EXPECT_TRUE(db->exec("PRAGMA journal_mode = WAL"));
    return std::move(*db);
  }
  std::string dir, path;
};

// The first bytes of the connection's mapped index, where the two copies of
// the header lie.
unsigned char* mapped_header(Database& db) {
  sqlite3_file* file = nullptr;
  EXPECT_EQ(sqlite3_file_control(db.raw(), "main", SQLITE_FCNTL_FILE_POINTER, &file), SQLITE_OK);
  volatile void* region = nullptr;
  // The zero after the size asks for no extension, so an index region that does not exist yet
  // comes back as null.
  EXPECT_EQ(file->pMethods->xShmMap(file, 0, 32768, 0, &region), SQLITE_OK);
  return static_cast<unsigned char*>(const_cast<void*>(region));
}

TEST(WalCommitStamp, MovesWithEveryCommitOfAnyConnection) {
  WalFile f;
  Database db = f.open();
  ASSERT_TRUE(db.exec("CREATE TABLE t(x INTEGER)"));
  Database other = f.open();
  // This read makes the second connection map the index, which must happen before other_stamps is
  // created.
  ASSERT_EQ(*other.query_int64("SELECT count(*) FROM t"), 0);
  const WalCommitStampReader stamps(db), other_stamps(other);

  const auto start = stamps.read();
  ASSERT_TRUE(start.has_value());
  ASSERT_EQ(*db.query_int64("SELECT count(*) FROM t"), 0);
  EXPECT_EQ(stamps.read(), start) << "a read is not a commit";

  ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
  const auto own = stamps.read();
  ASSERT_TRUE(own.has_value());
  EXPECT_NE(own, start) << "a commit of this connection";

  ASSERT_TRUE(other.exec("INSERT INTO t VALUES (2)"));
  const auto foreign = stamps.read();
  ASSERT_TRUE(foreign.has_value());
  EXPECT_NE(foreign, own) << "a commit of another connection";
  EXPECT_EQ(stamps.read(), foreign);
  EXPECT_EQ(other_stamps.read(), foreign) << "both connections read the same index";
}

// A header whose copies differ is being rewritten by a commit; a header
// SQLite would not accept must not be trusted either. Each case changes the
// mapped header and puts it back.
TEST(WalCommitStamp, HeaderBeingRewrittenOrNotAcceptedGivesNone) {
  WalFile f;
  Database db = f.open();
  ASSERT_TRUE(db.exec("CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (1)"));
  const WalCommitStampReader stamps(db);
  ASSERT_TRUE(stamps.read().has_value());
  unsigned char* header = mapped_header(db);
  ASSERT_NE(header, nullptr);

  struct Case {
    const char* what;
    std::size_t offset;  // in the first copy
    bool both_copies;
  };
  // Cases that change both copies keep them equal, so read() gets past its comparison and reaches
  // the flag (byte 12) or the stored checksum (byte 40, word 10).
  const Case cases[] = {
      {"first copy differs from the second (a commit half-way)", 16, false},
      {"second copy differs from the first", 48 + 16, false},
      {"both copies not initialised", 12, true},
      {"both copies with a checksum that does not match", 40, true},
  };
  for (const auto& c : cases) {
    unsigned char saved[96];
    std::memcpy(saved, header, sizeof saved);
    // XOR with a nonzero constant changes the byte whatever it held.
    const unsigned char value = c.offset == 12 ? 0 : header[c.offset] ^ 0x5a;
    header[c.offset] = value;
    if (c.both_copies) header[c.offset + 48] = value;
    EXPECT_EQ(stamps.read(), std::nullopt) << c.what;
    std::memcpy(header, saved, sizeof saved);
  }
  EXPECT_TRUE(stamps.read().has_value());
  EXPECT_EQ(*db.query_int64("SELECT count(*) FROM t"), 1);
}

TEST(WalCommitStamp, NoIndexGivesNone) {
  auto db = Database::open(":memory:");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->exec("CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (1)"));
  // A database in memory has no shared index, so the constructor leaves header_ null.
  EXPECT_EQ(WalCommitStampReader(*db).read(), std::nullopt);
}

}  // namespace
}  // namespace qor::support::sqlite::wal_stamp_test
