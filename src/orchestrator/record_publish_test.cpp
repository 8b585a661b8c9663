// The one publish helper as every record store uses it: a write that fails
// after creating its temporary file removes it again, a record that reached
// its final name counts as stored, and a leftover of a crash still refuses.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "orchestrator/approved_plan_store.h"
#include "orchestrator/production_docs/build_record_store.h"
#include "orchestrator/production_evidence_store.h"
#include "tests/support/temp_dir.h"

namespace qor::orchestrator::record_publish_test {
namespace {

namespace fs = std::filesystem;

RecordFileSteps failing_write() {
  RecordFileSteps steps = default_record_file_steps();
  steps.write_and_sync = [](support::NewFile& file, std::string_view text) -> std::expected<void, support::AtomicWriteError> {
    (void)file.write(text.substr(0, text.size() / 2));  // part of the text reached the disk
    return std::unexpected(support::AtomicWriteError{support::AtomicWriteError::Kind::io, ENOSPC, "write: No space left on device"});
  };
  return steps;
}

RecordFileSteps failing_removal() {
  RecordFileSteps steps = default_record_file_steps();
  steps.remove = [](const fs::path&) { return EPERM; };
  return steps;
}

// One store's write of the record `id`: nothing, or the errno / message.
struct Writer {
  const char* store;
  bool links;  // publishes by a hard link (never replaces)
  std::function<void(const fs::path& folder, const std::string& id)> prepare;
  std::function<std::expected<void, std::string>(const fs::path& folder, const std::string& id, const RecordFileSteps&)>
      write;
  std::string expected_text_part;  // found in the stored file after a good write
};

template <class R>
std::expected<void, std::string> outcome(const R& result) {
  if (result) return {};
  return std::unexpected(std::to_string(result.error().error_number) + " " + result.error().message);
}

support::json::Value json(const std::string& text) { return *support::json::parse(text); }

std::vector<Writer> writers() {
  return {
      {"material build records", true, nullptr,
       [](const fs::path& folder, const std::string& id, const RecordFileSteps& steps) {
         BuildRecordV01 record;
         record.schema_version = "0.1";
         record.record_id = id;
         return outcome(write_build_record_v01(folder, record, steps));
       },
       "\"recordId\": \"r-1\""},
      {"plan build records", true, nullptr,
       [](const fs::path& folder, const std::string& id, const RecordFileSteps& steps) {
         return outcome(publish_build_record(
             folder, id, json(R"({"schemaVersion":"0.3","buildId":")" + id + R"("})"), steps));
       },
       "\"buildId\": \"r-1\""},
      {"production evidence", true, nullptr,
       [](const fs::path& folder, const std::string& id, const RecordFileSteps& steps) {
         ProductionEvidenceV01 evidence;
         evidence.schema_version = "0.1";
         evidence.evidence_id = id;
         return outcome(write_production_evidence(folder, evidence, steps));
       },
       "\"evidenceId\": \"r-1\""},
      {"plan publish", false, nullptr,
       [](const fs::path& folder, const std::string& id, const RecordFileSteps& steps) {
         return outcome(publish_approved_plan(
             folder, id, json(R"({"schemaVersion":"0.3","planId":")" + id + R"(","status":"draft"})"), steps));
       },
       "\"status\": \"draft\""},
      {"plan approval", false,
       [](const fs::path& folder, const std::string& id) {
         ASSERT_TRUE(publish_approved_plan(
             folder, id, json(R"({"schemaVersion":"0.3","planId":")" + id + R"(","status":"draft"})")));
       },
       [](const fs::path& folder, const std::string& id, const RecordFileSteps& steps) {
         return outcome(approve_plan(folder, id, steps));
       },
       "\"status\": \"approved\""},
  };
}

TEST(RecordPublish, AFailedWriteRemovesItsTemporaryFileSoTheIdStaysUsable) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.store);
    test_support::TempDir dir;
    const fs::path folder = dir / "store";
    if (w.prepare) w.prepare(folder, "r-1");
    const std::string before = test_support::read_file(folder / "r-1.json");
    auto failed = w.write(folder, "r-1", failing_write());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with(std::to_string(ENOSPC) + " ")) << failed.error();
    EXPECT_FALSE(fs::exists(folder / ".r-1.tmp"));
    EXPECT_EQ(test_support::read_file(folder / "r-1.json"), before);

    ASSERT_TRUE(w.write(folder, "r-1", default_record_file_steps()));
    EXPECT_NE(test_support::read_file(folder / "r-1.json").find(w.expected_text_part), std::string::npos);
    EXPECT_FALSE(fs::exists(folder / ".r-1.tmp"));
  }
}

TEST(RecordPublish, ALeftoverTemporaryFileStillRefusesAndIsKept) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.store);
    test_support::TempDir dir;
    const fs::path folder = dir / "store";
    if (w.prepare) w.prepare(folder, "r-1");
    test_support::write_file(folder / ".r-1.tmp", "left by a crash");
    auto refused = w.write(folder, "r-1", default_record_file_steps());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(std::to_string(EEXIST) + " ")) << refused.error();
    EXPECT_EQ(test_support::read_file(folder / ".r-1.tmp"), "left by a crash");
  }
}

TEST(RecordPublish, OnceLinkedARecordIsStoredEvenIfItsTemporaryNameStays) {
  for (const Writer& w : writers()) {
    if (!w.links) continue;
    SCOPED_TRACE(w.store);
    test_support::TempDir dir;
    const fs::path folder = dir / "store";
    ASSERT_TRUE(w.write(folder, "r-1", failing_removal()));
    EXPECT_NE(test_support::read_file(folder / "r-1.json").find(w.expected_text_part), std::string::npos);

    // A second record of the id fails, keeps the first and leaves no temporary file.
    ASSERT_TRUE(w.write(folder, "r-2", default_record_file_steps()));
    const std::string first = test_support::read_file(folder / "r-2.json");
    ASSERT_FALSE(w.write(folder, "r-2", default_record_file_steps()));
    EXPECT_EQ(test_support::read_file(folder / "r-2.json"), first);
    EXPECT_FALSE(fs::exists(folder / ".r-2.tmp"));
  }
}

}  // namespace
}  // namespace qor::orchestrator::record_publish_test
