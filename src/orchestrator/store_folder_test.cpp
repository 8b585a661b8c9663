// The stores of the data folder against a link planted at one of their
// folders (or at a folder on the way) that points at a folder of the user's:
// every read, listing and write fails with the link's error and the user's
// folder stays byte for byte as it was.

#include "orchestrator/store_folder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "orchestrator/approved_plan_store.h"
#include "orchestrator/inspection_evidence/inspection_evidence.h"
#include "orchestrator/production_docs/build_record_store.h"
#include "orchestrator/production_docs/recipe_document_store.h"
#include "support/time.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_contents.h"

namespace qor::orchestrator::store_folder_test {
namespace {

namespace fs = std::filesystem;
using support::json::Value;

Value plan_document(const std::string& id) {
  return *support::json::parse(R"({"schemaVersion":"0.3","recipeId":"r","planId":")" + id +
                               R"(","status":"draft","createdAt":"2026-01-01T00:00:00Z","steps":[]})");
}

// What a call answered: the errno of its failure, 0 when it succeeded.
using Call = std::function<int(const StoreFolder&)>;

template <class Result>
int errno_of(const Result& result) {
  if (result) return 0;
  return result.error().error_number;
}

// The recipe store tells its failure by text only: the link's, or another.
int recipe_errno(const RecipeStoreError& error) {
  const auto* io = std::get_if<RecipeStoreError::Io>(&error.value);
  return io != nullptr && io->message.find(std::strerror(ELOOP)) != std::string::npos ? ELOOP : -1;
}

TEST(StoreFolders, ALinkAtAStoresFolderOrOnTheWayIsRefusedAndNothingOutsideChanges) {
  const support::ClockHandle clock = support::new_system_clock();
  BuildRecordV01 record;
  record.schema_version = "0.1";
  record.record_id = "rec-1";
  struct Case {
    const char* what;
    const char* link;      // below the data folder, pointing at the user's folder
    const char* relative;  // the store's folder below the data folder
    Call call;
  };
  const std::vector<Case> cases = {
      {"a build record read", "records", "records",
       [](const StoreFolder& s) { return errno_of(read_build_record_v01(s, "rec-1")); }},
      {"the build records listed", "records", "records",
       [](const StoreFolder& s) { return errno_of(list_build_records(s)); }},
      {"a build record written", "records", "records",
       [&](const StoreFolder& s) { return errno_of(write_build_record_v01(s, record)); }},
      {"a plan published through the production folder", "production", "production/plans",
       [](const StoreFolder& s) { return errno_of(publish_approved_plan(s, "p-1", plan_document("p-1"))); }},
      {"a plan found through the production folder", "production", "production/plans",
       [](const StoreFolder& s) { return errno_of(find_approved_plan(s, "rec-1")); }},
      {"inspections listed through the production folder", "production", "production/inspections",
       [](const StoreFolder& s) { return errno_of(list_inspection_evidence(s)); }},
      {"a recipe read", "recipes", "recipes",
       [&](const StoreFolder& s) {
         auto read = read_recipe_document(RecipeDocumentStore{s, clock}, "rec-1");
         return read ? 0 : recipe_errno(read.error());
       }},
      {"the recipes listed", "recipes", "recipes",
       [&](const StoreFolder& s) {
         auto listed = list_recipe_documents(RecipeDocumentStore{s, clock});
         return listed ? 0 : recipe_errno(listed.error());
       }},
      {"a recipe written", "recipes", "recipes",
       [&](const StoreFolder& s) {
         auto written = write_recipe_document(RecipeDocumentStore{s, clock}, "rec-2", Value::object(), 0);
         return written ? 0 : recipe_errno(written.error());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir dir;
    const fs::path data = dir / "data";
    // The user's folder holds what the store would find there: a record, a
    // plan, an inspection and a recipe under the names the calls use.
    const std::string stored = "{\"schemaVersion\":\"0.1\",\"recordId\":\"rec-1\"}\n";
    test_support::Outside outside(dir / "user", {{"rec-1.json", stored},
                                                 {"plans/rec-1.json", stored},
                                                 {"inspections/i-1.json", "{}"}});
    fs::create_directories(data);
    fs::create_directory_symlink(outside.folder, data / c.link);
    const int answered = c.call(StoreFolder(support::RootName::named(data), c.relative));
    EXPECT_EQ(answered, ELOOP);
    EXPECT_EQ(test_support::tree_contents(outside.folder), outside.before);
  }
}

TEST(StoreFolders, NameTheirPathAndAFolderInside) {
  const StoreFolder records(support::RootName::named("/data/x/.."), "production/records");
  EXPECT_EQ(records.path(), fs::path("/data/x/../production/records"));
  EXPECT_EQ(records.inner("in-flight").path(), fs::path("/data/x/../production/records/in-flight"));
  auto unset = StoreFolder().open();
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().error_number, ENOENT);
}

}  // namespace
}  // namespace qor::orchestrator::store_folder_test
