/*
 * Pins the exact texts the production helpers return, then drives one start request through the
 * whole route against a real task database. The helper tests need no host. The last one builds a
 * small package on disk, makes the database refuse one table's inserts, and checks both the reply
 * and the stored task row. The first and last tests share the command id "abc", so the task id
 * pinned in one is the row looked up in the other.
 */
#include "provider-host/routes/production/production_routes.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdlib>
#include <fstream>

#include "orchestrator/task_store/task_rows.h"
#include "provider-host/host/host_test_util.h"
#include "provider-host/routes/production/production_admission.h"

namespace qor::host::production_routes_test {
namespace {

TEST(ProductionRoutes, TaskIdsComeFromTheCommandIdAlone) {
  EXPECT_EQ(production_task_id("abc"), "prod-ba7816bf8f01");
  // "prod-" is 5 characters and 12 hex digits follow, hence 17.
  EXPECT_EQ(production_task_id("abc").size(), 17u);
}

TEST(ProductionRoutes, DomainIdsNeverRepeatInAProcess) {
  std::optional<std::uint64_t> last;
  // Before 1970 counts as 0; equal and earlier readings move past the last.
  EXPECT_EQ(new_domain_id_at("insp", -5, last), "insp-0000000000000000");
  // The reading counts as 0 again, which is not after the last value 0, so 1 is given.
  EXPECT_EQ(new_domain_id_at("insp", -5, last), "insp-0000000000000001");
  EXPECT_EQ(new_domain_id_at("plan", 0x18f23d96ac979b07, last), "plan-18f23d96ac979b07");
  EXPECT_EQ(new_domain_id_at("plan", 0x18f23d96ac979b07, last), "plan-18f23d96ac979b08");
  // One `last` serves both prefixes: ...9b00 lies before the ...9b08 just given to a plan, so the
  // inspection gets ...9b09.
  EXPECT_EQ(new_domain_id_at("insp", 0x18f23d96ac979b00, last), "insp-18f23d96ac979b09");
  EXPECT_EQ(new_domain_id_at("insp", 0x18f23d96ac979c00, last), "insp-18f23d96ac979c00");
  // The clock as it is: every call a new id.
  const std::string a = new_domain_id("plan"), b = new_domain_id("plan");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 21u);
}

TEST(ProductionRoutes, OnlyPlainAbsolutePathsAreTaken) {
  // Dots matter only as a whole component, so "..b" and "c." pass. The last row gives its length,
  // 4, so that the zero byte and the "b" after it stay in the string.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/home/u/Source", true}, {"/home/u/Source/", true}, {"/", true},           {"/a//b", true},
      {"/a/..b/c.", true},      {"relative/path", false},  {"", false},           {"/a/../b", false},
      {"/a/./b", false},        {"/a/..", false},          {"/.", false},         {"./a", false},
      {std::string("/a\0b", 4), false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(is_plain_absolute_path(path), ok) << path;
}

// A journal that refuses every domain record: the admitted inspection task
// must end failed, not stay running until the next start.
TEST(ProductionRoutes, AnInspectionWhoseRecordCannotBeStoredEndsFailed) {
  testing::HostFixture host;
  host.state.production = std::make_shared<ProductionService>();
  const auto tree = host.dir / "tree" / "g0";
  std::filesystem::create_directories(tree);
  std::ofstream(tree / "pathname") << "Assets/Kitsune/body.fbx";
  std::ofstream(tree / "asset") << "mesh";
  std::filesystem::create_directories(host.dir / "source");
  // A .unitypackage is a gzipped tar with a folder per asset, here g0, holding its project path in
  // "pathname" and its bytes in "asset".
  const std::string tar = "tar czf '" + (host.dir / "source" / "avatar.unitypackage").string() + "' -C '" +
                          (host.dir / "tree").string() + "' .";
  ASSERT_EQ(std::system(tar.c_str()), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((host.dir / "tasks.db").c_str(), &db), SQLITE_OK);
  // The trigger is part of the database's schema, so it also binds the host's own connection after
  // this one closes. Other tables still take writes, which lets the task row be saved as failed.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER refuse_records BEFORE INSERT ON production_domain_records "
                         "BEGIN SELECT RAISE(ABORT, 'disk full'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  Value params = Value::object();
  params["sourceFolder"] = (host.dir / "source").string();
  params["projectRoot"] = (host.dir / "project").string();
  params["artifactOutputRoot"] = (host.dir / "artifacts").string();
  params["projectId"] = "proj-1";
  Value request = testing::envelope("", params);
  // A fixed command id makes the task id known in advance for the lookup below.
  request["commandId"] = "abc";
  const Value reply = handle_production(host.state, "production.startInspection", request, RequestIds{"r", "c"});
  EXPECT_EQ(reply["error"]["code"], "qor.provider.persistence_failed");
  auto row = orchestrator::task_store_get_task(*host.state.task_store, "prod-ba7816bf8f01");
  // The first test is that the read worked, the second that a row exists.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->state, orchestrator::TaskState::failed);
  ASSERT_TRUE((*row)->error);
  EXPECT_EQ((*row)->error->code, "qor.provider.persistence_failed");
}

}  // namespace
}  // namespace qor::host::production_routes_test
