// The completed downloads listing over real files on disk.

#include "bdl-store/completed_downloads.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bdl-store/bdl_test_util.h"
#include "bdl-store/download_events.h"
#include "bdl-store/warehouse.h"

namespace qor::bdl::completed_downloads_test {
namespace {

using testing::exec_ok;
using testing::memory_store;
using testing::TempDir;
using K = DownloadEventKind;

// The listing asks its caller whether a file is still as received; here the
// test's own look at the file by its path.
bool as_received(const std::string& path, std::uint64_t bytes) {
  // The error_code overload makes a missing file answer false instead of throwing.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return !ec && size == bytes;
}

// Opening truncates, so a second call replaces the file. The temporary stream closes at the end of
// the statement, so the full size is visible to the next size check.
void write_file(const std::string& path, std::size_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// Builds one journal event. The attempt number goes into the link, so a test can tell which
// attempt's event the listing used. Path, size and suggested name are set for completed events
// only; for other kinds the last two arguments are ignored.
DownloadEventV01 ev(const std::string& id, K kind, std::uint32_t attempt, std::string at, const std::string& path = "",
                    std::uint64_t bytes = 0) {
  DownloadEventV01 e;
  e.download_id = id;
  e.attempt = attempt;
  e.kind = kind;
  e.source_url = "https://example.test/" + id + "/" + std::to_string(attempt);
  e.occurred_at = std::move(at);
  if (kind == K::completed) {
    e.stored_path = path;
    e.received_bytes = bytes;
    e.suggested_file_name = id + ".zip";
  }
  return e;
}

// Events are recorded in the given order, and the first refusal stops the rest. ASSERT_TRUE
// returns from this helper only, so the calling test still runs on after a failure.
void record(BdlStore& store, const std::vector<DownloadEventV01>& events) {
  for (const auto& e : events) {
    auto r = record_download_event(store, e);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
}

TEST(CompletedDownloads, ListsOnlyFilesStillAsReceived) {
  TempDir dir;
  auto store = memory_store();
  EXPECT_TRUE(list_completed_downloads(store, as_received)->empty());

  // b completes first although its id sorts after a; c retried once.
  write_file(dir.file("a"), 10);
  write_file(dir.file("b"), 20);
  write_file(dir.file("c"), 30);
  // One byte more than the 40 that its completed event records below, so the size check must drop
  // it.
  write_file(dir.file("changed"), 41);
  record(store, {ev("b", K::started, 1, "t1"), ev("b", K::completed, 1, "t2", dir.file("b"), 20)});
  record(store, {ev("a", K::started, 1, "t1"), ev("a", K::completed, 1, "t5", dir.file("a"), 10)});
  record(store, {ev("c", K::started, 1, "t1"), ev("c", K::interrupted, 1, "t2"), ev("c", K::started, 2, "t3"),
                 ev("c", K::completed, 2, "t4", dir.file("c"), 30)});
  // The file "gone" is not created, so the transfer finished but the check fails.
  record(store, {ev("missing", K::started, 1, "t1"), ev("missing", K::completed, 1, "t2", dir.file("gone"), 5)});
  record(store, {ev("changed", K::started, 1, "t1"), ev("changed", K::completed, 1, "t2", dir.file("changed"), 40)});
  // Without a completed event there is no finished transfer, and the listing skips the id before
  // it looks at any file.
  record(store, {ev("running", K::started, 1, "t1"), ev("running", K::progress, 1, "t2")});

  // a's content went into two items; other content of b came through an import.
  IdSource ids;
  auto item1 = create_warehouse_item(store, ids, "One", "downloaded_material", "t").value();
  auto item2 = create_warehouse_item(store, ids, "Two", "downloaded_material", "t").value();
  const std::string sha_a = "sha256:" + std::string(64, 'a');
  const std::string sha_i = "sha256:" + std::string(64, 'b');
  // The fourth value is the download id; it ties this artifact to download a, and the adopted
  // items are found through it.
  ASSERT_TRUE(register_local_artifact(store, {sha_a, 10, "a.zip", "a", "t"}));
  // Registered without a download id, so copies of it link no item to a download.
  ASSERT_TRUE(register_local_artifact(store, {sha_i, 3, "i.zip", std::nullopt, "t"}));
  // The copy for the second item is added before the one for the first, so the expected order
  // cannot come from the order of insertion.
  ASSERT_TRUE(
      add_artifact_copy(store, ids, item2.warehouse_item_id, sha_a, "a.zip", "/w/a", ArtifactRole::original, "t"));
  ASSERT_TRUE(
      add_artifact_copy(store, ids, item1.warehouse_item_id, sha_a, "a.zip", "/w/a", ArtifactRole::original, "t"));
  // The first item now holds two artifacts, yet it must appear once under a and not at all under
  // b.
  ASSERT_TRUE(
      add_artifact_copy(store, ids, item1.warehouse_item_id, sha_i, "i.zip", "/w/i", ArtifactRole::original, "t"));

  auto rows = list_completed_downloads(store, as_received);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  // Sorted here because the listing orders items by id, and the test does not assume that ids
  // ascend in order of creation.
  std::vector<std::string> adopted = {item1.warehouse_item_id, item2.warehouse_item_id};
  std::sort(adopted.begin(), adopted.end());
  // Completion times t2, t4 and t5 give the order b, c, a. The link of c ends in /2 because its
  // second attempt completed.
  EXPECT_EQ(*rows, (std::vector<CompletedDownloadRow>{
                       {"b", "https://example.test/b/1", "b.zip", 20, "t2", {}},
                       {"c", "https://example.test/c/2", "c.zip", 30, "t4", {}},
                       {"a", "https://example.test/a/1", "a.zip", 10, "t5", adopted},
                   }));

  // A file that grows by one byte drops out.
  write_file(dir.file("b"), 21);
  rows = list_completed_downloads(store, as_received);
  ASSERT_TRUE(rows.has_value());
  // Stops the test before the index below if the listing is empty.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].download_id, "c");
}

TEST(CompletedDownloads, RefusedHistoryFailsTheListing) {
  auto store = memory_store();
  // Inserted directly, because the history must break the event rules: its first attempt is
  // numbered 2.
  exec_ok(store,
          "INSERT INTO download_events (download_id, attempt, kind, source_url, occurred_at) VALUES "
          "('x', 2, 'started', 'u', 'a')");
  // The error arises while the events are folded, before the file check is called.
  auto rows = list_completed_downloads(store, as_received);
  ASSERT_FALSE(rows.has_value());
  // The text before "download x" comes from the corrupt value error, the rest from the event rule.
  EXPECT_EQ(
      rows.error().message(),
      "invalid persisted download_events: download x: Started event is illegal here: the first attempt must be 1");
}

}  // namespace
}  // namespace qor::bdl
