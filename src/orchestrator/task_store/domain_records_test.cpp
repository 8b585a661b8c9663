/*
 * Runs the insert and the lookup against a journal file in a temporary folder. The fixture puts in
 * one raw task, "task-1", which valid records refer to; the tests then cover duplicate ids,
 * refused constraints and JSON that cannot be parsed.
 */
#include "orchestrator/task_store/domain_records.h"

#include <gtest/gtest.h>

#include "orchestrator/task_store/task_store_test_util.h"

namespace qor::orchestrator::domain_records_test {
namespace {

class DomainRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::open_store(dir_ / "journal.db");
    ASSERT_NE(store_, nullptr);
    testing::insert_raw_task(*store_, "task-1");
  }
  testing::TempDir dir_;
  std::unique_ptr<SqliteTaskStore> store_;
};

TEST_F(DomainRecords, FirstWriterWinsWhicheverKindComesSecond) {
  ASSERT_TRUE(task_store_insert_domain_record(*store_, "insp-1", "inspection", "task-1",
                                              R"({"v":1})", R"({"run":"a"})", "t")
                  .has_value());
  // Both later writes name a task that has no row, yet succeed: the taken id makes SQLite skip the
  // row, so its task reference is never put to the test. The checks below show the first document,
  // task and binding still in place.
  for (const char* kind : {"inspection", "plan"}) {
    auto r = task_store_insert_domain_record(*store_, "insp-1", kind, "no-such-task", R"({"v":2})", "{}", "t");
    EXPECT_TRUE(r.has_value()) << r.error().message();
  }
  auto got = task_store_get_domain_record(*store_, "insp-1");
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->kind, "inspection");
  EXPECT_EQ((*got)->task_id, "task-1");
  EXPECT_EQ((*got)->document, support::json::parse(R"({"v":1})").value());
  EXPECT_EQ((*got)->binding, support::json::parse(R"({"run":"a"})").value());
}

TEST_F(DomainRecords, ConstraintsRefuseBadKindAndUnknownTask) {
  struct Case {
    const char* id;
    const char* kind;
    const char* task;
  };
  // Each case breaks one rule only: d-1 has a known task but a bad kind, d-2 a good kind but an
  // unknown task. The lookup afterwards shows that no row stayed.
  for (const Case& c : {Case{"d-1", "recipe", "task-1"}, Case{"d-2", "plan", "no-such-task"}}) {
    auto r = task_store_insert_domain_record(*store_, c.id, c.kind, c.task, "{}", "{}", "t");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<TaskStoreError::Database>()) << r.error().message();
    EXPECT_EQ(task_store_get_domain_record(*store_, c.id).value(), std::nullopt);
  }
}

TEST_F(DomainRecords, ReadsBackEmptyObjectsAndRefusesBrokenJson) {
  ASSERT_TRUE(task_store_insert_domain_record(*store_, "plan-1", "plan", "task-1", "{}", "{}", "t").has_value());
  auto got = task_store_get_domain_record(*store_, "plan-1").value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->document, support::json::Value::object());
  EXPECT_EQ(got->binding, support::json::Value::object());
  EXPECT_EQ(task_store_get_domain_record(*store_, "never").value(), std::nullopt);

  // The insert accepts the malformed binding as plain text. As the document is a valid "{}", the
  // Json error on reading can only come from the binding.
  ASSERT_TRUE(task_store_insert_domain_record(*store_, "plan-2", "plan", "task-1", "{}", "{broken", "t").has_value());
  auto broken = task_store_get_domain_record(*store_, "plan-2");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().is<TaskStoreError::Json>());
  EXPECT_TRUE(broken.error().message().starts_with("SQLite task JSON failed: "));
}

}  // namespace
}  // namespace qor::orchestrator
