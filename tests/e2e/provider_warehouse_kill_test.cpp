// A folder import (library.importFolders) through the real provider, killed
// with SIGKILL at each point of a batch's close while the batch after the
// first is on its way: every copy the store records is whole on disk with a
// true digest, no copy stands at its name half written, and the next start
// reports the task as one to inspect.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "bdl-store/store.h"
#include "bdl-store/warehouse.h"
#include "harness.h"
#include "support/digest.h"
#include "tests/support/descriptor_limit.h"
#include "tests/support/fifo_hold.h"

namespace qor::e2e::provider_warehouse_kill_test {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string request(const std::string& id, const std::string& method, const std::string& rest) {
  return R"({"frameVersion":"0.1","frameId":")" + id +
         R"(","kind":"request","payload":{"contractVersion":"0.1","requestId":"q-)" + id +
         R"(","correlationId":"c-)" + id + R"(","method":")" + method + "\"" + rest + "}}";
}

std::string answer(ProgramRun& run, const std::string& id) {
  const std::string marker = R"("frameId":")" + id + R"(","kind":"response")";
  while (auto line = run.read_line()) {
    if (line->find(marker) != std::string::npos) return *line;
  }
  return "";
}

// The points of one batch's close, in the order the intake passes them.
constexpr const char* kWritten = "warehouse-intake-batch-written";
constexpr const char* kRenamed = "warehouse-intake-batch-renamed";
constexpr const char* kRecorded = "warehouse-intake-batch-recorded";

TEST(ProviderWarehouseKill, AnImportKilledInABatchLeavesEveryRecordedCopyWhole) {
  // The provider runs at the usual limit of 1,024 descriptors, whatever this
  // machine's, so its share for held files is 512: a batch holds its folder
  // and 511 files, and the checked copies of nine batches (4,599, the first
  // count past 4,096) are recorded together.
  const test_support::SoftDescriptorLimit limit(1024);
  if (!limit.ok()) {
    GTEST_SKIP() << "runs at a descriptor limit of 1,024; the hard limit here is "
                 << test_support::SoftDescriptorLimit::hard();
  }
  constexpr std::size_t kBatch = 511, kFiles = 4700;
  struct Case {
    const char* label;
    // The holds passed on the way, from the first batch on; the provider is
    // killed at the last.
    std::vector<const char*> holds;
    std::size_t recorded;  // copies the store holds afterwards
    std::size_t named;     // copies at their own names afterwards
  } cases[] = {
      {"killed with the second batch written, the first named", {kRenamed, kWritten}, 0, kBatch},
      {"killed with two batches named, none recorded", {kRenamed, kWritten, kRenamed}, 0, 2 * kBatch},
      {"killed with the tenth batch written", {kRecorded, kWritten}, 9 * kBatch, 9 * kBatch},
      {"killed with the tenth batch named, not recorded", {kRecorded, kWritten, kRenamed}, 9 * kBatch, kFiles},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path src = dir.path() / "in" / "Pack";
    std::map<std::string, std::string> sources;  // relative path ("/") -> bytes
    fs::create_directories(src / "d");
    for (std::size_t i = 0; i < kFiles; ++i) {
      const std::string relative = "d/f" + std::to_string(1000 + i) + ".bin";
      const std::string bytes = std::string(1 + (i * 37) % 5000, static_cast<char>('a' + i % 26)) + std::to_string(i);
      std::ofstream(src / relative, std::ios::binary) << bytes;
      sources[relative] = bytes;
    }
    const fs::path holds = dir.path() / "holds";
    const fs::path warehouse = dir.path() / "warehouse";
    RunOptions options{.args = {"--database", (dir.path() / "journal" / "tasks.db").string()},
                       .env = {{"QOR_PROVIDER_DATA", (dir.path() / "data").string()},
                               {"QOR_WAREHOUSE_ROOT", warehouse.string()},
                               {"QOR_TEST_HOLD_FOLDER", holds.string()}}};
    std::string task;
    {
      auto hold = std::make_unique<test_support::FifoHold>(holds / c.holds[0]);
      ProgramRun run("qor_wyk_provider", options);
      run.write_line(request("i", "library.importFolders",
                             R"(,"kind":"command","commandId":"k-1","params":{"schemaVersion":"0.1","sourceFolders":[")" +
                                 src.string() + R"("]})"));
      const std::string accepted = answer(run, "i");
      std::smatch m;
      ASSERT_TRUE(std::regex_search(accepted, m, std::regex(R"re("taskId":"([^"]*)")re"))) << accepted;
      task = m[1];
      ASSERT_TRUE(hold->reached());
      for (std::size_t h = 1; h < c.holds.size(); ++h) {
        auto next = std::make_unique<test_support::FifoHold>(holds / c.holds[h]);
        hold->release();
        hold = std::move(next);
        ASSERT_TRUE(hold->reached()) << c.holds[h];
      }
      ::kill(run.pid(), SIGKILL);
      EXPECT_EQ(run.wait(), 128 + SIGKILL);
    }

    auto store = bdl::open_bdl_store_at(support::RootName::named(dir.path() / "data" / "bdl"), "bdl.db");
    ASSERT_TRUE(store.has_value()) << store.error().message();
    auto items = bdl::list_warehouse_items(*store, bdl::ArtifactMode::use_original_unitypackage);
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 1u);
    auto copies = bdl::list_artifact_copies(*store, items->front().warehouse_item_id);
    ASSERT_TRUE(copies.has_value());
    EXPECT_EQ(copies->size(), c.recorded);
    for (const auto& copy : *copies) {
      const std::string bytes = read(copy.stored_path);
      EXPECT_EQ(support::sha256_prefixed(bytes), copy.artifact_sha256) << copy.stored_path;
      std::string relative = copy.relative_path;
      std::ranges::replace(relative, '\\', '/');
      EXPECT_EQ(bytes, sources[relative]) << copy.stored_path;
    }
    // Whatever stands at a copy's own name is the whole file; only the
    // temporary names of the batch being written hold anything else.
    const fs::path item = warehouse / items->front().folder_name;
    std::size_t at_names = 0;
    for (const auto& e : fs::recursive_directory_iterator(item)) {
      if (!e.is_regular_file() || e.path().filename().string().starts_with(".qor-import-")) continue;
      ++at_names;
      EXPECT_EQ(read(e.path()), sources[fs::relative(e.path(), item).string()]) << e.path();
    }
    EXPECT_EQ(at_names, c.named);

    // The next start keeps the interrupted import for inspection.
    options.env.erase("QOR_TEST_HOLD_FOLDER");
    ProgramRun again("qor_wyk_provider", options);
    again.write_line(request("g", "task.get", R"(,"params":{"taskId":")" + task + R"("})"));
    const std::string got = answer(again, "g");
    EXPECT_NE(got.find(R"("recoveryDisposition":"inspect_required")"), std::string::npos) << got;
    again.close_stdin();
    EXPECT_EQ(again.wait(), 0) << again.stderr_text();
  }
}

}  // namespace
}  // namespace qor::e2e::provider_warehouse_kill_test
