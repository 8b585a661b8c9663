// Opening, migration of every older schema version, the format check and
// the statement helpers.

#include "bdl-store/store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "bdl-store/bdl_test_util.h"
#include "bdl-store/migrations.h"
#include "support/sqlite/sqlite_test_util.h"

namespace qor::bdl::store_test {
namespace {
using testing::open_database_file;
using testing::open_store_file;

namespace sq = support::sqlite;
using testing::TempDir;
using testing::database_at_version;
using testing::exec_ok;
using testing::query_text;

// A file that cannot be opened gives an empty string, not a failure, which is why the log test
// checks that its bytes are not empty before it compares them.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Only the first column of each row is returned, so callers join what they need with || into one
// text. Failures are recorded with EXPECT, since ASSERT cannot be used in a function that returns
// a value; the caller then gets the rows read so far.
std::vector<std::string> column_values(sq::Database& db, const std::string& sql) {
  std::vector<std::string> out;
  auto st = db.prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql;
  if (!st) return out;
  while (true) {
    auto row = st->step();
    EXPECT_TRUE(row.has_value());
    if (!row || !*row) break;
    // A NULL and the text 'NULL' look the same here. Queries that must tell them apart wrap the
    // column in quote(), as table_rows does.
    out.push_back(st->column_is_null(0) ? "NULL" : st->column_text(0));
  }
  return out;
}

// The structure of every table, index and trigger as SQLite reports it:
// columns with their types, nullability, defaults and keys, strictness,
// indexes with their columns, foreign keys, and trigger texts.
std::map<std::string, std::vector<std::string>> structure(sq::Database& db) {
  std::map<std::string, std::vector<std::string>> out;
  // Names starting with sqlite_ belong to SQLite itself (sqlite_sequence, for instance) and are
  // not part of the schema under test.
  for (const auto& table : column_values(
           db, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
    auto& s = out[table];
    // Each column becomes one line of name, type, not-null flag, default and key position: a
    // column declared "a TEXT NOT NULL" gives "column a TEXT 1 - 0". The ifnull is needed because
    // joining a NULL default with || would turn the whole line into NULL.
    for (auto& v : column_values(db, "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || "
                                     "ifnull(dflt_value, '-') || ' ' || pk FROM pragma_table_xinfo('" +
                                         table + "') ORDER BY cid")) {
      s.push_back("column " + v);
    }
    for (auto& v : column_values(db, "SELECT strict FROM pragma_table_list('" + table + "')")) {
      s.push_back("strict " + v);
    }
    for (auto& v : column_values(db, "SELECT \"table\" || '(' || \"to\" || ') from ' || \"from\" || ' on delete ' || "
                                     "on_delete FROM pragma_foreign_key_list('" +
                                         table + "') ORDER BY id, seq")) {
      s.push_back("references " + v);
    }
    // The text is name, unique flag and origin, split again below at the first space, so this
    // relies on index names without spaces.
    for (auto& index : column_values(
             db, "SELECT name || ' ' || \"unique\" || ' ' || origin FROM pragma_index_list('" + table +
                     "') ORDER BY name")) {
      const std::string name = index.substr(0, index.find(' '));
      std::string cols;
      // An index column that is an expression has no name and is listed as "?". An automatic
      // unique index over (a, b) ends up as "index  1 u a,b,", its own name left out.
      for (auto& c : column_values(db, "SELECT ifnull(name, '?') FROM pragma_index_info('" + name + "') ORDER BY seqno")) {
        cols += c + ",";
      }
      // Automatic index names carry a counter that depends on history.
      s.push_back("index " + (name.starts_with("sqlite_autoindex") ? index.substr(index.find(' ')) : index) + " " +
                  cols);
    }
    // Automatic indexes were read in the order of names that are then dropped, so the lines are
    // sorted to make equal tables compare equal. The sort also means that the position of a column
    // in its table is not compared.
    std::sort(s.begin(), s.end());
  }
  // The "trigger" entry appears only when the database has at least one trigger, and it counts as
  // one more entry in the map's size.
  for (auto& t : column_values(db, "SELECT name || ': ' || sql FROM sqlite_schema WHERE type = 'trigger'")) {
    out["trigger"].push_back(t);
  }
  return out;
}

// The store is local, so its connection is closed on return. Tests can then look at the file
// through a connection of their own, and only the outcome of the opening is kept.
BdlResult<void> open_file(const std::string& path) {
  auto store = open_store_file(path);
  if (!store) return std::unexpected(store.error());
  return {};
}

// The path lies in folders that do not exist yet, so the first opening has to make them as well as
// the file.
TEST(BdlOpen, NewFileGetsCurrentSchemaInWalModeAndSecondOpeningRunsNoScript) {
  TempDir dir;
  const std::string path = dir.file("nested/bdl/bdl.db");
  ASSERT_TRUE(open_file(path).has_value());

  // This is a plain connection on which bdl_store_open has not run, so the three values below are
  // what the file itself holds.
  auto db = sq::open_database_file(path);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(query_text(*db, "PRAGMA user_version"), "12");
  EXPECT_EQ(query_text(*db, "SELECT value FROM bdl_meta WHERE key = 'format_version'"), "0.11");
  EXPECT_EQ(query_text(*db, "PRAGMA journal_mode"), "wal");

  // The second opening, watched statement by statement.
  std::vector<std::string> statements;
  // The trace is set before the connection goes into the store, so it sees bdl_store_open from its
  // first statement. The vector is declared ahead of the store and is therefore destroyed after
  // it, which keeps the context pointer valid as long as the connection can call back.
  sqlite3_trace_v2(
      db->raw(), SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void* p, void*) -> int {
        // For this event the third argument is the prepared statement. Its text is copied, because
        // the statement may be finalized before the test reads the list.
        static_cast<std::vector<std::string>*>(ctx)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(p)));
        return 0;
      },
      &statements);
  BdlStore store(path, std::move(*db));
  ASSERT_TRUE(bdl_store_open(store).has_value());
  for (const auto& s : statements) {
    EXPECT_EQ(s.find("CREATE"), std::string::npos) << s;
    EXPECT_EQ(s.find("BEGIN"), std::string::npos) << s;
    EXPECT_EQ(s.find("journal_mode = WAL"), std::string::npos) << "WAL is set again: " << s;
  }
  // Without this the loop above would also pass if the trace had recorded nothing.
  EXPECT_FALSE(statements.empty());
  // Every opening sets what the connection itself keeps: full syncs (2) and
  // enforced foreign keys.
  EXPECT_EQ(query_text(store, "PRAGMA synchronous"), "2");
  EXPECT_EQ(query_text(store, "PRAGMA foreign_keys"), "1");
}

// Every row of every table, in a fixed order, as text.
std::vector<std::string> all_rows(sq::Database& db) {
  // Rows are ordered by their first column only. A table without rows adds no line, so a missing
  // table shows up in structure() and not here.
  std::vector<std::string> out;
  for (const auto& table : column_values(
           db, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
    auto st = db.prepare("SELECT * FROM \"" + table + "\" ORDER BY 1");
    EXPECT_TRUE(st.has_value()) << table;
    if (!st) continue;
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      std::string line = table + ":";
      for (int c = 0; c < st->column_count(); ++c) line += " " + (st->column_is_null(c) ? "NULL" : st->column_text(c));
      out.push_back(line);
    }
  }
  return out;
}

// A new file is written whole from a schema built in memory; it must be the
// very store that migrating a file in place gives.
TEST(BdlOpen, NewFileWrittenWholeEqualsOneMigratedInPlace) {
  TempDir dir;
  const std::string whole = dir.file("whole/bdl.db");
  const std::string in_place = dir.file("in-place/bdl.db");
  // An ofstream does not create folders, so this one is made by hand. The other folder is left
  // missing, so that opening finds no file there and writes the image.
  std::filesystem::create_directories(dir.file("in-place"));
  { std::ofstream(in_place).flush(); }  // an empty file is migrated where it lies
  ASSERT_TRUE(open_file(whole).has_value());
  ASSERT_TRUE(open_file(in_place).has_value());
  auto a = sq::open_database_file(whole);
  auto b = sq::open_database_file(in_place);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(structure(*a), structure(*b));
  // structure() leaves out the stored SQL text of tables and indexes, so it is compared here too.
  // Automatic indexes have no SQL, hence the ifnull.
  EXPECT_EQ(column_values(*a, "SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM sqlite_schema ORDER BY name"),
            column_values(*b, "SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM sqlite_schema ORDER BY name"));
  EXPECT_EQ(all_rows(*a), all_rows(*b));
  // Equality alone would also hold if both files were wrong in the same way, so each is checked
  // against fixed values as well.
  for (auto* db : {&*a, &*b}) {
    EXPECT_EQ(query_text(*db, "PRAGMA user_version"), "12");
    EXPECT_EQ(query_text(*db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_text(*db, "PRAGMA integrity_check"), "ok");
  }
}

// A new file starts as the image it is given and is then opened like any
// other: an image behind the current version is migrated, one ahead of it
// refused, and either way the image's own rows are what the file holds.
TEST(BdlOpen, NewFileStartsAsTheGivenImageAndIsCheckedLikeAnyOther) {
  struct Case {
    int version;
    const char* refusal;  // nullptr when the store opens
  };
  // Version 11 lies one script behind and must be brought to 12 on opening. Version 13 is above
  // BDL_SCHEMA_VERSION, so bdl_store_open refuses it before any script runs.
  for (const Case& c : {Case{11, nullptr}, Case{13, "unsupported BDL format migration-13"}}) {
    // The fixture is built at 12 at most. For case 13 it is built at 12, and only its user_version
    // is raised two lines below.
    auto source = database_at_version(":memory:", std::min(c.version, 12));
    // This row comes from no migration script, so finding it in the file later proves that the
    // file began as this image and not as one built in memory during the opening.
    exec_ok(source, "INSERT INTO bdl_meta VALUES ('made_by', 'the image')");
    exec_ok(source, "PRAGMA user_version = " + std::to_string(c.version));
    auto image = sq::wal_database_image(source);
    ASSERT_TRUE(image.has_value());
    TempDir dir;
    const std::string path = dir.file("bdl/bdl.db");
    auto store = open_store_file(path, *image);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(store.has_value()) << c.version;
      EXPECT_EQ(store.error().message(), c.refusal);
    } else {
      ASSERT_TRUE(store.has_value()) << store.error().message();
      EXPECT_EQ(query_text(*store, "PRAGMA user_version"), "12");
      EXPECT_EQ(query_text(*store, "SELECT value FROM bdl_meta WHERE key = 'format_version'"), "0.11");
    }
    // The file is read again for both cases, because a refused store must also have been written
    // from the image: the refusal comes after the file is in place.
    auto db = sq::open_database_file(path);
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ(query_text(*db, "SELECT value FROM bdl_meta WHERE key = 'made_by'"), "the image") << c.version;
    EXPECT_EQ(query_text(*db, "PRAGMA journal_mode"), "wal") << c.version;
  }
}

// A store whose file was moved away from a killed writer's log: opening
// it again makes no new store under the log (SQLite would read the log
// over it), refuses naming the log, and removes nothing; with the file put
// back every committed row is read.
TEST(BdlOpen, NoNewStoreIsMadeUnderALogLeftAtItsName) {
  TempDir dir;
  const std::string path = dir.file("bdl/bdl.db");
  // The store is a temporary and closes at the end of this statement. Closing the last connection
  // folds the log into the file and removes it, so the log examined below comes from the writer
  // alone.
  ASSERT_TRUE(open_store_file(path).has_value());
  // The child opens its own connection after the fork, because a SQLite connection must not be
  // carried across one.
  const pid_t writer = ::fork();
  if (writer == 0) {
    // Commits into the log and ends without closing, as a killed writer.
    auto db = sq::open_database_file(path);
    // With automatic checkpoints off, the row stays in the log. _exit then ends the process
    // without running the destructor of db; a normal close would have copied the row into the file
    // and deleted the log.
    const bool ok = db && db->exec("PRAGMA wal_autocheckpoint = 0; INSERT INTO bdl_meta VALUES ('left', 'in the log')");
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(writer, &status, 0);
  // The exit status is the only word from the child, whose own test failures would not reach this
  // process. Anything but 0 means the log was not set up as the test needs.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string log = file_bytes(path + "-wal");
  ASSERT_FALSE(log.empty());
  std::filesystem::rename(path, dir.file("aside.db"));
  auto refused = open_store_file(path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find(path + ": the database file is missing, but " + path +
                                           "-wal is left where its log goes"),
            std::string::npos)
      << refused.error().message();
  EXPECT_FALSE(std::filesystem::exists(path));
  // The log still holds a committed row that exists nowhere else, so the refused opening must
  // leave it byte for byte as it was.
  EXPECT_EQ(file_bytes(path + "-wal"), log);
  // With file and log side by side again, the next opening recovers the row from the log.
  std::filesystem::rename(dir.file("aside.db"), path);
  auto store = open_store_file(path);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ(query_text(*store, "SELECT value FROM bdl_meta WHERE key = 'left'"), "in the log");
  EXPECT_EQ(query_text(*store, "PRAGMA integrity_check"), "ok");
}

TEST(BdlOpen, MigratedSchemaMatchesTheReadableSchema) {
  // An in-memory store has no path, so bdl_store_open skips the WAL, mapping and cache settings.
  // Its user_version starts at 0, so every script runs.
  auto fresh = sq::Database::open_in_memory();
  ASSERT_TRUE(fresh.has_value());
  BdlStore store(std::nullopt, std::move(*fresh));
  ASSERT_TRUE(bdl_store_open(store).has_value());
  auto readable = sq::Database::open_in_memory();
  ASSERT_TRUE(readable.has_value());
  exec_ok(*readable, std::string(bdl_readable_schema()));
  auto conn = store.lock();
  const auto migrated = structure(conn.get());
  // The fixed count keeps the comparison below from passing on two empty listings. It has to be
  // changed whenever a script adds or drops a table.
  EXPECT_EQ(migrated.size(), 29u);  // 28 tables and the trigger list
  EXPECT_EQ(migrated, structure(*readable));
}

// Rows an older build could have written, by the script that made their
// table possible; inserted cumulatively into a fixture at version N.
const std::map<int, std::vector<std::string>> kRowsByScript = {
    {1,
     {"INSERT INTO products (product_id, native_product_id, source_url, status, adult, content_hash, observed_at, "
      "processor_version, title, image_urls) VALUES ('booth:1', '1', 'https://s/1', 'complete', 1, 'sha256:x', "
      "'2020-01-01T00:00:00.000Z', 'p1', 'First', '[\"a\"]')",
      "INSERT INTO compatibility_observations (observation_id, product_id, raw_quote, source_span, observed_at) "
      "VALUES (7, 'booth:1', 'q1', 'body', 't'), (8, 'booth:1', 'q2', 'subproduct_name', 't'), "
      "(9, 'booth:1', 'q3', 'image', 't')",
      "INSERT INTO term_observations (product_id, kind, source_kind, extracted_by, observed_at) "
      "VALUES ('booth:1', 'vn3', 'link', 'x', 't')",
      "INSERT INTO download_events (download_id, attempt, kind, source_url, occurred_at) "
      "VALUES ('d1', 1, 'started', 'https://s/f', 't')",
      "INSERT INTO local_artifacts (artifact_sha256, size_bytes, inspection_state, first_seen_at) "
      "VALUES ('aa', 10, 'admitted', 't')",
      "INSERT INTO warehouse_items VALUES ('w1', 'W', 'w-folder', 'downloaded_material', NULL, 't')",
      "INSERT INTO artifact_copies VALUES ('c1', 'aa', 'w1', 'a.unitypackage', '/x/a', 'original', 't')",
      "INSERT INTO artifact_copies VALUES ('c2', 'aa', 'w1', 'b/c.png', '/x/b', 'original', 't')",
      "INSERT INTO artifact_mappings VALUES ('aa', 'booth:1', NULL, NULL, 't')"}},
    {2,
     {"INSERT INTO dependency_observations (product_id, dep_kind, dep_name, raw_quote, source_span, "
      "extraction_method, extracted_by, observed_at, processor_version) VALUES ('booth:1', 'shader', 'ShaderX', "
      "'needs ShaderX', 'title', 'title', 'x', 't', 'p')"}},
    {3,
     {"INSERT INTO products (product_id, native_product_id, source_url, status, content_hash, observed_at, "
      "processor_version, library_type) VALUES ('booth:2', '2', 'u', 'complete', 'h', 't2', 'p', 'gifts'), "
      "('booth:3', '3', 'u', 'complete', 'h', 't3', 'p', 'bought')"}},
    {5, {"INSERT INTO product_downloadables VALUES (100, 'booth:1', 'file.zip', 't', 't', NULL, NULL)"}},
    {6,
     {"INSERT INTO managed_library_files VALUES (100, 'c1', 'd1', 't')",
      "INSERT INTO superseded_generated_copies VALUES ('c2', 'aa', 't')"}},
    {7,
     {"INSERT INTO archive_members VALUES ('c2', 'c1', 'aa', 'b/c.png')",
      "INSERT INTO archive_expansions VALUES ('c1', 'aa', 'expanded', NULL, 't')"}},
    {8,
     {"INSERT INTO library_entry_metadata VALUES ('w1', 1, 'booth:1', NULL, 't')",
      "INSERT INTO library_entry_metadata_commands VALUES ('cmd1', '{}', '{}')"}},
    {9,
     {"INSERT INTO removed_local_entries VALUES ('w1', 't')",
      "INSERT INTO removed_local_entry_commands VALUES ('cmd2', '{}', '{}')"}},
    {10,
     {"INSERT INTO removed_library_cards VALUES ('product', 'booth:3', 't')",
      "INSERT INTO removed_library_card_commands VALUES ('cmd3', '{}', '{}')"}},
    {11, {"INSERT INTO product_description_links VALUES ('booth:1', '[\"booth:2\"]', 'h', 't')"}},
};

// Every table's columns, and its rows as text over those columns.
struct TableRows {
  // quote() writes text in quotes and NULL as a bare word, so the number 1 and the text '1'
  // differ, as do NULL and 'NULL'. As its result is never NULL, one empty column cannot turn the
  // whole joined row into NULL.
  std::string columns;  // "quote(a) || '|' || quote(b)"
  std::vector<std::string> rows;
};

// The column list is kept beside the rows so that the same expression can be run after the
// migration. Columns added since are then simply not read, while a dropped or renamed one makes
// the query fail.
std::map<std::string, TableRows> table_rows(sq::Database& db) {
  std::map<std::string, TableRows> out;
  for (const auto& table :
       column_values(db, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
    auto& t = out[table];
    for (const auto& c : column_values(db, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid")) {
      t.columns += (t.columns.empty() ? "" : " || '|' || ") + std::string("quote(") + c + ")";
    }
    // The format stamp is the one value a migration changes on purpose.
    t.rows = column_values(db, "SELECT " + t.columns + " FROM " + table +
                                   (table == "bdl_meta" ? " WHERE key <> 'format_version'" : "") + " ORDER BY 1");
  }
  return out;
}

// The parameter is the schema version the fixture starts at.
class BdlMigration : public ::testing::TestWithParam<int> {};

TEST_P(BdlMigration, OlderVersionMigratesWithRowsIntact) {
  const int version = GetParam();
  TempDir dir;
  const std::string path = dir.file("bdl.db");
  std::map<std::string, TableRows> before;
  {
    // The inner block closes the fixture's connection before the store opens the file.
    auto db = database_at_version(path, version);
    for (const auto& [script, rows] : kRowsByScript) {
      // Rows of a later script would name tables or columns the fixture does not have yet. Version
      // 4, for example, gets the rows of scripts 1, 2 and 3, and version 0 gets none. The map runs
      // in ascending order, so rows come after the earlier ones they refer to.
      if (script > version) continue;
      for (const auto& sql : rows) exec_ok(db, sql);
    }
    before = table_rows(db);
  }
  auto opened = open_file(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();

  auto db = sq::open_database_file(path);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(query_text(*db, "PRAGMA user_version"), "12");
  EXPECT_EQ(query_text(*db, "SELECT value FROM bdl_meta WHERE key = 'format_version'"), "0.11");
  // Each table's rows as they were, read over its old columns (columns
  // added later stand at the end of their table).
  for (const auto& [table, t] : before) {
    // Only tables that existed before are compared. Tables that came later, which a migration may
    // fill from old rows, are not in the map.
    EXPECT_EQ(column_values(*db, "SELECT " + t.columns + " FROM " + table +
                                     (table == "bdl_meta" ? " WHERE key <> 'format_version'" : "") + " ORDER BY 1"),
              t.rows)
        << "table " << table << " from version " << version;
  }
  // The same structure as a store created new.
  auto fresh = sq::Database::open_in_memory();
  ASSERT_TRUE(fresh.has_value());
  BdlStore store(std::nullopt, std::move(*fresh));
  ASSERT_TRUE(bdl_store_open(store).has_value());
  auto conn = store.lock();
  EXPECT_EQ(structure(*db), structure(conn.get()));
}

// Range leaves out its end, so this gives versions 0 to 11, those below BDL_SCHEMA_VERSION.
INSTANTIATE_TEST_SUITE_P(EveryOlderVersion, BdlMigration, ::testing::Range(0, 12));

TEST(BdlMigration, Version1CompatibilityRowsKeepTheirIdsAndAcceptNewSpans) {
  TempDir dir;
  const std::string path = dir.file("bdl.db");
  {
    auto db = database_at_version(path, 1);
    for (const auto& sql : kRowsByScript.at(1)) exec_ok(db, sql);
  }
  auto store = open_store_file(path);
  ASSERT_TRUE(store.has_value());
  auto conn = store->lock();
  // Id and span are joined, so the row with id 7 and span body reads "7body". This shows that each
  // id still belongs to its own row.
  EXPECT_EQ(column_values(conn.get(), "SELECT observation_id || source_span FROM compatibility_observations ORDER BY 1"),
            (std::vector<std::string>{"7body", "8subproduct_name", "9image"}));
  // The insert names no observation_id, so the migrated table must still hand out ids itself. Its
  // span, title, is one that none of the version 1 rows uses.
  EXPECT_TRUE(conn.get()
                  .exec("INSERT INTO compatibility_observations (product_id, raw_quote, source_span, observed_at) "
                        "VALUES ('booth:1', 'q', 'title', 't')")
                  .has_value());
}

TEST(BdlMigration, Version5MembershipsAreSeededFromKnownLibraryTypes) {
  TempDir dir;
  const std::string path = dir.file("bdl.db");
  {
    auto db = database_at_version(path, 5);
    // Script 1's rows give booth:1 without a library type, and script 3's give booth:2 (gifts,
    // observed at t2) and booth:3 (bought, t3). The test inserts no membership itself, so the rows
    // expected below come from the migration, with observed_at as both first and last sighting.
    for (int script : {1, 3}) {
      for (const auto& sql : kRowsByScript.at(script)) exec_ok(db, sql);
    }
  }
  auto store = open_store_file(path);
  ASSERT_TRUE(store.has_value());
  auto conn = store->lock();
  // booth:1 has no library type and gets no membership.
  EXPECT_EQ(column_values(conn.get(), "SELECT product_id || ' ' || library_type || ' ' || first_seen_at || ' ' || "
                                     "last_seen_at FROM product_library_memberships ORDER BY 1"),
            (std::vector<std::string>{"booth:2 gifts t2 t2", "booth:3 bought t3 t3"}));
}

struct FormatCase {
  const char* name;
  int version;
  const char* format;      // stored before opening; nullptr deletes the row
  const char* expected;    // error text, or nullptr when the store opens
};

class BdlFormatCheck : public ::testing::TestWithParam<FormatCase> {};

// A refused store keeps its user version, schema and format, however many
// times it is opened.
TEST_P(BdlFormatCheck, RefusedStoreIsLeftAsItWas) {
  const auto& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("bdl.db");
  std::map<std::string, std::vector<std::string>> structure_before;
  {
    auto db = database_at_version(path, c.version);
    if (c.format) {
      exec_ok(db, std::string("UPDATE bdl_meta SET value = '") + c.format + "' WHERE key = 'format_version'");
    } else {
      exec_ok(db, "DELETE FROM bdl_meta WHERE key = 'format_version'");
    }
    // Taken after the format row was changed, so it describes exactly what the store will find.
    structure_before = structure(db);
  }
  // The second round shows that a refusal leaves nothing behind that changes the next answer. With
  // version 4 and format 0.2 the scripts do run, but the format check before the commit fails, so
  // the file is back at version 4 and is refused again in the same words.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = open_file(path);
    // A case that opens has nothing to compare, and one attempt is enough.
    if (!c.expected) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      return;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<BdlError::UnsupportedFormat>());
    EXPECT_EQ(r.error().message(), c.expected);
    auto db = sq::open_database_file(path);
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ(query_text(*db, "PRAGMA user_version"), std::to_string(c.version));
    EXPECT_EQ(query_text(*db, "SELECT value FROM bdl_meta WHERE key = 'format_version'"),
              c.format ? c.format : "<no row>");
    EXPECT_EQ(structure(*db), structure_before);
  }
}

// The version 4 cases go through migrate: from 0.9 the scripts reach 0.11, while 0.2 stays as it
// is and is refused. The version 12 cases run no script and meet only check_format. In the v13
// case the format is right, yet the user version is judged first. The names use underscores
// because test names may not hold dots.
INSTANTIATE_TEST_SUITE_P(
    Formats, BdlFormatCheck,
    ::testing::Values(FormatCase{"v4_with_0_9_matches_the_last_stamps", 4, "0.9", nullptr},
                      FormatCase{"v4_with_0_2", 4, "0.2", "unsupported BDL format 0.2"},
                      FormatCase{"v7_with_0_5", 7, "0.5", "unsupported BDL format 0.5"},
                      FormatCase{"v12_with_0_10", 12, "0.10", "unsupported BDL format 0.10"},
                      FormatCase{"v12_without_format_row", 12, nullptr, "unsupported BDL format missing"},
                      FormatCase{"v13", 13, "0.11", "unsupported BDL format migration-13"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BdlOpen, NewerVersionIsRefusedWithoutTouchingTheFile) {
  TempDir dir;
  // Not yet in WAL mode: opening leaves it in WAL mode, and nothing else changes.
  const std::string rollback_journal = dir.file("a.db");
  {
    auto db = database_at_version(rollback_journal, 12);
    exec_ok(db, "PRAGMA user_version = 13");
    exec_ok(db, "CREATE TABLE from_a_newer_build (x TEXT)");
  }
  // bdl_store_open sets the journal mode before it reads user_version, so this file is switched to
  // WAL although it is then refused.
  auto r = open_file(rollback_journal);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "unsupported BDL format migration-13");
  {
    auto db = sq::open_database_file(rollback_journal);
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ(query_text(*db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_text(*db, "PRAGMA user_version"), "13");
    EXPECT_EQ(query_text(*db, "SELECT count(*) FROM from_a_newer_build"), "0");
  }
  // Already in WAL mode: the file's bytes stay exactly as they were.
  const std::string wal = dir.file("b.db");
  {
    auto db = database_at_version(wal, 12);
    exec_ok(db, "PRAGMA journal_mode = WAL");
    exec_ok(db, "PRAGMA synchronous = FULL");
    exec_ok(db, "PRAGMA user_version = 13");
  }
  // Read after the block has closed the only connection, so the log has been folded in and the
  // file alone holds everything.
  const std::string bytes = file_bytes(wal);
  r = open_file(wal);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "unsupported BDL format migration-13");
  // With wal already reported, the opening only reads and sets values that belong to the
  // connection, so no page is written.
  EXPECT_EQ(file_bytes(wal), bytes);
}

TEST(BdlOpen, FailingScriptRollsTheWholeMigrationBack) {
  TempDir dir;
  const std::string path = dir.file("bdl.db");
  {
    // Starting at version 3 makes script 4 succeed before script 5 fails, so there is finished
    // work for the rollback to undo.
    auto db = database_at_version(path, 3);
    // Script 5 creates this table and so fails.
    exec_ok(db, "CREATE TABLE product_downloadables (x TEXT)");
  }
  auto r = open_file(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<BdlError::Database>());
  EXPECT_EQ(r.error().message(), "BDL store failed: table product_downloadables already exists");
  auto db = sq::open_database_file(path);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(query_text(*db, "PRAGMA user_version"), "3");
  EXPECT_EQ(query_text(*db, "SELECT value FROM bdl_meta WHERE key = 'format_version'"), "0.3");
  // Script 4 ran before the failure and left no trace either.
  EXPECT_EQ(query_text(*db, "SELECT count(*) FROM pragma_table_info('products') WHERE name = 'variant_name'"), "0");
}

TEST(BdlOpen, PathThatCannotBeUsedIsTheStoreFailure) {
  TempDir dir;
  {
    std::ofstream(dir.file("plain-file")) << "x";
  }
  // The first path uses a plain file as a folder, the second holds a byte that is never valid in
  // UTF-8, and the third has a NUL inside. The NUL is added as a string of length one, because a
  // literal converted to std::string would end at it.
  for (const std::string& path : {dir.file("plain-file/bdl.db"), dir.file("bad\xff.db"),
                                 std::string(dir.file("nul")) + std::string(1, '\0') + "x"}) {
    auto r = open_file(path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_TRUE(r.error().is<BdlError::Database>()) << r.error().message();
  }
}

TEST(BdlStatements, OneStatementWithExactlyItsParameters) {
  auto store = testing::memory_store();
  auto conn = store.lock();
  auto& db = conn.get();
  exec_ok(db, "CREATE TABLE t (a TEXT, b TEXT, c TEXT)");

  // Both statements are valid by themselves. prepare_checked refuses the text before anything is
  // stepped, so the row is not inserted either.
  auto two = execute(db, "INSERT INTO t VALUES ('1', '2', '3'); CREATE TABLE u (x TEXT)");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message(), "BDL store failed: statement text holds more than one statement");

  auto four = execute(db, "INSERT INTO t VALUES (?1, ?2, ?3)", {"a", "b", "c", "d"});
  ASSERT_FALSE(four.has_value());
  EXPECT_EQ(four.error().message(), "BDL store failed: statement takes 3 parameters, 4 given");

  // This one does run: the misuse is found only when the step returns a row.
  auto row = execute(db, "SELECT 1");
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().message(), "BDL store failed: statement yielded a row");

  EXPECT_EQ(query_text(db, "SELECT count(*) FROM t"), "0");
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM sqlite_schema WHERE name = 'u'"), "0");

  // The text after the statement prepares to nothing and is accepted. The nullopt binds NULL to
  // ?2, which the query below shows as "-", giving "a-c".
  auto ok = execute(db, "INSERT INTO t VALUES (?1, ?2, ?3) -- trailing comment\n  ", {"a", std::nullopt, "c"});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, 1);
  EXPECT_EQ(query_text(db, "SELECT a || ifnull(b, '-') || c FROM t"), "a-c");
}

TEST(BdlStatements, FailedWriteTransactionLeavesNothing) {
  auto store = testing::memory_store();
  auto conn = store.lock();
  auto& db = conn.get();
  exec_ok(db, "CREATE TABLE t (a TEXT NOT NULL)");
  {
    auto txn = WriteTransaction::begin(db);
    ASSERT_TRUE(txn.has_value());
    ASSERT_TRUE(execute(db, "INSERT INTO t VALUES ('x')").has_value());
    // A failed constraint undoes only its own statement, so the row 'x' is still pending here. It
    // goes when txn leaves the block without a commit and its destructor rolls back.
    EXPECT_FALSE(execute(db, "INSERT INTO t VALUES (NULL)").has_value());
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM t"), "0");
}


// A write begun inside a caller's transaction undoes only its own rows when it
// fails; the caller's earlier and later writes commit together.
TEST(BdlStatements, NestedWriteRollsBackOnlyItself) {
  auto store = testing::memory_store();
  auto conn = store.lock();
  auto& db = conn.get();
  exec_ok(db, "CREATE TABLE t (a TEXT NOT NULL)");
  auto outer = WriteTransaction::begin(db);
  ASSERT_TRUE(outer.has_value());
  {
    // The connection is already inside the outer transaction, so begin sets a savepoint. The
    // commit below only releases it, and the row becomes durable with the outer commit.
    auto kept = WriteTransaction::begin(db);
    ASSERT_TRUE(kept.has_value());
    ASSERT_TRUE(execute(db, "INSERT INTO t VALUES ('kept')").has_value());
    ASSERT_TRUE(kept->commit().has_value());
  }
  {
    // The savepoint name is the same as before, which works because the earlier one has been
    // released. Leaving the block rolls back to this one and releases it.
    auto failed = WriteTransaction::begin(db);
    ASSERT_TRUE(failed.has_value());
    ASSERT_TRUE(execute(db, "INSERT INTO t VALUES ('undone')").has_value());
    EXPECT_FALSE(execute(db, "INSERT INTO t VALUES (NULL)").has_value());
  }
  // Had the failed inner write used a plain ROLLBACK, the outer transaction and the row 'kept'
  // would be gone at this point.
  EXPECT_TRUE(db.in_transaction());
  ASSERT_TRUE(execute(db, "INSERT INTO t VALUES ('after')").has_value());
  ASSERT_TRUE(outer->commit().has_value());
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(query_text(db, "SELECT group_concat(a, ',') FROM t"), "kept,after");
}

}  // namespace
}  // namespace qor::bdl
