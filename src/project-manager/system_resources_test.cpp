/*
 * Runs the sampler against scripted sources that need no real counters or graphics hardware.
 * FakeSources owns a Script, and the queries it opens read that same Script, so a test can change
 * what is reported between two samples. The table tests compare complete JSON texts or parsed
 * names. The refresh tests instead count how often the sources were opened, listed and collected.
 */
#include "project-manager/system_resources.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qor::pm::system_resources_test {
namespace {

// In the lower case that parsed keys have, so it can serve both as an adapter id and as the front
// of an expected key. Cases that write the hex in upper case check the conversion.
const std::string kAdapter = "luid_0x00000000_0x0001c4a2";

// What the fake counter query reports; shared with the test so it can be
// changed between samples.
struct Script {
  bool collect_ok = true;
  std::vector<CounterItem> engines;
  std::vector<CounterItem> memory;
  CounterValue cpu{true, true, 12.5};
  int collects = 0;
};

// Keeps only a reference, so the Script has to outlive the query. The tests declare FakeSources
// before the query, which is therefore destroyed first.
class FakeQuery : public CounterQuery {
 public:
  explicit FakeQuery(Script& s) : s_(s) {}
  bool collect() override {
    ++s_.collects;
    return s_.collect_ok;
  }
  std::vector<CounterItem> engine_items() override { return s_.engines; }
  std::vector<CounterItem> memory_items() override { return s_.memory; }
  CounterValue processor() override { return s_.cpu; }

 private:
  Script& s_;
};

class FakeSources : public ResourceSources {
 public:
  Script script;
  std::vector<GpuAdapter> adapters;
  bool open_ok = true;
  int opens = 0;
  int enumerations = 0;
  std::unique_ptr<CounterQuery> open_counter_query() override {
    // Counted before the outcome is known, so a refused open counts as well.
    ++opens;
    return open_ok ? std::make_unique<FakeQuery>(script) : nullptr;
  }
  std::vector<GpuAdapter> enumerate_gpu_adapters() override {
    ++enumerations;
    return adapters;
  }
};

// Opens a fresh query and takes its first sample, so no refresh takes part in the result.
std::string sample_text(FakeSources& sources) {
  auto query = open_system_resources_query(sources);
  return support::json::write_compact(system_resources_sample_value(sample_system_resources(query)));
}

// Follows items the whole way from the fake query to the JSON text. Because the entire text is
// compared, the cases also fix the order of the fields, the null for absent values and the form of
// numbers: loads print as 55.0, byte counts as whole numbers.
TEST(SystemResources, AggregatesCountersPerAdapterNode) {
  const GpuAdapter discrete{kAdapter, "Radeon Pro", "discrete", 8589934592};
  const GpuAdapter integrated{"luid_0x00000000_0x00000077", "Iris Xe", "integrated", std::nullopt};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<GpuAdapter> adapters;
    std::vector<CounterItem> engines;
    std::vector<CounterItem> memory;
    CounterValue cpu;
    std::string expected;
  };
  // The front of the entry for node 0 of the discrete adapter, stopping just before its usage;
  // other nodes and adapters have to be spelled out in their cases.
  const std::string gpu_prefix = R"({"id":")" + kAdapter + R"(_phys_0","name":"Radeon Pro","kind":"discrete",)";
  // Two cases are easy to misread. In the "#1" case the second engine item loses its engine part
  // at the "#" and is skipped, so the usage is 7 and not 10. In the dropped-values case no engine
  // item survives for the adapter; the node is listed only through its memory item of negative
  // zero, which counts as a usable 0 and not as null.
  const Case cases[] = {
      {"one discrete adapter, node 0",
       {discrete},
       {{"pid_1_luid_0x00000000_0x0001C4A2_phys_0_eng_0_engtype_3D", 12.5, true}},
       {{"luid_0x00000000_0x0001C4A2_phys_0", 1048576.75, true}},
       {true, true, 40.0},
       R"({"cpuUsagePercent":40.0,"gpus":[)" + gpu_prefix +
           R"("usagePercent":12.5,"dedicatedUsedBytes":1048576,"dedicatedTotalBytes":8589934592}]})"},
      {"engines summed per engine across processes, the busiest engine wins",
       {discrete},
       {{"pid_1_" + kAdapter + "_phys_0_eng_0_engtype_3D", 30, true},
        {"pid_2_" + kAdapter + "_phys_0_eng_0_engtype_3D", 25, true},
        {"pid_1_" + kAdapter + "_phys_0_eng_1_engtype_Copy", 40, true}},
       {},
       {true, true, 0.0},
       R"({"cpuUsagePercent":0.0,"gpus":[)" + gpu_prefix +
           R"("usagePercent":55.0,"dedicatedUsedBytes":null,"dedicatedTotalBytes":8589934592}]})"},
      {"a sum over 100 is cut to 100",
       {discrete},
       {{"pid_1_" + kAdapter + "_phys_0_eng_0", 70, true}, {"pid_2_" + kAdapter + "_phys_0_eng_0", 45, true}},
       {},
       {true, true, 100.4},
       R"({"cpuUsagePercent":100.0,"gpus":[)" + gpu_prefix +
           R"("usagePercent":100.0,"dedicatedUsedBytes":null,"dedicatedTotalBytes":8589934592}]})"},
      {"integrated: no used memory even when reported, no total",
       {integrated},
       {},
       {{"luid_0x00000000_0x00000077_phys_0", 4096, true}},
       {true, false, 50.0},
       R"({"cpuUsagePercent":null,"gpus":[{"id":"luid_0x00000000_0x00000077_phys_0","name":"Iris Xe",)"
       R"("kind":"integrated","usagePercent":null,"dedicatedUsedBytes":null,"dedicatedTotalBytes":null}]})"},
      {"two nodes of one adapter: neither carries the total",
       {discrete},
       {{"pid_1_" + kAdapter + "_phys_1_eng_0", 5, true}},
       {{kAdapter + "_phys_0", 100, true}},
       {false, false, 0},
       R"({"cpuUsagePercent":null,"gpus":[)" + gpu_prefix +
           R"("usagePercent":null,"dedicatedUsedBytes":100,"dedicatedTotalBytes":null},{"id":")" + kAdapter +
           R"(_phys_1","name":"Radeon Pro","kind":"discrete","usagePercent":5.0,"dedicatedUsedBytes":null,)"
           R"("dedicatedTotalBytes":null}]})"},
      {"a #1 suffix and upper-case hex keep the key",
       {discrete},
       {{"pid_9_luid_0x00000000_0x0001C4A2_phys_0_eng_0#1", 7, true},
        {"pid_9_luid_0x00000000_0x0001C4A2_phys_0#1_eng_0", 3, true}},
       {{"luid_0x00000000_0x0001C4A2_phys_0#1", 8, true}},
       {true, true, -0.0},
       R"({"cpuUsagePercent":0.0,"gpus":[)" + gpu_prefix +
           R"("usagePercent":7.0,"dedicatedUsedBytes":8,"dedicatedTotalBytes":8589934592}]})"},
      {"bad status, negative and non-finite values are dropped; unmatched keys left out",
       {discrete},
       {{"pid_1_" + kAdapter + "_phys_0_eng_0", 90, false},
        {"pid_1_" + kAdapter + "_phys_0_eng_0", -1, true},
        {"pid_1_" + kAdapter + "_phys_0_eng_0", nan, true},
        {"pid_1_luid_0x00000000_0x00000001_phys_0_eng_0", 50, true},
        {"pid_1_" + kAdapter + "_phys_0", 50, true}},
       {{kAdapter + "_phys_0_eng_0", 64, true}, {kAdapter + "_phys_0", -0.0, true}},
       {true, true, -3.0},
       R"({"cpuUsagePercent":null,"gpus":[)" + gpu_prefix +
           R"("usagePercent":null,"dedicatedUsedBytes":0,"dedicatedTotalBytes":8589934592}]})"},
      {"no adapters: counter data alone gives no GPU",
       {},
       {{"pid_1_" + kAdapter + "_phys_0_eng_0", 50, true}},
       {},
       {true, true, std::numeric_limits<double>::infinity()},
       R"({"cpuUsagePercent":null,"gpus":[]})"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so neither counters nor script values carry over.
    FakeSources sources;
    sources.adapters = c.adapters;
    sources.script.engines = c.engines;
    sources.script.memory = c.memory;
    sources.script.cpu = c.cpu;
    EXPECT_EQ(sample_text(sources), c.expected) << c.name;
  }
}

// 1e30 lies far above 2^64, about 1.8e19, so the value must stop at the maximum instead of
// reaching an undefined cast.
TEST(SystemResources, MemoryValuesPastTheIntegerRangeAreHeldAtTheMaximum) {
  FakeSources sources;
  sources.adapters = {{kAdapter, "Radeon Pro", "discrete", std::nullopt}};
  sources.script.memory = {{kAdapter + "_phys_0", 1e30, true}};
  auto query = open_system_resources_query(sources);
  auto sample = sample_system_resources(query);
  // Has to be an ASSERT, since the next line indexes the first entry.
  ASSERT_EQ(sample.gpus.size(), 1u);
  EXPECT_EQ(sample.gpus[0].dedicated_used_bytes, std::numeric_limits<std::uint64_t>::max());
}

TEST(SystemResources, ParsesInstanceNames) {
  struct Case {
    // Serves as the input and as the label of a failure.
    std::string name;
    std::optional<GpuInstance> expected;
  };
  const std::string key = "luid_0x00000000_0x0001c4a2_phys_0";
  // The pairs mark the edges of the node number: 4294967295 is the largest accepted and 4294967296
  // is refused, while "+7" is accepted and keeps its sign in the key. In "luid_a_eng_1_phys_0" the
  // cut at the engine part takes the node part away too, and in "luid_0x0_0x1#_phys_0" the cut at
  // "#" does the same, so both give none.
  const Case cases[] = {
      {"pid_4242_luid_0x00000000_0x0001C4A2_phys_0_eng_3_engtype_Copy", GpuInstance{key, "3"}},
      {"luid_0x00000000_0x0001C4A2_phys_0", GpuInstance{key, std::nullopt}},
      {"luid_0x00000000_0x0001C4A2_phys_0#1", GpuInstance{key, std::nullopt}},
      {"luid_0x00000000_0x0001C4A2_phys_+7_eng_12", GpuInstance{"luid_0x00000000_0x0001c4a2_phys_+7", "12"}},
      {"luid_a_phys_4294967295", GpuInstance{"luid_a_phys_4294967295", std::nullopt}},
      {"luid_a_phys_4294967296", std::nullopt},
      {"luid_a_phys_", std::nullopt},
      {"luid_a_phys_1x", std::nullopt},
      {"luid_a_phys_-1", std::nullopt},
      {"luid_a_eng_1_phys_0", std::nullopt},
      {"pid_1_0x00000000_0x0001C4A2_phys_0", std::nullopt},
      {"luid_0x0_0x1#_phys_0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_gpu_instance_name(c.name), c.expected) << c.name;
}

// The high half comes first, and each half is padded to eight digits: 0x1C4A2 has five and gets
// three zeros in front.
TEST(SystemResources, AdapterIdsAreLowerCaseHexHalves) {
  EXPECT_EQ(gpu_adapter_id(0, 0x1C4A2), "luid_0x00000000_0x0001c4a2");
  EXPECT_EQ(gpu_adapter_id(0xABCDEF01, 0xFFFFFFFF), "luid_0xabcdef01_0xffffffff");
}

TEST(SystemResources, RefreshesAdaptersAndReopensTheQueryEveryFifteenthSample) {
  FakeSources sources;
  sources.adapters = {{kAdapter, "Old", "discrete", std::nullopt}};
  sources.script.engines = {{"pid_1_" + kAdapter + "_phys_0_eng_0", 10, true}};
  auto query = open_system_resources_query(sources);
  EXPECT_EQ(sources.opens, 1);
  EXPECT_EQ(sources.enumerations, 1);

  // The first collection fails: the query is closed and every sample until
  // the 15th is empty without touching the source.
  sources.script.collect_ok = false;
  EXPECT_EQ(sample_system_resources(query), SystemResourceSample{});
  sources.script.collect_ok = true;
  // The query still holds the list it copied when opened, so the new name can only show up after a
  // refresh.
  sources.adapters[0].name = "New";
  // The source would succeed again by now, yet these samples stay empty because the query is
  // closed; the counts below show that nothing was even tried.
  for (int n = 2; n <= 14; ++n) EXPECT_EQ(sample_system_resources(query), SystemResourceSample{}) << n;
  EXPECT_EQ(sources.script.collects, 1);
  EXPECT_EQ(sources.enumerations, 1);
  EXPECT_EQ(sources.opens, 1);

  // The refresh reopens the query and collects from it in one call, so this sample already has
  // data.
  auto fifteenth = sample_system_resources(query);
  EXPECT_EQ(sources.opens, 2);
  EXPECT_EQ(sources.enumerations, 2);
  ASSERT_EQ(fifteenth.gpus.size(), 1u);
  EXPECT_EQ(fifteenth.gpus[0].name, "New");
  EXPECT_EQ(fifteenth.cpu_usage_percent, 12.5);

  // A working query is kept at the next refresh; only the adapters are re-read.
  for (int n = 16; n <= 30; ++n) sample_system_resources(query);
  // Sample 30 is the only refresh in the loop: the list is read a third time, but the open query
  // is not replaced.
  EXPECT_EQ(sources.opens, 2);
  EXPECT_EQ(sources.enumerations, 3);
}

// With no adapters set, the processor load alone shows that the query works again. Of the two
// opens, one is the refused attempt at the start and one the retry.
TEST(SystemResources, AQueryThatCannotOpenIsRetriedAtTheFifteenthSample) {
  FakeSources sources;
  sources.open_ok = false;
  auto query = open_system_resources_query(sources);
  for (int n = 1; n <= 14; ++n) EXPECT_EQ(sample_system_resources(query), SystemResourceSample{});
  sources.open_ok = true;
  EXPECT_EQ(sample_system_resources(query).cpu_usage_percent, 12.5);
  EXPECT_EQ(sources.opens, 2);
}

// The maximum, 4294967295, is itself a multiple of 15, so the count of 0 right after it brings a
// refresh one sample later rather than fifteen.
TEST(SystemResources, SampleCountWrapsWithoutSkippingARefresh) {
  FakeSources sources;
  auto query = open_system_resources_query(sources);
  query.sample_count = std::numeric_limits<std::uint32_t>::max();
  sample_system_resources(query);  // wraps to 0, a multiple of 15
  EXPECT_EQ(query.sample_count, 0u);
  // One listing comes from opening the query, the other from the sample that wrapped.
  EXPECT_EQ(sources.enumerations, 2);
}

TEST(SystemResources, EngineUsage) {
  // No values means unknown and gives none, whereas a measured 0 in the next line stays 0.
  EXPECT_EQ(engine_usage_percent({}), std::nullopt);
  EXPECT_EQ(engine_usage_percent({{"0", 0.0}}), 0.0);
  // Values of one engine need not be adjacent: 30 and 25 for "0" meet around the 40 for "1" and
  // make 55.
  EXPECT_EQ(engine_usage_percent({{"0", 30}, {"1", 40}, {"0", 25}}), 55.0);
  EXPECT_EQ(engine_usage_percent({{"0", 99}, {"0", 2}}), 100.0);
}

}  // namespace
}  // namespace qor::pm
