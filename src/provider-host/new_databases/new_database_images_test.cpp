// The images compiled into the programs against the databases this build's
// migrations make now: a stale image (a migration changed and the image did
// not follow) would give every new folder an outdated store.

#include "provider-host/new_databases/new_database_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "bdl-store/store.h"
#include "orchestrator/task_store/sqlite_task_store.h"
#include "support/sqlite/sqlite.h"
#include "tests/support/temp_dir.h"
#include "support/sqlite/sqlite_test_util.h"

namespace qor::host::new_database_images_test {
namespace {

namespace sq = support::sqlite;

std::vector<std::string> texts(sq::Database& db, const std::string& sql) {
  std::vector<std::string> out;
  auto st = db.prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql;
  if (!st) return out;
  for (;;) {
    auto row = st->step();
    EXPECT_TRUE(row.has_value()) << sql;
    if (!row || !*row) break;
    std::string line;
    for (int c = 0; c < st->column_count(); ++c) {
      line += (c ? "|" : "") + (st->column_is_null(c) ? std::string("NULL") : st->column_text(c));
    }
    out.push_back(line);
  }
  return out;
}

// What a database is, as far as a store can tell: its schema rows with their
// SQL text, the header values and settings the file carries, and every row.
std::vector<std::string> description(sq::Database& db) {
  std::vector<std::string> out = texts(db, "SELECT type, name, tbl_name, rootpage, sql FROM sqlite_schema ORDER BY rowid");
  for (const char* pragma : {"user_version", "application_id", "page_size", "page_count", "freelist_count", "encoding",
                             "auto_vacuum", "journal_mode", "schema_version", "integrity_check"}) {
    for (auto& v : texts(db, std::string("PRAGMA ") + pragma)) out.push_back(std::string(pragma) + " " + v);
  }
  for (const auto& table : texts(db, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name")) {
    for (auto& row : texts(db, "SELECT * FROM \"" + table + "\" ORDER BY 1")) out.push_back(table + ": " + row);
  }
  return out;
}

struct Image {
  const char* name;
  std::string_view built;
  std::function<std::expected<std::string, std::string>()> migrate_now;
};

TEST(NewDatabaseImages, BuiltImagesAreWhatTheMigrationsMakeNow) {
  const Image images[] = {
      {"library store", built_bdl_store_image(),
       []() -> std::expected<std::string, std::string> {
         auto image = bdl::new_bdl_store_image();
         if (!image) return std::unexpected(image.error().message());
         return std::move(*image);
       }},
      {"task journal", built_task_journal_image(),
       []() -> std::expected<std::string, std::string> {
         auto image = orchestrator::new_task_journal_image();
         if (!image) return std::unexpected(image.error().message());
         return std::move(*image);
       }},
  };
  for (const Image& image : images) {
    SCOPED_TRACE(image.name);
    auto now = image.migrate_now();
    ASSERT_TRUE(now.has_value()) << now.error();
    test_support::TempDir dir;
    auto folder = support::BeneathDir::open_root(support::RootName::named(dir.path()));
    ASSERT_TRUE(folder);
    ASSERT_TRUE(sq::create_wal_database_file(image.built, *folder, "built.db"));
    ASSERT_TRUE(sq::create_wal_database_file(*now, *folder, "now.db"));
    auto built = sq::Database::open(*folder, "built.db");
    auto fresh = sq::Database::open(*folder, "now.db");
    ASSERT_TRUE(built && fresh);
    const auto built_description = description(*built);
    EXPECT_EQ(built_description, description(*fresh));
    EXPECT_NE(std::find(built_description.begin(), built_description.end(), "integrity_check ok"),
              built_description.end());
    EXPECT_NE(std::find(built_description.begin(), built_description.end(), "journal_mode wal"),
              built_description.end());
    // And byte for byte, so nothing the description leaves out differs either.
    EXPECT_EQ(image.built.size(), now->size());
    EXPECT_TRUE(image.built == *now);
  }
}

}  // namespace
}  // namespace qor::host::new_database_images_test
