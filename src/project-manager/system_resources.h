#pragma once
// The system-resource sampler behind the orchestrator program's resource
// view: the processor's total load and, per graphics adapter node, its load
// and dedicated video memory.
//
// The sampler is pure aggregation over two injectable sources: a counter
// query (processor, per-engine GPU load, per-node dedicated memory in use)
// and an adapter list (id, name, kind, dedicated total). Counter instances
// are named in the form "...luid_0x<hi>_0x<lo>_phys_<node>[_eng_<n>...]", so
// every source, whatever it reads, feeds the same aggregation. A failure of
// a source never fails a sample: the value it would have given is null, or
// the adapter is missing.
//
// Not thread-safe: a SystemResourceQuery belongs to the one thread that
// samples it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json/json.h"

namespace qor::pm {

// One graphics adapter as the adapter source reports it.
struct GpuAdapter {
  std::string id;    // "luid_0x%08x_0x%08x", lower-case hex of the adapter's 64-bit identity
  std::string name;  // readable description
  std::string kind;  // "discrete", "integrated" or "unknown"
  std::optional<std::uint64_t> dedicated_total;  // bytes; only for a discrete single-node adapter

  bool operator==(const GpuAdapter&) const = default;
};

// One item of a counter array, as read; `valid` is false when the counter
// reported a bad status for it.
struct CounterItem {
  std::string instance_name;
  double value = 0;
  bool valid = true;
};

// A single counter value; `read` is false when it could not be read at all.
struct CounterValue {
  bool read = false;
  bool valid = false;
  double value = 0;
};

// An open counter query. collect() takes a new reading; the three getters
// report the latest one.
class CounterQuery {
 public:
  virtual ~CounterQuery() = default;
  // False when the reading failed; the sampler then closes the query.
  virtual bool collect() = 0;
  // Per-engine GPU load in percent, one item per engine instance.
  virtual std::vector<CounterItem> engine_items() = 0;
  // Dedicated video memory in use in bytes, one item per adapter node.
  virtual std::vector<CounterItem> memory_items() = 0;
  // Total processor load in percent since the previous reading.
  virtual CounterValue processor() = 0;
};

// Where a query comes from.
class ResourceSources {
 public:
  virtual ~ResourceSources() = default;
  // A new query that has already taken its first reading, or null when it
  // cannot be opened.
  virtual std::unique_ptr<CounterQuery> open_counter_query() = 0;
  // The adapters present now; empty when none can be listed.
  virtual std::vector<GpuAdapter> enumerate_gpu_adapters() = 0;
};

struct GpuSample {
  std::string id;  // the instance key, e.g. luid_0x00000000_0x0001c4a2_phys_0
  std::string name;
  std::string kind;
  std::optional<double> usage_percent;
  std::optional<std::uint64_t> dedicated_used_bytes;
  std::optional<std::uint64_t> dedicated_total_bytes;

  bool operator==(const GpuSample&) const = default;
};

struct SystemResourceSample {
  std::optional<double> cpu_usage_percent;
  std::vector<GpuSample> gpus;  // ascending byte order of id

  bool operator==(const SystemResourceSample&) const = default;
};

// The sampler's state for one observation; the caller owns it from open to
// the end and keeps `sources` alive as long.
struct SystemResourceQuery {
  ResourceSources* sources = nullptr;
  std::unique_ptr<CounterQuery> counters;  // null while absent
  std::vector<GpuAdapter> adapters;
  std::uint32_t sample_count = 0;          // only paces the refreshes
};

// Interval, in samples, at which adapters are re-listed and an absent
// counter query is reopened.
inline constexpr std::uint32_t REFRESH_EVERY_SAMPLES = 15;

// Opens the counter query (absent when that fails) and lists the adapters.
// Never fails.
SystemResourceQuery open_system_resources_query(ResourceSources& sources);

// Takes one sample. Every 15th call re-lists the adapters and reopens an
// absent counter query; a failed reading closes the query and gives a
// sample with a null processor load and no GPUs. Never fails.
SystemResourceSample sample_system_resources(SystemResourceQuery& query);

// The JSON line of a sample: {"cpuUsagePercent":…,"gpus":[{"id","name",
// "kind","usagePercent","dedicatedUsedBytes","dedicatedTotalBytes"}…]},
// absent values as null.
support::json::Value system_resources_sample_value(const SystemResourceSample& sample);

// The parsed form of a counter instance name: the lower-cased key
// "luid_…_phys_<n>" and, for an engine instance, the engine id.
struct GpuInstance {
  std::string key;
  std::optional<std::string> engine;

  bool operator==(const GpuInstance&) const = default;
};

// Parses an instance name; none when it holds no "luid_" or no valid
// "_phys_<u32>" part.
std::optional<GpuInstance> parse_gpu_instance_name(std::string_view name);

// The load of one adapter node: per engine id the sum of its values, then
// the largest sum cut to [0, 100]; none without values.
std::optional<double> engine_usage_percent(const std::vector<std::pair<std::string, double>>& engine_values);

// "luid_0x%08x_0x%08x" of the two halves of a 64-bit adapter identity.
std::string gpu_adapter_id(std::uint32_t high, std::uint32_t low);

}  // namespace qor::pm
