/*
 * Runs the adoption body against a fixture warehouse and task store, first through the whole batch
 * flow and then on a request built by hand. The first test delivers files, lets the adoption task
 * finish, folds its reports into the checkpoint and inspects the warehouse tree, then repeats this
 * with a batch that replaces an earlier copy. The second calls run_adopt_batch inside plain tasks
 * to look at its result directly, with a failing file and with cancellation.
 */
#include "acquisition/library_download/adopt_batch.h"

#include <gtest/gtest.h>

#include "acquisition/library_download/batch_advance.h"
#include "acquisition/library_download/library_test_util.h"
#include "acquisition/warehouse/warehouse_test_util.h"
#include "tests/support/zip_craft.h"
#include "orchestrator/task_store/task_transitions.h"
#include "support/digest.h"

namespace qor::acquisition::adopt_batch_test {
namespace {

namespace fs = std::filesystem;
namespace oc = orchestrator;
using support::json::Value;

// Both ids have to satisfy is_batch_task_id, because advance_download_batch returns without doing
// anything for other ids.
constexpr std::string_view B1 = "library-download-a1";
constexpr std::string_view B2 = "library-download-a2";

// Runs a batch of downloadables 41 (a ZIP) and 42 to its end with the real
// adoption body.
struct Adoption : testing::LibraryFixture {
  Adoption() {
    adopt_body = adopt_batch_body;
    restart();
  }
  // Call this after the last file has been observed, when the checkpoint holds an adoption task
  // id. Once that task has ended, a single advance both folds its reports and completes the batch,
  // so the returned checkpoint is final.
  library_download::Checkpoint settle(std::string_view batch) {
    EXPECT_TRUE(wait_terminal(*checkpoint(batch).adoption_task_id));
    EXPECT_TRUE(advance_download_batch(*service, batch, *events));
    return checkpoint(batch);
  }
  std::vector<Value> payloads(std::string_view task) {
    std::vector<Value> out;
    auto events = oc::task_store_events_after(*tasks, task, 0);
    EXPECT_TRUE(events.has_value());
    for (const auto& e : *events) {
      if (e.kind == oc::TaskEventKind::progress) out.push_back(e.payload);
    }
    return out;
  }
};

TEST(BatchAdoption, StoresExpandsAndReplaces) {
  Adoption a;
  // The directory entry "Assets/" isn't counted as a file, so the expansion report below has 2
  // files and 1 unitypackage.
  const std::string zip = test_support::craft_zip({{"Assets/", ""}, {"Assets/Model.unitypackage", "pkg"}, {"readme.txt", "r"}});
  ASSERT_TRUE(a.begin(B1, "[41, 42]"));
  // The upper-case extension checks that case doesn't matter when an archive is recognised;
  // "b.zip" is recognised by name alone and then fails on its content.
  a.deliver_file("d1", 41, zip, "Pack.ZIP");
  a.deliver_file("d2", 42, "not an archive", "b.zip");
  ASSERT_TRUE(a.observe(B1, 41, "settled", "d1"));
  ASSERT_TRUE(a.observe(B1, 42, "settled", "d2"));
  auto cp = a.settle(B1);
  ASSERT_EQ(cp.files.size(), 2u);
  const auto& f41 = cp.files[0];
  EXPECT_EQ(f41.phase, FilePhase::stored);
  EXPECT_FALSE(f41.error_code);
  EXPECT_FALSE(f41.replaced);
  EXPECT_EQ(f41.artifact_sha256, support::sha256_prefixed(zip));
  const fs::path item = a.dir / "warehouse" / *f41.entry_id;
  EXPECT_EQ(testing::WarehouseFixture::tree(item),
            (std::vector<std::string>{"Pack.ZIP", "expanded/", "expanded/" + *f41.copy_id + "/",
                                      "expanded/" + *f41.copy_id + "/Assets/",
                                      "expanded/" + *f41.copy_id + "/Assets/Model.unitypackage",
                                      "expanded/" + *f41.copy_id + "/readme.txt"}));
  // A stored file that is no archive keeps its copy and carries the code.
  EXPECT_EQ(cp.files[1].phase, FilePhase::stored);
  EXPECT_EQ(cp.files[1].error_code, "qor.library.zip_invalid");
  // Both files are stored, yet the error code on 42 is enough to keep the batch from plain
  // success.
  EXPECT_EQ(a.task(B1).state, oc::TaskState::succeeded_with_warnings);
  const auto adoption = *cp.adoption_task_id;
  EXPECT_EQ(a.task(adoption).state, oc::TaskState::succeeded_with_warnings);
  bool expanded_record = false;
  for (const auto& p : a.payloads(adoption)) {
    if (p.contains("operation") && p["operation"] == "library.archiveExpanded" && p["downloadableId"] == 41) {
      expanded_record = true;
      // Compared as text, so the order of the keys and the explicit null count too.
      EXPECT_EQ(support::json::write_compact(p["expansion"]),
                R"({"archiveCopyId":")" + *f41.copy_id +
                    R"(","state":"expanded","files":2,"unitypackageCandidates":1,"errorCode":null})");
    }
  }
  EXPECT_TRUE(expanded_record);

  // A second batch replaces the copy's bytes in place.
  const std::string zip2 = test_support::craft_zip({{"Assets/Model.unitypackage", "pkg2"}});
  ASSERT_TRUE(a.call("library.beginDownload",
                     R"({"schemaVersion":"0.1","batchId":")" + std::string(B2) +
                         R"(","productId":"booth:7","downloadableIds":[41],"replacementTargets":[{"downloadableId":41,"copyId":")" +
                         *f41.copy_id + R"("}]})"));
  a.deliver_file("d3", 41, zip2, "Pack.ZIP");
  ASSERT_TRUE(a.observe(B2, 41, "settled", "d3"));
  auto cp2 = a.settle(B2);
  ASSERT_EQ(cp2.files.size(), 1u);
  EXPECT_EQ(cp2.files[0].phase, FilePhase::stored);
  EXPECT_TRUE(cp2.files[0].replaced);
  // The copy keeps its id while its hash changes, which tells a replacement from a second copy.
  EXPECT_EQ(cp2.files[0].copy_id, f41.copy_id);
  EXPECT_EQ(cp2.files[0].artifact_sha256, support::sha256_prefixed(zip2));
  // The earlier expansion was untouched, so it was replaced.
  EXPECT_EQ(testing::read_file(item / "expanded" / *f41.copy_id / "Assets/Model.unitypackage"), "pkg2");
  // readme.txt was only in the first archive; its absence shows that the old tree was replaced and
  // not merged with the new one.
  EXPECT_FALSE(fs::exists(item / "expanded" / *f41.copy_id / "readme.txt"));
}

TEST(BatchAdoption, FailuresStayOnTheirFileAndCancellationMarksTheRest) {
  Adoption a;
  AdoptBatchRequest request{std::string(B1), "booth:7", {}, support::RootName::named(a.dir / "warehouse"),
                            support::RootName::named(a.dir / "downloads-staging"),
                            a.service->copy_writes, a.bdl};
  auto downloaded = [](std::int64_t id, std::string download) {
    auto f = testing::planned(id, "f", FilePhase::downloaded);
    f.download_id = std::move(download);
    return f;
  };
  a.deliver_file("d9", 99, "x", "x.zip");  // listed by no product
  a.deliver_file("d1", 41, "fine", "a.unitypackage");
  request.files = {testing::planned(40, "s", FilePhase::stored), downloaded(99, "d9"), downloaded(41, "d1")};
  Value result;
  // run_adopt_batch needs a live TaskContext, hence the task. `result` is written on the task's
  // side and must not be read until wait_terminal returns.
  auto receipt = oc::submit_plain_task(a.service->runtime,
                                       oc::TaskSpec{"c", [&](oc::TaskContext& c) -> oc::TaskBodyResult {
                                                      result = run_adopt_batch(request, c);
                                                      return std::optional<Value>(result);
                                                    }});
  ASSERT_TRUE(receipt.has_value());
  ASSERT_TRUE(a.wait_terminal(receipt->task_id));
  ASSERT_EQ(result["files"].size(), 2u);  // the stored file is left out
  EXPECT_EQ(result["files"][0]["phase"], "failed");
  EXPECT_EQ(result["files"][0]["errorCode"], "qor.library.source_changed");
  // File 41 is stored although 99 failed before it, so one failure doesn't end the loop.
  EXPECT_EQ(result["files"][1]["phase"], "stored");
  EXPECT_EQ(result["files"][1]["errorCode"], Value());
  EXPECT_EQ(a.task(receipt->task_id).state, oc::TaskState::succeeded_with_warnings);

  // Cancelled before the body starts: every downloaded file once, cancelled.
  request.files = {downloaded(42, "d2"), downloaded(43, "d3")};
  auto cancelled = oc::submit_plain_task(
      a.service->runtime, oc::TaskSpec{"c2", [&](oc::TaskContext& c) -> oc::TaskBodyResult {
                                         (void)oc::request_task_cancellation(*c.runtime, c.task_id);
                                         result = run_adopt_batch(request, c);
                                         return std::optional<Value>(result);
                                       }});
  ASSERT_TRUE(cancelled.has_value());
  ASSERT_TRUE(a.wait_terminal(cancelled->task_id));
  ASSERT_EQ(result["files"].size(), 2u);
  EXPECT_EQ(result["files"][0]["phase"], "cancelled");
  EXPECT_EQ(result["files"][1]["phase"], "cancelled");
  EXPECT_EQ(result["files"][1]["errorCode"], Value());
  // One report per file, because the cancelled branch skips the "inspecting" report that an
  // adopted file sends first.
  EXPECT_EQ(a.payloads(cancelled->task_id).size(), 2u);
}

}  // namespace
}  // namespace qor::acquisition
