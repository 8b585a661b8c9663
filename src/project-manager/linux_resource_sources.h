#pragma once
// The resource sources of this host: processor time from /proc/stat and
// graphics devices from /sys/class/drm, written as the counter instances and
// adapters the sampler aggregates (system_resources.h).
//
// Each DRM card with a PCI address is one adapter whose identity is built
// from that address (high half: the PCI domain; low half: bus << 16 |
// device << 8 | function), so ids are stable for as long as the device sits
// in its slot. By driver:
//   amdgpu        discrete; load from gpu_busy_percent (as engine 0 of node
//                 0), memory from mem_info_vram_used / mem_info_vram_total
//   i915, xe      integrated; no load or memory counters
//   anything else unknown; no counters
// Names come from the PCI id database when one is installed, else the ids
// ("1002:73bf").

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project-manager/system_resources.h"

namespace qor::pm {

// The files the sources read; tests point them at fixture trees.
struct LinuxResourcePaths {
  std::filesystem::path proc_stat = "/proc/stat";
  std::filesystem::path drm = "/sys/class/drm";
  // Tried in order; the first that opens is used.
  std::vector<std::filesystem::path> pci_ids = {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"};
};

// The same files below `root` (root/proc/stat, root/sys/class/drm,
// root/usr/share/misc/pci.ids).
LinuxResourcePaths linux_resource_paths_under(const std::filesystem::path& root);

// Processor time of the "cpu" line, in ticks.
struct CpuTimes {
  std::uint64_t total = 0;  // user through steal (guest time is inside user and nice)
  std::uint64_t idle = 0;   // idle + iowait
};

// The "cpu" line of a /proc/stat text; none when it is missing or has fewer
// than four numbers.
std::optional<CpuTimes> parse_proc_stat_cpu(std::string_view text);

// Busy share between two readings in percent; none when no tick passed.
std::optional<double> cpu_busy_percent(const CpuTimes& before, const CpuTimes& after);

// One DRM card as read now.
struct DrmCard {
  GpuAdapter adapter;
  std::optional<double> busy_percent;       // amdgpu only
  std::optional<std::uint64_t> vram_used;   // amdgpu only
};

// The cards under paths.drm ("card<N>" entries, connectors left out), in
// ascending card number, one per adapter id; cards without a PCI address
// are left out. An unreadable folder gives an empty list.
std::vector<DrmCard> read_drm_cards(const LinuxResourcePaths& paths);

// The device name for vendor:device in a pci.ids text; none when absent.
std::optional<std::string> pci_device_name(std::string_view pci_ids, std::uint16_t vendor, std::uint16_t device);

class LinuxResourceSources final : public ResourceSources {
 public:
  explicit LinuxResourceSources(LinuxResourcePaths paths = {}) : paths_(std::move(paths)) {}
  // Null when /proc/stat cannot be read.
  std::unique_ptr<CounterQuery> open_counter_query() override;
  std::vector<GpuAdapter> enumerate_gpu_adapters() override;

 private:
  LinuxResourcePaths paths_;
};

}  // namespace qor::pm
