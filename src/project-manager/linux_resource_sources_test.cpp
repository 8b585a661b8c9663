/*
 * Checks the text parsers on literal input and the resource sources on fixture trees laid out like
 * /proc, /sys and /usr. Tests that change files work on a TreeCopy, which leaves the shared
 * fixtures as they are and removes itself at the end. One test follows a counter query from its
 * opening through two samples to the loss of /proc/stat.
 */
#include "project-manager/linux_resource_sources.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace qor::pm::linux_resource_sources_test {
namespace {

namespace fs = std::filesystem;

fs::path fixture(std::string_view name) {
  return test_support::fixture_path("system-resources") / name;
}

// A copy of a fixture tree in a fresh temporary folder, so a test can change it.
class TreeCopy {
 public:
  explicit TreeCopy(std::string_view name) {
    // The process id and a random number keep test processes that run at the same time out of each
    // other's folders.
    root_ = fs::temp_directory_path() / ("qor-pm-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    fs::copy(fixture(name), root_, fs::copy_options::recursive);
  }
  ~TreeCopy() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  // Replaces the whole file. Its folder has to exist in the copied tree, since ofstream creates no
  // folders.
  void write(const std::string& relative, const std::string& text) const {
    std::ofstream(root_ / relative, std::ios::binary | std::ios::trunc) << text;
  }

 private:
  fs::path root_;
};

TEST(LinuxResourceSources, ReadsTheCpuLineOfProcStat) {
  struct Case {
    std::string text;
    // Both empty where parsing has to fail.
    std::optional<std::uint64_t> total, idle;
  };
  // In the first row the eight columns up to steal add up to 22787 and 16250 + 520 give the idle
  // 16770; guest 900 and 11 stay out. The row with "x" fails because only one number precedes it,
  // short of the four needed.
  const Case cases[] = {
      // user nice system idle iowait irq softirq steal guest guest_nice
      {"cpu  4705 150 1120 16250 520 0 35 7 900 11\ncpu0 1 1 1 1 1\n", 22787, 16770},
      {"intr 5\ncpu 10 0 10 80\n", 100, 80},
      {"cpu0 10 0 10 80\n", std::nullopt, std::nullopt},
      {"cpu 10 0 10\n", std::nullopt, std::nullopt},
      {"cpu 10 x 10 80\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto times = parse_proc_stat_cpu(c.text);
    ASSERT_EQ(times.has_value(), c.total.has_value()) << c.text;
    if (!times) continue;
    EXPECT_EQ(times->total, *c.total) << c.text;
    EXPECT_EQ(times->idle, *c.idle) << c.text;
  }
}

TEST(LinuxResourceSources, BusyShareIsTheTicksNeitherIdleNorWaiting) {
  // 200 ticks passed and 50 of them were idle, which leaves 150 of 200 busy.
  EXPECT_EQ(cpu_busy_percent({1000, 800}, {1200, 850}), 75.0);
  EXPECT_EQ(cpu_busy_percent({1000, 800}, {1100, 900}), 0.0);
  EXPECT_EQ(cpu_busy_percent({1000, 800}, {1000, 800}), std::nullopt);
  // Counters that went backwards give no load, just like counters that stood still.
  EXPECT_EQ(cpu_busy_percent({1000, 800}, {900, 700}), std::nullopt);
}

TEST(LinuxResourceSources, ReadsDrmCardsOfTheFixtureMachine) {
  auto cards = read_drm_cards(linux_resource_paths_under(fixture("workstation")));
  // card0 amdgpu, card1 i915; the connector and the card without a PCI
  // address are not adapters.
  ASSERT_EQ(cards.size(), 2u);
  // The low half 0x00030000 is bus 3, device 0, function 0.
  EXPECT_EQ(cards[0].adapter, (GpuAdapter{"luid_0x00000000_0x00030000", "Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]",
                                          "discrete", 17163091968u}));
  EXPECT_EQ(cards[0].busy_percent, 37.0);
  EXPECT_EQ(cards[0].vram_used, 2147483648u);
  // Unknown to the id database: named by its ids.
  EXPECT_EQ(cards[1].adapter, (GpuAdapter{"luid_0x00000000_0x00000200", "8086:9a49", "integrated", std::nullopt}));
  // An i915 card has no counters, so both values stay empty instead of reading 0.
  EXPECT_EQ(cards[1].busy_percent, std::nullopt);
  EXPECT_EQ(cards[1].vram_used, std::nullopt);

  EXPECT_TRUE(read_drm_cards(linux_resource_paths_under(fixture("bare"))).empty());
}

TEST(LinuxResourceSources, OtherDriversAndMissingFilesGiveAnUnknownAdapterWithoutCounters) {
  TreeCopy tree("workstation");
  // Every part of this address is non-zero, so a wrong shift would show in the id. The capitals in
  // PCI_ID have to come back in lower case.
  tree.write("sys/class/drm/card1/device/uevent", "DRIVER=nouveau\nPCI_ID=10DE:2484\nPCI_SLOT_NAME=0001:0a:1f.7\n");
  fs::remove(tree.root() / "sys/class/drm/card0/device/gpu_busy_percent");
  tree.write("sys/class/drm/card0/device/mem_info_vram_total", "0\n");
  // Removes the id database, which makes both cards fall back to their ids.
  fs::remove_all(tree.root() / "usr");
  auto cards = read_drm_cards(linux_resource_paths_under(tree.root()));
  ASSERT_EQ(cards.size(), 2u);
  // The total of 0 written above has to read as no total, and the missing load file must not drop
  // the card.
  EXPECT_EQ(cards[0].adapter, (GpuAdapter{"luid_0x00000000_0x00030000", "1002:73bf", "discrete", std::nullopt}));
  EXPECT_EQ(cards[0].busy_percent, std::nullopt);
  EXPECT_EQ(cards[1].adapter, (GpuAdapter{"luid_0x00000001_0x000a1f07", "10de:2484", "unknown", std::nullopt}));
}

TEST(LinuxResourceSources, FindsDeviceNamesUnderTheirVendor) {
  const std::string ids =
      "# comment\n1002  AMD\n\t73bf  Navi 21\n\t\t1002 0e3a  Sub\n8086  Intel\n\t9a40  TigerLake\n\t73bf  Not AMD\n";
  // 73bf is listed under both vendors, so the answer depends on the vendor and not on the first
  // match.
  EXPECT_EQ(pci_device_name(ids, 0x1002, 0x73bf), "Navi 21");
  EXPECT_EQ(pci_device_name(ids, 0x8086, 0x73bf), "Not AMD");
  // 9a40 exists, but only below the 8086 line, where the search for 1002 has already ended.
  EXPECT_EQ(pci_device_name(ids, 0x1002, 0x9a40), std::nullopt);
  EXPECT_EQ(pci_device_name(ids, 0x10de, 0x0001), std::nullopt);
}

TEST(LinuxResourceSources, SamplesTheFixtureMachine) {
  TreeCopy tree("workstation");
  LinuxResourceSources sources(linux_resource_paths_under(tree.root()));
  // Opening takes the first /proc/stat reading, the base of the first sample's delta.
  auto query = open_system_resources_query(sources);
  ASSERT_NE(query.counters, nullptr);

  // No tick between the opening and the first sample: no processor load.
  EXPECT_EQ(support::json::write_compact(system_resources_sample_value(sample_system_resources(query))),
            R"({"cpuUsagePercent":null,"gpus":[{"id":"luid_0x00000000_0x00030000_phys_0",)"
            R"("name":"Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]","kind":"discrete","usagePercent":37.0,)"
            R"("dedicatedUsedBytes":2147483648,"dedicatedTotalBytes":17163091968}]})");

  // 200 ticks later, 50 of them idle or waiting.
  tree.write("proc/stat", "cpu  4805 150 1170 16280 540 0 35 0 0 0\n");
  tree.write("sys/class/drm/card0/device/gpu_busy_percent", "4\n");
  auto second = sample_system_resources(query);
  // The new line totals 22980 with 16820 idle or waiting, against 22780 and 16770 before: 150 of
  // 200 ticks busy.
  EXPECT_EQ(second.cpu_usage_percent, 75.0);
  // Only card0 yields counter items; the i915 card is an adapter but does not appear in the
  // sample.
  ASSERT_EQ(second.gpus.size(), 1u);
  EXPECT_EQ(second.gpus[0].usage_percent, 4.0);

  // /proc/stat gone: the reading fails and the query is closed.
  fs::remove(tree.root() / "proc/stat");
  EXPECT_EQ(sample_system_resources(query), SystemResourceSample{});
  EXPECT_EQ(query.counters, nullptr);
}

TEST(LinuxResourceSources, NoGraphicsDevicesGiveAnEmptyList) {
  LinuxResourceSources sources(linux_resource_paths_under(fixture("bare")));
  EXPECT_TRUE(sources.enumerate_gpu_adapters().empty());
  auto query = open_system_resources_query(sources);
  EXPECT_TRUE(sample_system_resources(query).gpus.empty());
  LinuxResourceSources nothing(linux_resource_paths_under(fixture("no-such-tree")));
  // Without a first reading there is no base for a delta, so no query is opened.
  EXPECT_EQ(nothing.open_counter_query(), nullptr);
}

}  // namespace
}  // namespace qor::pm
