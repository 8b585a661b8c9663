#include "support/sqlite/sqlite.h"

#include <gtest/gtest.h>

namespace qor::support::sqlite::sqlite_test {
namespace {

Database memory_db() {
  auto db = Database::open(":memory:");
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

}  // namespace
}  // namespace qor::support::sqlite
