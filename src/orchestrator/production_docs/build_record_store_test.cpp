/*
 * Exercises the record store against real files in a temporary directory. The tests follow a
 * record through publishing, finding and listing, and check the refusals by kind, message or
 * errno. They also look at the folder itself, since the promises about untouched folders and
 * temporary files show only there. Each test has its own directory, but steps inside a test build
 * on the files left by earlier ones.
 */
#include "orchestrator/production_docs/build_record_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "orchestrator/store_folder_test_util.h"
#include "tests/support/temp_dir.h"

namespace qor::orchestrator::build_record_store_test {
namespace {

namespace fs = std::filesystem;
using support::json::Value;
using Kind = BuildRecordStoreError::Kind;

// "zeta" stands before "alpha" on purpose: the expected texts then show that key order is kept,
// not sorted. The id is pasted in unescaped, so it must not hold a quote or a backslash.
Value plan_record(const std::string& id) {
  return *support::json::parse(R"({"schemaVersion":"0.3","buildId":")" + id +
                               R"(","zeta":1,"alpha":{"b":[],"a":"x"}})");
}

TEST(BuildRecordIds, TheIdRuleIsCheckedBeforeAnyFile) {
  test_support::TempDir dir;
  const fs::path folder = dir / "records";
  // 128 bytes is the longest id allowed; the 129 in the list below is the first length refused.
  EXPECT_TRUE(publish_build_record(store_folder_at(folder), std::string(128, 'a'), plan_record(std::string(128, 'a'))));
  for (const std::string& id : {std::string(129, 'a'), std::string(), std::string("a.b"), std::string("a/b"),
                               std::string("a b"), std::string("..")}) {
    // The document carries the same bad id, so it passes the buildId comparison and the refusal
    // can only come from the id rule.
    auto refused = publish_build_record(store_folder_at(dir / "other"), id, plan_record(id));
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().kind, Kind::invalid_input) << id;
    EXPECT_EQ(refused.error().message, "invalid build record id") << id;
    auto found = find_build_record(store_folder_at(folder), id);
    ASSERT_FALSE(found) << id;
    EXPECT_EQ(found.error().message, "invalid build record id") << id;
  }
  // The folder was never made, which shows that the refusals came before any write.
  EXPECT_FALSE(fs::exists(dir / "other"));
}

TEST(PlanBuildRecords, PublishedOnceFoundInOrderAndListed) {
  test_support::TempDir dir;
  const fs::path folder = dir / "production" / "records";
  // The folder does not exist yet, and that reads as "no such record", not as an error.
  EXPECT_EQ(find_build_record(store_folder_at(folder), "b-2").value(), std::nullopt);

  auto path = publish_build_record(store_folder_at(folder), "b-2", plan_record("b-2"));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, folder / "b-2.json");
  // The last "\n" is the line feed added by the publish; the rest is the pretty-printed document.
  EXPECT_EQ(test_support::read_file(*path),
            "{\n  \"schemaVersion\": \"0.3\",\n  \"buildId\": \"b-2\",\n  \"zeta\": 1,\n  \"alpha\": {\n    \"b\": [],\n"
            "    \"a\": \"x\"\n  }\n}\n");
  EXPECT_FALSE(fs::exists(folder / ".b-2.tmp"));
  EXPECT_EQ(support::json::write_compact(*find_build_record(store_folder_at(folder), "b-2").value()),
            R"({"schemaVersion":"0.3","buildId":"b-2","zeta":1,"alpha":{"b":[],"a":"x"}})");

  auto again = publish_build_record(store_folder_at(folder), "b-2", plan_record("b-2"));
  ASSERT_FALSE(again);
  // This kind comes from the lookup before the write, not from the link.
  EXPECT_EQ(again.error().kind, Kind::already_exists);
  EXPECT_EQ(again.error().message, "build record already exists; history is immutable");

  ASSERT_TRUE(publish_build_record(store_folder_at(folder), "a-1", plan_record("a-1")));
  // Neither file may appear in the listing: one name begins with a dot, the other lacks the
  // ending. The count therefore stays at 2.
  test_support::write_file(folder / ".hidden.json", "{}");
  test_support::write_file(folder / "notes.txt", "x");
  auto listed = list_build_records(store_folder_at(folder));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["buildId"], "a-1");
  EXPECT_EQ((*listed)[1]["buildId"], "b-2");
  EXPECT_EQ(list_build_records(store_folder_at(dir / "missing")).value().size(), 0u);

  test_support::write_file(folder / ".json", "{}");  // the empty id fails the whole listing
  EXPECT_EQ(list_build_records(store_folder_at(folder)).error().message, "invalid build record id");
}

TEST(PlanBuildRecords, DocumentRefusals) {
  test_support::TempDir dir;
  struct Case {
    const char* what;
    Value document;
    const char* message;
  };
  // Every case is published under the id "b". The version is checked before the id, so the first
  // three cases fail on the version whatever their buildId.
  const Case cases[] = {
      {"not an object", Value::array(), "unsupported build record schema version"},
      {"version 0.2", Value{{"schemaVersion", "0.2"}, {"buildId", "b"}}, "unsupported build record schema version"},
      {"version a number", Value{{"schemaVersion", 3}, {"buildId", "b"}}, "unsupported build record schema version"},
      {"no buildId", Value{{"schemaVersion", "0.3"}}, "buildId mismatch between identity and document"},
      {"other buildId", Value{{"schemaVersion", "0.3"}, {"buildId", "c"}},
       "buildId mismatch between identity and document"},
  };
  for (const Case& c : cases) {
    auto refused = publish_build_record(store_folder_at(dir / "r"), "b", c.document);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().kind, Kind::invalid_input) << c.what;
    EXPECT_EQ(refused.error().message, c.message) << c.what;
  }
  // The text starts with a valid object, so the refusal shows that the whole file must be one JSON
  // value.
  test_support::write_file(dir / "r" / "bad.json", "{\"a\":1} x");
  auto bad = find_build_record(store_folder_at(dir / "r"), "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Kind::invalid_data);
}

TEST(MaterialBuildRecords, WrittenOnceReadBackAndALeftoverTemporaryBlocks) {
  test_support::TempDir dir;
  // Only the version and the id matter to the write; the other fields keep their defaults and must
  // still survive the round trip.
  BuildRecordV01 record;
  record.schema_version = "0.1";
  record.record_id = "rec-1";
  ASSERT_TRUE(write_build_record_v01(store_folder_at(dir / "records"), record));
  EXPECT_EQ(read_build_record_v01(store_folder_at(dir / "records"), "rec-1").value(), record);

  auto twice = write_build_record_v01(store_folder_at(dir / "records"), record);
  ASSERT_FALSE(twice);
  // The link fails here, after the temporary file was written. The next check shows that the
  // failed attempt cleaned up after itself.
  EXPECT_EQ(twice.error().error_number, EEXIST);
  EXPECT_FALSE(fs::exists(dir / "records" / ".rec-1.tmp"));

  record.record_id = "rec-2";
  // Stands in for the leftover of a crashed writer. Exclusive creation fails on it, so no final
  // file appears either.
  test_support::write_file(dir / "records" / ".rec-2.tmp", "");
  auto blocked = write_build_record_v01(store_folder_at(dir / "records"), record);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().error_number, EEXIST);
  EXPECT_FALSE(fs::exists(dir / "records" / "rec-2.json"));

  EXPECT_EQ(read_build_record_v01(store_folder_at(dir / "records"), "rec-3").error().kind, Kind::not_found);
  // The id is still "rec-2" with its blocking leftover, so getting the version message proves that
  // this check runs before any file is touched.
  record.schema_version = "0.2";
  EXPECT_EQ(write_build_record_v01(store_folder_at(dir / "records"), record).error().message, "unsupported build record version");
}

}  // namespace
}  // namespace qor::orchestrator::build_record_store_test
