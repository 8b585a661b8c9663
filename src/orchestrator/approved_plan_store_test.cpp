/*
 * Exercises the store's public functions against real files in a temporary folder that each test
 * makes for itself. The "plans" folder inside it is not created up front, so its absence after a
 * call shows that nothing was written. States that publishing would refuse, such as an archived or
 * malformed plan, are written to disk directly. Errors are mostly compared by kind and message,
 * stored plans by their exact text.
 */
#include "orchestrator/approved_plan_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orchestrator/store_folder_test_util.h"
#include "tests/support/temp_dir.h"

namespace qor::orchestrator::approved_plan_store_test {
namespace {

namespace fs = std::filesystem;
using support::json::Value;

// The id and status are pasted into the JSON text unescaped, so a quote or backslash in either
// would break the parse, whose result is dereferenced unchecked. The members that publishing does
// not look at help show that a document is stored whole.
Value plan(const std::string& id, const std::string& status = "draft") {
  return *support::json::parse(R"({"schemaVersion":"0.3","recipeId":"r","planId":")" + id + R"(","status":")" + status +
                               R"(","createdAt":"2026-01-01T00:00:00Z","steps":[]})");
}

TEST(ApprovedPlans, TheIdRuleIsCheckedBeforeAnyFileAccess) {
  test_support::TempDir dir;
  const fs::path folder = dir / "plans";
  // The longest id the rule accepts; the loop below starts with one byte more.
  EXPECT_TRUE(publish_approved_plan(store_folder_at(folder), std::string(128, 'p'), plan(std::string(128, 'p'))));
  for (const std::string& id : {std::string(129, 'p'), std::string(), std::string("."), std::string("/"),
                               std::string("a b"), std::string("a/b")}) {
    SCOPED_TRACE(id);
    const fs::path untouched = dir / "untouched";
    // The document carries the same bad id as the argument, so publishing gets past its member
    // checks and the id rule is what refuses.
    for (const IoError& e : {publish_approved_plan(store_folder_at(untouched), id, plan(id)).error(),
                             find_approved_plan(store_folder_at(untouched), id).error(), approve_plan(store_folder_at(untouched), id).error()}) {
      EXPECT_EQ(e.kind, IoErrorKind::invalid_input);
      EXPECT_EQ(e.message, "invalid plan id");
    }
    EXPECT_FALSE(fs::exists(untouched));
  }
}

TEST(ApprovedPlans, PublishRefusals) {
  test_support::TempDir dir;
  const fs::path folder = dir / "plans";
  struct Case {
    const char* what;
    std::string id;
    Value document;
    std::string message;
  };
  // Each bad document differs from a valid one in a single member, so the checks before the one
  // under test pass.
  Value mismatched = plan("p-1");
  mismatched["planId"] = "p-2";
  Value numeric = plan("p-1");
  numeric["schemaVersion"] = 0.3;
  const std::vector<Case> cases = {
      {"not an object", "p-1", *support::json::parse("[1]"), "unsupported approved-plan schema version"},
      {"a numeric version", "p-1", numeric, "unsupported approved-plan schema version"},
      {"another planId", "p-1", mismatched, "planId mismatch between identity and document"},
      {"published approved", "p-1", plan("p-1", "approved"), "a new plan must be published as draft"},
      {"the id rule, after the members", "a b", plan("a b"), "invalid plan id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto refused = publish_approved_plan(store_folder_at(folder), c.id, c.document);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, IoErrorKind::invalid_input);
    // The kind is the same for all these cases; the message tells which check refused.
    EXPECT_EQ(refused.error().message, c.message);
  }
  EXPECT_FALSE(fs::exists(folder));

  ASSERT_TRUE(publish_approved_plan(store_folder_at(folder), "p-1", plan("p-1")));
  const std::string stored = test_support::read_file(folder / "p-1.json");
  // The file holds the pretty text plus one newline, which the store adds.
  EXPECT_EQ(stored, support::json::write_pretty(plan("p-1")) + "\n");
  // Differs from the stored plan in recipeId, so an overwrite would show in the comparison of the
  // file's text below.
  Value revised = plan("p-1");
  revised["recipeId"] = "other";
  auto twice = publish_approved_plan(store_folder_at(folder), "p-1", revised);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, IoErrorKind::already_exists);
  EXPECT_EQ(twice.error().message, "plan already exists; a revised plan is a new plan id");
  EXPECT_EQ(test_support::read_file(folder / "p-1.json"), stored);
}

TEST(ApprovedPlans, ApprovalIsOneWayAndKeepsTheMemberInPlace) {
  test_support::TempDir dir;
  const fs::path folder = dir / "plans";
  ASSERT_TRUE(publish_approved_plan(store_folder_at(folder), "p-1", plan("p-1")));
  EXPECT_EQ(approve_plan(store_folder_at(folder), "p-1").value(), false);
  EXPECT_EQ(test_support::read_file(folder / "p-1.json"), support::json::write_pretty(plan("p-1", "approved")) + "\n");
  const auto stamp = fs::last_write_time(folder / "p-1.json");
  // Moved back an hour so that a rewrite would stand out even where file times are coarse: it
  // would set the time to about now, not to stamp minus one hour.
  fs::last_write_time(folder / "p-1.json", stamp - std::chrono::hours(1));
  EXPECT_EQ(approve_plan(store_folder_at(folder), "p-1").value(), true);
  EXPECT_EQ(fs::last_write_time(folder / "p-1.json"), stamp - std::chrono::hours(1)) << "nothing is written";

  struct Case {
    const char* stored;
    IoErrorKind kind;
    std::string message;
  };
  // None of these has a schemaVersion, and approval still gets as far as the status, the only
  // member it looks at. In the third case the parser removes the backslashes and the message puts
  // them back, so the text inside Some("…") looks the same as in the file.
  const Case cases[] = {
      {R"({"status":"superseded"})", IoErrorKind::invalid_input, "plan is superseded and cannot be approved"},
      {R"({"status":"archived"})", IoErrorKind::invalid_data, R"(unknown plan status Some("archived"))"},
      {R"({"status":"say \"hi\" \\ "})", IoErrorKind::invalid_data, R"(unknown plan status Some("say \"hi\" \\ "))"},
      {R"({"planId":"p-2"})", IoErrorKind::invalid_data, "unknown plan status None"},
      {R"({"status":7})", IoErrorKind::invalid_data, "unknown plan status None"},
      {R"(["draft"])", IoErrorKind::invalid_data, "unknown plan status None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    test_support::write_file(folder / "p-2.json", c.stored);
    auto refused = approve_plan(store_folder_at(folder), "p-2");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, c.kind);
    EXPECT_EQ(refused.error().message, c.message);
    // A refused approval leaves the file as it was, byte for byte.
    EXPECT_EQ(test_support::read_file(folder / "p-2.json"), c.stored);
  }
  EXPECT_EQ(approve_plan(store_folder_at(folder), "p-3").error().kind, IoErrorKind::not_found);
  test_support::write_file(folder / "p-4.json", "{not json");
  EXPECT_EQ(approve_plan(store_folder_at(folder), "p-4").error().kind, IoErrorKind::invalid_data);
  EXPECT_EQ(find_approved_plan(store_folder_at(folder), "p-4").error().kind, IoErrorKind::invalid_data);
}

TEST(ApprovedPlans, Listings) {
  test_support::TempDir dir;
  const fs::path folder = dir / "plans";
  EXPECT_EQ(list_approved_plans(store_folder_at(folder)).value().size(), 0u);
  EXPECT_EQ(find_approved_plan(store_folder_at(folder), "a").value(), std::nullopt);
  // Written b first, so the order expected below cannot come from the order of creation.
  test_support::write_file(folder / "b.json", R"({"planId":"b"})");
  test_support::write_file(folder / "a.json", R"({"planId":"a"})");
  test_support::write_file(folder / ".hidden.json", "{}");
  // Holds broken JSON, so the listing would fail if it read temporary files as plans.
  test_support::write_file(folder / ".a.tmp", "{");
  test_support::write_file(folder / "notes.txt", "x");
  auto listed = list_approved_plans(store_folder_at(folder));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["planId"], "a");
  EXPECT_EQ((*listed)[1]["planId"], "b");

  // Both names end in .json and are taken as records, with the ids "my plan" and "", which the id
  // rule refuses.
  for (const char* stray : {"my plan.json", ".json"}) {
    SCOPED_TRACE(stray);
    test_support::write_file(folder / stray, "{}");
    EXPECT_EQ(list_approved_plans(store_folder_at(folder)).error().message, "invalid plan id");
    // Removed so that the next stray name, and later c.json, is the only cause of its failure.
    fs::remove(folder / stray);
  }
  // The plans a and b are still readable here, yet one malformed file fails the whole listing.
  test_support::write_file(folder / "c.json", "[1,");
  EXPECT_EQ(list_approved_plans(store_folder_at(folder)).error().kind, IoErrorKind::invalid_data);
}

}  // namespace
}  // namespace qor::orchestrator::approved_plan_store_test
