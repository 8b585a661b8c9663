/*
 * Supplies the store's tests with databases, SQL shortcuts and sample data, including schemas that
 * are older or deliberately loosened. Failures are recorded through GoogleTest inside the helpers.
 * The BdlStore overloads of exec_ok and query_text lock the store and forward to the Database
 * overloads.
 */
#include "bdl-store/bdl_test_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <optional>

#include "bdl-store/migrations.h"
#include "support/sqlite/sqlite_test_util.h"

namespace qor::bdl::testing {

namespace sq = support::sqlite;

// As support::sqlite::open_database_file, making the file's folder first.
sq::Database open_database_file(const std::string& path) {
  const std::filesystem::path file(path);
  // An in-memory database has no folder, and a bare file name has an empty parent path, so neither
  // needs one made.
  if (path != ":memory:" && file.has_parent_path()) {
    EXPECT_TRUE(support::open_or_make_root(support::RootName::named(file.parent_path()))) << path;
  }
  auto db = sq::open_database_file(path);
  EXPECT_TRUE(db.has_value()) << path;
  // EXPECT does not stop the function, so a failed open still has to return some Database.
  return db ? std::move(*db) : sq::Database();
}

BdlResult<BdlStore> open_store_file(const std::string& path, std::string_view new_store_image) {
  const std::filesystem::path file(path);
  return open_bdl_store_at(support::RootName::named(file.parent_path()), file.filename().string(), new_store_image);
}

BdlStore memory_store() {
  auto db = sq::Database::open_in_memory();
  EXPECT_TRUE(db.has_value());
  BdlStore store(std::nullopt, std::move(*db));
  auto r = bdl_store_open(store);
  // The streamed error is evaluated only when the expectation fails, so error() is not called on a
  // success.
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return store;
}

sq::Database database_at_version(const std::string& path, int version) {
  auto db = sq::open_database_file(path);
  EXPECT_TRUE(db.has_value());
  // Scripts count from 1 but the array from 0, so version 2 runs elements 0 and 1. A version above
  // BDL_SCHEMA_VERSION runs every script and is still written to user_version below, which
  // imitates a newer store.
  for (int n = 1; n <= version && n <= BDL_SCHEMA_VERSION; ++n) exec_ok(*db, std::string(bdl_migration_scripts()[static_cast<std::size_t>(n - 1)]));
  exec_ok(*db, "PRAGMA user_version = " + std::to_string(version));
  return std::move(*db);
}

void exec_ok(sq::Database& db, const std::string& sql) {
  auto r = db.exec(sql);
  // ASSERT leaves only this helper. The calling test records the failure and carries on.
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
}

void exec_ok(BdlStore& store, const std::string& sql) {
  auto conn = store.lock();
  exec_ok(conn.get(), sql);
}

std::string query_text(sq::Database& db, const std::string& sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql;
  if (!st) return "<error>";
  auto row = st->step();
  EXPECT_TRUE(row.has_value()) << sql;
  // The bracketed words stand in for a failed query or an empty result, so a comparison in the
  // test shows which one occurred.
  if (!row || !*row) return "<no row>";
  if (st->column_is_null(0)) return "NULL";
  return st->column_text(0);
}

std::string query_text(BdlStore& store, const std::string& sql) {
  auto conn = store.lock();
  return query_text(conn.get(), sql);
}

ProductObservation observation(const std::string& native_id) {
  ProductObservation o;
  o.product_id = "booth:" + native_id;
  o.native_product_id = native_id;
  o.source_url = "https://shop.example/items/" + native_id;
  o.status = ProductStatus::complete;
  o.title = "Item " + native_id;
  o.content_hash = "sha256:" + std::string(64, 'a');
  o.observed_at = "2026-01-02T03:04:05.006Z";
  o.processor_version = "catalog-1";
  return o;
}

void drop_products_strictness(const std::string& path) {
  auto db = sq::open_database_file(path);
  ASSERT_TRUE(db.has_value());
  exec_ok(*db, "PRAGMA writable_schema = ON");
  // Edits only the stored table definition; existing rows are untouched. Each replace matches
  // exact text and silently does nothing if the definition is spelled differently.
  exec_ok(*db,
          "UPDATE sqlite_schema SET sql = replace(replace(replace(sql, ') STRICT', ')'), ' TEXT', ' '), "
          "'CHECK (adult IN (0, 1))', '') "
          "WHERE type = 'table' AND name = 'products'");
  exec_ok(*db, "PRAGMA writable_schema = OFF");
}

}  // namespace qor::bdl::testing
