// A replacement of a stored copy killed at random points through the real
// provider, again and again, until the kill has landed several times between
// the rename of the new bytes and the store write (the test build holds that
// window open for 40 ms, and every other kill is aimed at it). After every
// restart the store's digest and the bytes on disk agree, no temporary file
// of the settled swap is left, the killed batch no longer says its file is
// unconfirmed, and the copy can be replaced; at the end it is removed.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "bdl-store/store.h"
#include "bdl-store/warehouse.h"
#include "harness.h"
#include "store_seed.h"
#include "support/digest.h"
#include "tests/support/temp_dir.h"

namespace qor::e2e::provider_swap_recovery_test {
namespace {

namespace fs = std::filesystem;

struct Provider {
  TempDir dir;
  fs::path staging() const { return dir.path() / "downloads-staging"; }
  fs::path warehouse() const { return dir.path() / "warehouse"; }
  Provider() {
    seed_product_7(dir.path() / "data", {{41, "Avatar.unitypackage"}});
    fs::create_directories(staging());
  }
  RunOptions options() const {
    return {.args = {"--database", (dir.path() / "journal" / "tasks.db").string()},
            .env = {{"QOR_PROVIDER_DATA", (dir.path() / "data").string()},
                    {"QOR_WAREHOUSE_ROOT", warehouse().string()},
                    // The swap holds 40 ms between its rename and its store
                    // write, so a kill can land there.
                    {"QOR_TEST_SWAP_PAUSE_MS", "40"}}};
  }
  // The digest the store records for the one stored copy ("" when none).
  std::string stored_digest(const std::string& item) const {
    auto store = bdl::open_bdl_store_at(qor::support::RootName::named(dir.path() / "data" / "bdl"), "bdl.db");
    if (!store) return "";
    auto copies = bdl::list_artifact_copies(*store, item);
    return copies && copies->size() == 1 ? copies->front().artifact_sha256 : "";
  }
};

struct Session {
  ProgramRun run;
  ResponseLines lines{run};
  explicit Session(const Provider& p) : run("qor_wyk_provider", p.options()) {}

  std::string answer(const std::string& id, const std::string& method, const std::string& rest) {
    return lines.answer(id, R"({"frameVersion":"0.1","frameId":")" + id +
                                R"(","kind":"request","payload":{"contractVersion":"0.1","requestId":"q-)" + id +
                                R"(","correlationId":"c-)" + id + R"(","method":")" + method + "\"" + rest + "}}");
  }
  std::string status(const std::string& batch) {
    return answer("s-" + batch, "library.downloadStatus",
                  R"(,"kind":"query","params":{"schemaVersion":"0.1","batchId":")" + batch + "\"}");
  }
  // Stages `bytes` as download `download` of downloadable 41 and starts the
  // batch that replaces the stored copy with it (the first batch stores it).
  void start_batch(const Provider& p, const std::string& batch, const std::string& download,
                   const std::string& bytes) {
    const fs::path staged = p.staging() / (download + ".part");
    std::ofstream(staged, std::ios::binary) << bytes;
    const std::string base = R"({"schemaVersion":"0.1","downloadId":")" + download +
                             R"(","attempt":1,"sourceUrl":"https://market.example.com/downloadables/41",)"
                             R"("resumable":true,)";
    answer("i-" + batch, "download.ingest",
           R"(,"params":{"schemaVersion":"0.1","events":[)" + base +
               R"("kind":"download.started","occurredAt":"2026-03-01T10:00:00.000Z"},)" + base +
               R"("kind":"download.completed","occurredAt":"2026-03-01T10:00:05.000Z","storedPath":")" +
               staged.string() + R"(","receivedBytes":)" + std::to_string(bytes.size()) +
               R"(,"suggestedFileName":"Avatar.unitypackage"}]})");
    answer("b-" + batch, "library.beginDownload",
           R"(,"kind":"command","commandId":"b-)" + batch + R"(","params":{"schemaVersion":"0.1","batchId":")" +
               batch + R"(","productId":"booth:7","downloadableIds":[41]})");
    answer("o-" + batch, "library.observeDownload",
           R"(,"kind":"command","commandId":"o-)" + batch + R"(","params":{"schemaVersion":"0.1","batchId":")" +
               batch + R"(","downloadableId":41,"outcome":"settled","downloadId":")" + download + "\"}");
  }
  // The batch's view once it is finished ("" when it does not finish).
  std::string finished(const std::string& batch) {
    for (int i = 0; i < 300; ++i) {
      const std::string line = status(batch);
      if (line.find(R"("state":"succeeded)") != std::string::npos || line.find(R"("state":"failed")") != std::string::npos) {
        return line;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }
};

std::string version_bytes(int k) { return "avatar package, version " + std::to_string(k) + "\n" + std::string(4096, 'v'); }

// Every name below `folder` that begins with ".qor-".
std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.path().filename().string().starts_with(".qor-")) out.push_back(e.path().string());
  }
  return out;
}

std::string item_of(const std::string& view) {
  static const std::regex entry(R"re("entryId":"(whi-[^"]*)")re");
  std::smatch m;
  return std::regex_search(view, m, entry) ? std::string(m[1]) : "";
}

TEST(ProviderSwapRecovery, KilledReplacementsAreSettledAtStart) {
  Provider p;
  std::string item;
  {
    Session s(p);
    s.start_batch(p, "library-download-k0", "d0", version_bytes(0));
    item = item_of(s.finished("library-download-k0"));
    ASSERT_FALSE(item.empty());
  }
  const fs::path target = p.warehouse() / item / "Avatar.unitypackage";
  std::mt19937 rng(std::random_device{}());
  int window_hits = 0;
  int kills = 0;
  int next = 1;
  while (window_hits < 3 && kills < 40) {
    const int k = next++;
    const std::string batch = "library-download-k" + std::to_string(k);
    const std::string previous = support::sha256_prefixed(test_support::read_file(target));
    const std::string fresh = support::sha256_prefixed(version_bytes(k));
    {
      Session s(p);
      s.start_batch(p, batch, "d" + std::to_string(k), version_bytes(k));
      if (k % 2 == 1) {
        // Aimed: once the new bytes are in place, within the held window.
        for (int i = 0; i < 5000 && test_support::read_file(target) != version_bytes(k); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
      } else {
        // Anywhere in the batch's first 200 ms.
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 200000)(rng)));
      }
      ::kill(s.run.pid(), SIGKILL);
      s.run.wait();
    }
    ++kills;
    const bool in_window = test_support::read_file(target) == version_bytes(k) && p.stored_digest(item) == previous;
    if (in_window) ++window_hits;

    Session s(p);
    const std::string view = s.status(batch);
    SCOPED_TRACE(batch + (in_window ? " (killed between rename and store write)" : ""));
    // The start settled the swap: disk and store agree, nothing temporary stays.
    const std::string on_disk = support::sha256_prefixed(test_support::read_file(target));
    EXPECT_EQ(p.stored_digest(item), on_disk);
    EXPECT_TRUE(on_disk == previous || on_disk == fresh);
    EXPECT_EQ(temporaries(p.warehouse()), std::vector<std::string>{});
    EXPECT_EQ(view.find(R"("phase":"unconfirmed")"), std::string::npos) << view;
    if (in_window) {
      // The new bytes were the inspected delivery: they are recorded.
      EXPECT_EQ(on_disk, fresh);
      EXPECT_NE(view.find(R"("phase":"stored")"), std::string::npos) << view;
    }
    // A batch the kill left open is given up, then the copy takes a new
    // replacement from this process.
    if (view.find(R"("state":"running")") != std::string::npos) {
      s.answer("c-" + batch, "task.requestCancellation",
               R"(,"commandId":"c-)" + batch + R"(","params":{"taskId":")" + batch + "\"}");
    }
    if (in_window) {
      const int r = next++;
      const std::string again = "library-download-k" + std::to_string(r);
      s.start_batch(p, again, "d" + std::to_string(r), version_bytes(r));
      const std::string done = s.finished(again);
      EXPECT_NE(done.find(R"("state":"succeeded","cancellationRequested":false)"), std::string::npos) << done;
      EXPECT_NE(done.find(R"("replaced":true)"), std::string::npos) << done;
      EXPECT_EQ(test_support::read_file(target), version_bytes(r));
      EXPECT_EQ(p.stored_digest(item), support::sha256_prefixed(version_bytes(r)));
    }
    s.run.wait();
  }
  EXPECT_GE(window_hits, 3) << "the kill landed between rename and store write " << window_hits << " times in " << kills;

  // The copy is removed like any other.
  Session s(p);
  const std::string target_json = R"({"kind":"entry","id":")" + item + R"("})";
  const std::string preview = s.answer("p1", "library.removalPreview",
                                       R"(,"kind":"query","params":{"schemaVersion":"0.1","target":)" + target_json + "}");
  static const std::regex copy(R"re("copyId":"(cpy-[^"]*)")re");
  static const std::regex hash(R"re("previewHash":"([^"]*)")re");
  std::smatch c, h;
  ASSERT_TRUE(std::regex_search(preview, c, copy)) << preview;
  ASSERT_TRUE(std::regex_search(preview, h, hash)) << preview;
  EXPECT_NE(preview.find(R"("presence":"present")"), std::string::npos) << preview;
  const std::string accepted =
      s.answer("r1", "library.removeFiles",
               R"(,"kind":"command","commandId":"r-1","params":{"schemaVersion":"0.1","removalId":"library-removal-k",)"
               R"("target":)" + target_json + R"(,"copyIds":[")" + std::string(c[1]) + R"("],"previewHash":")" +
                   std::string(h[1]) + "\"}");
  EXPECT_NE(accepted.find(R"("ok":true)"), std::string::npos) << accepted;
  EXPECT_NE(s.lines.wait_for(R"("phase":"removed")"), "");
  EXPECT_NE(s.lines.wait_for(R"("taskId":"library-removal-k")"), "");
  for (int i = 0; i < 100 && fs::exists(target); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(s.run.wait(), 0) << s.run.stderr_text();
}

}  // namespace
}  // namespace qor::e2e::provider_swap_recovery_test
