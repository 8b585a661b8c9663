#include "support/sqlite/sqlite.h"

#include <gtest/gtest.h>

namespace qor::support::sqlite {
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
