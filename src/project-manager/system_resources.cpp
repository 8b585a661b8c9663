/*
 * Turns raw counter items and a list of adapters into one sample, then into JSON. A sample filters
 * the items, parses each instance name into a node key, groups engine loads and memory by that
 * key, and joins each key to its adapter. The adapter list and the open counter query live in the
 * caller's SystemResourceQuery, which has to be opened before the first sample and is refreshed
 * only on some of the samples. What is unreadable or unusable ends as an empty optional and later
 * as null, so no step here reports an error.
 */
#include "project-manager/system_resources.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "support/text.h"

namespace qor::pm {

namespace json = support::json;

namespace {

// The items a reading may contribute: a good status and a finite value that
// is not negative (negative zero taken as zero).
std::vector<CounterItem> usable_items(std::vector<CounterItem> items) {
  std::vector<CounterItem> kept;
  kept.reserve(items.size());
  for (auto& item : items) {
    // The finite test is needed beside the sign test, because NaN compares false with < 0 and
    // would otherwise pass.
    if (!item.valid || !std::isfinite(item.value) || item.value < 0) continue;
    if (item.value == 0) item.value = 0.0;
    kept.push_back(std::move(item));
  }
  return kept;
}

// A byte count from a counter value: the fraction dropped, values past the
// 64-bit range held at its maximum.
std::uint64_t to_bytes(double value) {
  constexpr double limit = 18446744073709551616.0;  // 2^64
  // The 64-bit maximum is no exact double, so the bound is 2^64 itself; casting a value at or past
  // it would be undefined. The cast also relies on usable_items having removed negatives and NaN.
  if (value >= limit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// Takes one leading plus sign, which from_chars refuses by itself. "+7" passes; "1x" fails because
// parsing stops before the end, and 4294967296 fails as out of range.
bool parse_u32_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size();
}

using EngineLists = std::map<std::string, std::vector<std::pair<std::string, double>>>;
using MemoryValues = std::map<std::string, std::uint64_t>;

// Another node of the adapter `adapter_id` than `key` has counter data.
bool has_other_phys_node(const std::set<std::string>& keys, const std::string& adapter_id, const std::string& key) {
  // The prefix runs through "_phys_", so an adapter id that merely begins with this one does not
  // match.
  const std::string prefix = adapter_id + "_phys_";
  return std::ranges::any_of(keys, [&](const std::string& k) { return k != key && k.starts_with(prefix); });
}

// Joins one node key to its adapter; none when no listed adapter has the id in front of "_phys_".
// The ids are compared byte for byte, so an adapter source has to give them in the lower case that
// the parser gives the keys.
std::optional<GpuSample> build_gpu_sample(const std::string& key, const std::vector<GpuAdapter>& adapters,
                                          const EngineLists& engines, const MemoryValues& memory,
                                          const std::set<std::string>& keys) {
  const auto cut = key.find("_phys_");
  if (cut == std::string::npos) return std::nullopt;
  const std::string_view adapter_id = std::string_view(key).substr(0, cut);
  auto adapter = std::ranges::find_if(adapters, [&](const GpuAdapter& a) { return a.id == adapter_id; });
  if (adapter == adapters.end()) return std::nullopt;

  GpuSample sample;
  sample.id = key;
  sample.name = adapter->name;
  sample.kind = adapter->kind;
  if (auto e = engines.find(key); e != engines.end()) sample.usage_percent = engine_usage_percent(e->second);
  if (auto m = memory.find(key); m != memory.end() && adapter->kind == "discrete") sample.dedicated_used_bytes = m->second;
  // The total belongs to the adapter as a whole, so with nodes 0 and 1 both present neither entry
  // carries it; otherwise adding up the entries would count it twice.
  if (!has_other_phys_node(keys, adapter->id, key)) sample.dedicated_total_bytes = adapter->dedicated_total;
  return sample;
}

// Tests for presence, not for the value: a reading of 0 stays 0 and only a missing one becomes
// null.
json::Value optional_number(const std::optional<double>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
json::Value optional_number(const std::optional<std::uint64_t>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

}  // namespace

std::string gpu_adapter_id(std::uint32_t high, std::uint32_t low) {
  return fmt::format("luid_0x{:08x}_0x{:08x}", high, low);
}

std::optional<GpuInstance> parse_gpu_instance_name(std::string_view name) {
  const auto start = name.find("luid_");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view text = name.substr(start);
  // The cut comes first, so a "#1" suffix cannot spoil the node number. An engine part behind the
  // "#" is lost with it.
  if (const auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);

  GpuInstance instance;
  // The engine part is taken off before the node check, which wants the number to run to the end
  // of the text: "luid_a_phys_0_eng_3_engtype_Copy" gives engine "3" and leaves "luid_a_phys_0".
  if (const auto eng = text.find("_eng_"); eng != std::string_view::npos) {
    std::string_view id = text.substr(eng + 5);
    if (const auto end = id.find('_'); end != std::string_view::npos) id = id.substr(0, end);
    instance.engine = std::string(id);
    text = text.substr(0, eng);
  }
  const auto phys = text.find("_phys_");
  if (phys == std::string_view::npos || !parse_u32_decimal(text.substr(phys + 6))) return std::nullopt;
  instance.key = support::to_lowercase(text);
  return instance;
}

std::optional<double> engine_usage_percent(const std::vector<std::pair<std::string, double>>& engine_values) {
  if (engine_values.empty()) return std::nullopt;
  std::map<std::string, double> sums;
  // Items of one engine add up across processes, while different engines compete: 30 and 25 on
  // engine "0" against 40 on engine "1" give 55, not 95.
  for (const auto& [engine, value] : engine_values) sums[engine] += value;
  double largest = -std::numeric_limits<double>::infinity();
  for (const auto& [engine, sum] : sums) largest = std::max(largest, sum);
  return std::clamp(largest, 0.0, 100.0);
}

SystemResourceQuery open_system_resources_query(ResourceSources& sources) {
  SystemResourceQuery query;
  query.sources = &sources;
  query.counters = sources.open_counter_query();
  query.adapters = sources.enumerate_gpu_adapters();
  return query;
}

SystemResourceSample sample_system_resources(SystemResourceQuery& query) {
  query.sample_count += 1;  // unsigned: wraps at 2^32
  // Counting comes before this test, so the first refresh falls on sample 15, and a query reopened
  // here is read in the same call.
  if (query.sample_count % REFRESH_EVERY_SAMPLES == 0) {
    query.adapters = query.sources->enumerate_gpu_adapters();
    if (!query.counters) query.counters = query.sources->open_counter_query();
  }
  if (!query.counters) return {};
  if (!query.counters->collect()) {
    // Closed until the next refresh sample tries again.
    query.counters.reset();
    return {};
  }

  EngineLists engines;
  for (auto& item : usable_items(query.counters->engine_items())) {
    auto instance = parse_gpu_instance_name(item.instance_name);
    if (!instance || !instance->engine) continue;
    engines[instance->key].emplace_back(std::move(*instance->engine), item.value);
  }
  MemoryValues memory;
  for (auto& item : usable_items(query.counters->memory_items())) {
    auto instance = parse_gpu_instance_name(item.instance_name);
    if (!instance || instance->engine) continue;
    // A repeated key overwrites the earlier value, unlike engine values, which are collected and
    // summed.
    memory[instance->key] = to_bytes(item.value);
  }

  // The union of both maps: a node with only memory or only engine data is still listed. The set's
  // order gives the samples their ascending ids.
  std::set<std::string> keys;
  for (const auto& [key, list] : engines) keys.insert(key);
  for (const auto& [key, value] : memory) keys.insert(key);

  SystemResourceSample sample;
  for (const auto& key : keys) {
    if (auto gpu = build_gpu_sample(key, query.adapters, engines, memory, keys)) sample.gpus.push_back(std::move(*gpu));
  }
  const CounterValue cpu = query.counters->processor();
  if (cpu.read && cpu.valid && std::isfinite(cpu.value) && cpu.value >= 0) {
    // Negative zero passes the >= 0 test, so it is replaced here; a load of 100.4 is cut to 100.
    sample.cpu_usage_percent = cpu.value == 0 ? 0.0 : std::min(cpu.value, 100.0);
  }
  return sample;
}

json::Value system_resources_sample_value(const SystemResourceSample& sample) {
  json::Value gpus = json::Value::array();
  for (const auto& g : sample.gpus) {
    json::Value v = json::Value::object();
    v["id"] = g.id;
    v["name"] = g.name;
    v["kind"] = g.kind;
    v["usagePercent"] = optional_number(g.usage_percent);
    v["dedicatedUsedBytes"] = optional_number(g.dedicated_used_bytes);
    v["dedicatedTotalBytes"] = optional_number(g.dedicated_total_bytes);
    gpus.push_back(std::move(v));
  }
  json::Value v = json::Value::object();
  v["cpuUsagePercent"] = optional_number(sample.cpu_usage_percent);
  v["gpus"] = std::move(gpus);
  return v;
}

}  // namespace qor::pm
