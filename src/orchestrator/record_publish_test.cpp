// The one publish helper as every record store uses it: a write that fails
// after creating its temporary file removes it again, a record that reached
// its final name counts as stored, and a leftover of a crash still refuses.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "orchestrator/approved_plan_store.h"
#include "orchestrator/production_docs/build_record_store.h"
#include "orchestrator/production_evidence_store.h"
#include "orchestrator/store_folder_test_util.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_contents.h"

namespace qor::orchestrator::record_publish_test {
namespace {

namespace fs = std::filesystem;

RecordFileSteps failing_write() {
  RecordFileSteps steps = default_record_file_steps();
  steps.write = [](support::BeneathNewFile& file, std::string_view text) -> std::expected<void, support::BeneathError> {
    (void)file.write(text.substr(0, text.size() / 2));  // part of the text reached the disk
    return std::unexpected(support::BeneathError{ENOSPC, "write: No space left on device"});
  };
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
         return outcome(write_build_record_v01(store_folder_at(folder), record, steps));
       },
       "\"recordId\": \"r-1\""},
      {"plan build records", true, nullptr,
       [](const fs::path& folder, const std::string& id, const RecordFileSteps& steps) {
         return outcome(publish_build_record(store_folder_at(folder), id, json(R"({"schemaVersion":"0.3","buildId":")" + id + R"("})"), steps));
       },
       "\"buildId\": \"r-1\""},
      {"production evidence", true, nullptr,
       [](const fs::path& folder, const std::string& id, const RecordFileSteps& steps) {
         ProductionEvidenceV01 evidence;
         evidence.schema_version = "0.1";
         evidence.evidence_id = id;
         return outcome(write_production_evidence(store_folder_at(folder), evidence, steps));
       },
       "\"evidenceId\": \"r-1\""},
      {"plan publish", false, nullptr,
       [](const fs::path& folder, const std::string& id, const RecordFileSteps& steps) {
         return outcome(publish_approved_plan(store_folder_at(folder), id, json(R"({"schemaVersion":"0.3","planId":")" + id + R"(","status":"draft"})"), steps));
       },
       "\"status\": \"draft\""},
      {"plan approval", false,
       [](const fs::path& folder, const std::string& id) {
         ASSERT_TRUE(publish_approved_plan(store_folder_at(folder), id, json(R"({"schemaVersion":"0.3","planId":")" + id + R"(","status":"draft"})")));
       },
       [](const fs::path& folder, const std::string& id, const RecordFileSteps& steps) {
         return outcome(approve_plan(store_folder_at(folder), id, steps));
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

// A link planted in the store folder's own place is refused: nothing is
// written into the folder it points at.
TEST(RecordPublish, ALinkInTheStoreFoldersPlaceIsNeverWrittenThrough) {
  for (const Writer& w : writers()) {
    if (w.prepare) continue;
    SCOPED_TRACE(w.store);
    test_support::TempDir dir;
    test_support::write_file(dir / "outside/keep.txt", "the user's own file");
    fs::create_directory_symlink(dir / "outside", dir / "store");
    EXPECT_FALSE(w.write(dir / "store", "r-1", default_record_file_steps()));
    EXPECT_EQ(test_support::tree_contents(dir / "outside"),
              (std::map<std::string, std::string>{{"keep.txt", "file:the user's own file"}}));
  }
}

// Whatever holds the temporary name (a crash's leftover, a link to a user's
// file, a FIFO) refuses the write, stays as it is and is never opened.
TEST(RecordPublish, ALeftoverTemporaryNameStillRefusesAndIsKept) {
  for (const char* leftover : {"file", "link", "fifo"}) {
    for (const Writer& w : writers()) {
      SCOPED_TRACE(std::string(w.store) + " with a " + leftover);
      test_support::TempDir dir;
      const fs::path folder = dir / "store";
      const fs::path outside = dir / "outside.txt";
      test_support::write_file(outside, "the user's own file");
      if (w.prepare) w.prepare(folder, "r-1");
      fs::create_directories(folder);
      const fs::path temporary = folder / ".r-1.tmp";
      if (std::string_view(leftover) == "file") test_support::write_file(temporary, "left by a crash");
      else if (std::string_view(leftover) == "link") fs::create_symlink(outside, temporary);
      else ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0);
      const auto before = test_support::tree_contents(dir.path());
      auto refused = w.write(folder, "r-1", default_record_file_steps());
      ASSERT_FALSE(refused);
      EXPECT_TRUE(refused.error().starts_with(std::to_string(EEXIST) + " ")) << refused.error();
      EXPECT_EQ(test_support::tree_contents(dir.path()), before);
    }
  }
}

TEST(RecordPublish, ALinkedRecordIsNeverReplaced) {
  for (const Writer& w : writers()) {
    if (!w.links) continue;
    SCOPED_TRACE(w.store);
    test_support::TempDir dir;
    const fs::path folder = dir / "store";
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
