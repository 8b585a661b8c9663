// The library store (bdl.db) moved, replaced or removed under a running
// provider: its refused write answers as the task journal's does, and what
// the provider wrote is kept beside its old name when it ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness.h"
#include "own_vfs_reads.h"
#include "support/json/json.h"
#include "wire_lines.h"

namespace qor::e2e::provider_moved_store_test {
namespace {

namespace fs = std::filesystem;

struct Provider {
  TempDir dir;
  fs::path store() const { return dir.path() / "data" / "bdl" / "bdl.db"; }
  RunOptions options() const {
    return {.args = {"--database", (dir.path() / "journal" / "tasks.db").string()},
            .env = {{"QOR_PROVIDER_DATA", (dir.path() / "data").string()},
                    {"QOR_WAREHOUSE_ROOT", (dir.path() / "warehouse").string()}}};
  }
};

const wire_lines::Frames wire{.correlation = "c-1"};

// A product page ingest of item `id`.
std::string ingest(const std::string& frame, const std::string& id) {
  support::json::Value params = support::json::Value::object();
  params["schemaVersion"] = "0.2";
  params["html"] = "<div id='items' data-product-id='" + id +
                   "'><article><div class='js-market-item-detail-description description'>"
                   "<a href='https://market.example.com/items/9" + id + "'>lilToon</a></div></article></div>";
  params["sourceUrl"] = "https://market.example.com/ja/items/" + id;
  params["fetchedAt"] = "2026-05-01T10:00:00Z";
  return wire.request_with(frame, R"(,"kind":"command","method":"catalog.ingestLibraryPage","params":)" +
                                      support::json::write_compact(params));
}

// The products of a store, in order, and its integrity check, as SQLite's
// own VFS reads them ("?" when it cannot).
std::string products(const fs::path& db, std::string* integrity) {
  return read_with_own_vfs(
      db, "SELECT coalesce(group_concat(product_id), '') FROM (SELECT product_id FROM products ORDER BY 1)", integrity);
}

// Moved away, an older copy renamed over it, or moved to another file
// system (copied, then removed): the refused ingest answers
// qor.catalog.store_failed with reason database_moved, the store and where
// what was written is kept; every answered ingest is in the kept copy.
TEST(ProviderMovedStore, ALibraryStoreMovedUnderARunningProviderKeepsEveryAnsweredIngest) {
  enum class Move { renamed_away, older_copy_renamed_over, to_another_file_system };
  for (const Move move : {Move::renamed_away, Move::older_copy_renamed_over, Move::to_another_file_system}) {
    SCOPED_TRACE(static_cast<int>(move));
    Provider p;
    const fs::path db = p.store();
    const fs::path moved = db.parent_path() / "moved.db";
    ProgramRun run("qor_wyk_provider", p.options());
    ResponseLines lines(run);
    const auto ok = [&](const std::string& frame, const std::string& id) {
      const auto reply = lines.answer(frame, ingest(frame, id));
      EXPECT_NE(reply.find(R"("ok":true)"), std::string::npos) << reply;
    };
    ok("a", "30");
    if (move == Move::older_copy_renamed_over) {
      fs::copy_file(db, db.parent_path() / "older.db");
      // Changed by a program of SQLite's own, so that it no longer holds
      // what the file the provider has open holds (a copy that does is
      // taken as the provider's own: see the VFS's tests).
      std::string mode;
      EXPECT_EQ(read_with_own_vfs(db.parent_path() / "older.db", "PRAGMA journal_mode = DELETE", &mode), "delete");
    }
    ok("b", "31");
    std::string as_moved;
    switch (move) {
      case Move::renamed_away:
        fs::rename(db, moved);
        as_moved = test_support::read_file(moved);
        break;
      case Move::older_copy_renamed_over: fs::rename(db.parent_path() / "older.db", db); break;
      case Move::to_another_file_system:
        fs::copy_file(db, moved);
        fs::remove(db);
        break;
    }
    const auto refused = lines.answer("w", ingest("w", "32"));
    EXPECT_NE(refused.find(R"("ok":false,"error":{"contractVersion":"0.1","code":"qor.catalog.store_failed")"),
              std::string::npos)
        << refused;
    const std::string said = R"("params":{"reason":"database_moved","database":")" + db.string() + R"(","kept":")";
    const auto at = refused.find(said);
    ASSERT_NE(at, std::string::npos) << refused;
    const std::string kept = refused.substr(at + said.size(), refused.find('"', at + said.size()) - at - said.size());
    EXPECT_TRUE(kept.starts_with(db.string() + ".kept-")) << kept;
    EXPECT_EQ(run.wait(), 0);
    EXPECT_NE(run.stderr_text().find("QOR provider: what the provider wrote to " + db.string() + " is kept in " +
                                     kept + " (put that file at the database's name to go on from it)\n"),
              std::string::npos)
        << run.stderr_text();
    std::string integrity;
    EXPECT_EQ(products(kept, &integrity), "booth:30,booth:31");
    EXPECT_EQ(integrity, "ok");
    if (move == Move::renamed_away) {
      // Left as it went: another program may have opened it there.
      EXPECT_TRUE(test_support::read_file(moved) == as_moved) << "the moved store was written";
      products(moved, &integrity);
      EXPECT_EQ(integrity, "ok");
    }
    EXPECT_FALSE(fs::exists(db.string() + "-wal"));
  }
}

}  // namespace
}  // namespace qor::e2e::provider_moved_store_test
