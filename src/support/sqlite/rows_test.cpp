/*
 * Runs visit_rows and collect_rows over a small in-memory table and checks the values handed on,
 * the point at which a walk ends and the error it ends with. The table's value columns accept any
 * storage class, so a row can hold the wrong one on purpose. In each test the statement is
 * declared after its database and so destroyed first, which matters because a cached statement
 * goes back to the database's cache.
 */
#include "support/sqlite/rows.h"

#include <gtest/gtest.h>

namespace qor::support::sqlite::rows_test {
namespace {

struct MyError {
  std::string text;
};
// The "db: " prefix tells errors that passed through wrap from those the callback made itself.
MyError wrap(const SqliteError& e) { return MyError{"db: " + e.message}; }

// `rows` is pasted in as the VALUES list. The ids are assigned in insertion order, so ORDER BY id
// walks the rows as written. In a STRICT table an ANY column keeps a value's storage class, so
// 'two' stays TEXT.
Database table(std::string_view rows) {
  auto db = Database::open_in_memory();
  EXPECT_TRUE(db.has_value());
  EXPECT_TRUE(db->exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name ANY, size ANY, note ANY) STRICT;"));
  EXPECT_TRUE(db->exec(std::string("INSERT INTO t(name, size, note) VALUES ") + std::string(rows) + ";"));
  // `db` is a Result, so the Database inside it has to be moved out explicitly.
  return std::move(*db);
}

TEST(SqliteRows, VisitsEveryRowWithTypedColumns) {
  auto db = table("('a', 1, NULL), ('b', 2, 'n')");
  auto st = db.prepare("SELECT name, size, note FROM t ORDER BY id");
  ASSERT_TRUE(st);
  std::vector<std::string> seen;
  auto done = visit_rows<std::string, std::int64_t, std::optional<std::string>>(
      *st, wrap, [&](std::string name, std::int64_t size, std::optional<std::string> note) {
        seen.push_back(name + "=" + std::to_string(size) + "/" + note.value_or("-"));
      });
  ASSERT_TRUE(done);
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1/-", "b=2/n"}));
}

// The walk ends at the first failure: a column of another storage class (the
// first failing column named), invalid UTF-8, or the callback's own error;
// rows before it were visited, rows after it were not.
TEST(SqliteRows, StopsAtTheFirstFailure) {
  struct Case {
    std::string rows;
    std::string error;
    int visited;
  };
  // In the first case the second row fails in both size and note, and the lower column is
  // reported; only row 'a' was visited. Byte C3 opens a two-byte UTF-8 sequence that never
  // continues, so 0 bytes are valid.
  const Case cases[] = {
      {"('a', 1, 'x'), ('b', 'two', 3), ('c', 3, 'z')", "db: column 1 (size) holds TEXT, expected INTEGER", 1},
      {"('a', 'one', 5)", "db: column 1 (size) holds TEXT, expected INTEGER", 0},
      {"(CAST(X'C3' AS TEXT), 1, 'x')", "db: column 0 (name) holds invalid UTF-8 after 0 bytes", 0},
      {"('a', 1, 'x'), ('stop', 2, 'y'), ('c', 3, 'z')", "stopped at stop", 1},
  };
  for (const Case& c : cases) {
    auto db = table(c.rows);
    auto st = db.prepare("SELECT name, size, note FROM t ORDER BY id");
    ASSERT_TRUE(st);
    int visited = 0;
    auto done = visit_rows<std::string, std::int64_t, std::string>(
        *st, wrap, [&](std::string name, std::int64_t, std::string) -> std::expected<void, MyError> {
          // Returns before the counter moves, so the refused row is not counted.
          if (name == "stop") return std::unexpected(MyError{"stopped at " + name});
          ++visited;
          return {};
        });
    ASSERT_FALSE(done) << c.rows;
    EXPECT_EQ(done.error().text, c.error) << c.rows;
    EXPECT_EQ(visited, c.visited) << c.rows;
  }
}

// With one type the rows are plain values, with several they are tuples. A failed read gives the
// wrapped error instead of the rows gathered so far.
TEST(SqliteRows, CollectsOneColumnAsValuesAndSeveralAsTuples) {
  auto db = table("('a', 1, 'x'), ('b', 2, 'y')");
  auto names = db.prepare("SELECT name FROM t ORDER BY id");
  ASSERT_TRUE(names);
  EXPECT_EQ(collect_rows<std::string>(*names, wrap).value(), (std::vector<std::string>{"a", "b"}));
  auto pairs = db.prepare("SELECT size, note FROM t ORDER BY id DESC");
  ASSERT_TRUE(pairs);
  using Pair = std::tuple<std::int64_t, std::string>;
  const auto rows = collect_rows<std::int64_t, std::string>(*pairs, wrap);
  EXPECT_EQ(rows.value(), (std::vector<Pair>{{2, "y"}, {1, "x"}}));
  auto bad = db.prepare("SELECT note FROM t");
  ASSERT_TRUE(bad);
  EXPECT_EQ(collect_rows<std::int64_t>(*bad, wrap).error().text, "db: column 0 (note) holds TEXT, expected INTEGER");
}

}  // namespace
}  // namespace qor::support::sqlite
