#include "orchestrator/task_store/task_store_test_util.h"
#include "support/sqlite/sqlite_test_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace qor::orchestrator::testing {

std::unique_ptr<SqliteTaskStore> open_store(const std::filesystem::path& path) {
  auto store = SqliteTaskStore::create(support::RootName::named(path));
  if (!store) {
    ADD_FAILURE() << store.error().message();
    return nullptr;
  }
  if (auto r = task_store_open(**store); !r) {
    ADD_FAILURE() << r.error().message();
    return nullptr;
  }
  return std::move(*store);
}

support::sqlite::Database raw_connection(const std::filesystem::path& path) {
  auto db = support::sqlite::open_database_file(path.string());
  if (!db) {
    ADD_FAILURE() << db.error().message;
    return {};
  }
  (void)db->exec("PRAGMA foreign_keys = ON");
  return std::move(*db);
}

void exec_sql(support::sqlite::Database& db, std::string_view sql) {
  auto r = db.exec(sql);
  ASSERT_TRUE(r.has_value()) << r.error().message << " in " << sql;
}

std::int64_t query_int(support::sqlite::Database& db, std::string_view sql) {
  auto v = db.query_int64(sql);
  if (!v) {
    ADD_FAILURE() << v.error().message << " in " << sql;
    return -999;
  }
  return *v;
}

std::string query_text(support::sqlite::Database& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return "<error " + st.error().message + ">";
  auto row = st->step();
  if (!row || !*row) return "<no row>";
  auto text = st->get_text(0);
  return text ? *text : "<error " + text.error().message + ">";
}

void insert_raw_task(SqliteTaskStore& store, std::string_view task_id) {
  auto conn = store.lock();
  auto st = conn.db().prepare(
      "INSERT INTO tasks(task_id, correlation_id, state, revision, cancel_requested, created_at, "
      "updated_at) VALUES (?1, 'corr', 'queued', 1, 0, '2024-01-01T00:00:00.000Z', "
      "'2024-01-01T00:00:00.000Z')");
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->bind(1, task_id).has_value());
  auto r = st->run();
  ASSERT_TRUE(r.has_value()) << r.error().message;
}
}  // namespace qor::orchestrator::testing
