/*
 * Turns the kernel's text files into processor load and a list of graphics adapters. Opening a
 * counter query takes a first /proc/stat reading; each collect() measures a new reading against
 * the one before and rereads the cards. The item and processor methods do no reading of their own
 * and report what the latest successful collect() stored, so collect() has to come first. One DRM
 * scan serves both the query and the adapter listing, which is why their ids agree. A value that
 * cannot be read or parsed becomes an empty optional, while a missing cpu line fails the whole
 * reading.
 */
#include "project-manager/linux_resource_sources.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <sstream>
#include <type_traits>

#include <fmt/format.h>

#include "support/text.h"
#include "support/fs/foreign_files.h"

namespace qor::pm {

namespace fs = std::filesystem;

namespace {

// /proc and /sys files: the kernel's, read as they stand, never blocking and
// far below this limit.
std::optional<std::string> read_text(const fs::path& path) {
  constexpr std::size_t kLimit = std::size_t{1} << 20;
  auto text = support::read_foreign_file(path, kLimit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The whole trimmed text has to be the number: "37\n" gives 37, but "0-DP-1" gives none because
// parsing stops at the dash. Numbers too large for T give none as well.
template <typename T>
std::optional<T> parse_number(std::string_view text, int base = 10) {
  text = support::trim_white_space(text);
  T value{};
  std::from_chars_result r;
  // The floating-point from_chars takes no base, so `base` counts for integers only.
  if constexpr (std::is_floating_point_v<T>) {
    r = std::from_chars(text.data(), text.data() + text.size(), value);
  } else {
    r = std::from_chars(text.data(), text.data() + text.size(), value, base);
  }
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

template <typename T>
std::optional<T> read_number(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  return parse_number<T>(*text);
}

// KEY=VALUE lines of a uevent file.
std::map<std::string, std::string, std::less<>> read_uevent(const fs::path& path) {
  std::map<std::string, std::string, std::less<>> keys;
  auto text = read_text(path);
  if (!text) return keys;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first '=', so a value may itself contain one. Lines without '=' are skipped,
    // and a repeated key keeps its last value.
    if (const auto eq = line.find('='); eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

// "DDDD:BB:dd.f" as the two halves of an adapter identity.
std::optional<std::pair<std::uint32_t, std::uint32_t>> pci_identity(std::string_view slot) {
  // The fixed positions below rely on this exact shape. "0001:0a:1f.7" becomes {1, 0x000a1f07}:
  // bus 0x0a shifted by 16, device 0x1f by 8, function 7.
  if (slot.size() != 12 || slot[4] != ':' || slot[7] != ':' || slot[10] != '.') return std::nullopt;
  auto domain = parse_number<std::uint32_t>(slot.substr(0, 4), 16);
  auto bus = parse_number<std::uint32_t>(slot.substr(5, 2), 16);
  auto dev = parse_number<std::uint32_t>(slot.substr(8, 2), 16);
  auto fn = parse_number<std::uint32_t>(slot.substr(11, 1), 16);
  if (!domain || !bus || !dev || !fn) return std::nullopt;
  return std::pair{*domain, (*bus << 16) | (*dev << 8) | *fn};
}

// The number N of a "cardN" entry; none for connectors ("card0-DP-1") and
// everything else.
std::optional<unsigned> card_number(const std::string& name) {
  if (!name.starts_with("card")) return std::nullopt;
  return parse_number<unsigned>(std::string_view(name).substr(4));
}

std::string device_name(const LinuxResourcePaths& paths, std::string_view pci_id) {
  std::string ids = support::to_ascii_lowercase(pci_id);
  // Anything not shaped like "1002:73bf" is returned as it is, in lower case, and no database is
  // opened.
  if (ids.size() != 9 || ids[4] != ':') return ids;
  auto vendor = parse_number<std::uint16_t>(std::string_view(ids).substr(0, 4), 16);
  auto device = parse_number<std::uint16_t>(std::string_view(ids).substr(5, 4), 16);
  if (!vendor || !device) return ids;
  for (const auto& file : paths.pci_ids) {
    auto text = read_text(file);
    if (!text) continue;
    // The first readable database decides: when it lacks the device, the ids are returned and
    // later files are not tried.
    return pci_device_name(*text, *vendor, *device).value_or(ids);
  }
  return ids;
}

class LinuxCounterQuery final : public CounterQuery {
 public:
  // `first` gives the first collect() something to measure against, so a load can be known from
  // the first sample on.
  LinuxCounterQuery(const LinuxResourcePaths& paths, CpuTimes first) : paths_(paths), previous_(first) {}

  bool collect() override {
    auto text = read_text(paths_.proc_stat);
    auto now = text ? parse_proc_stat_cpu(*text) : std::nullopt;
    // Leaves before any member changes, so a failed reading keeps the previous state whole.
    if (!now) return false;
    cpu_ = cpu_busy_percent(previous_, *now);
    // Moves on even when cpu_ came out empty, so after counters that went backwards the next delta
    // starts from the new values.
    previous_ = *now;
    cards_ = read_drm_cards(paths_);
    return true;
  }

  std::vector<CounterItem> engine_items() override {
    std::vector<CounterItem> items;
    for (const auto& card : cards_) {
      // A card without a load reading gets no item at all, which keeps "unknown" apart from 0
      // percent.
      if (card.busy_percent) items.push_back({card.adapter.id + "_phys_0_eng_0", *card.busy_percent, true});
    }
    return items;
  }

  std::vector<CounterItem> memory_items() override {
    std::vector<CounterItem> items;
    for (const auto& card : cards_) {
      if (card.vram_used) items.push_back({card.adapter.id + "_phys_0", static_cast<double>(*card.vram_used), true});
    }
    return items;
  }

  // With no load known the second field is false and the 0 beside it is only a filler.
  CounterValue processor() override { return {true, cpu_.has_value(), cpu_.value_or(0)}; }

 private:
  // A copy, so the query does not depend on the LinuxResourceSources that opened it.
  LinuxResourcePaths paths_;
  CpuTimes previous_;                // the reading the next delta starts from
  std::optional<double> cpu_;        // of the latest reading; none when no tick passed
  std::vector<DrmCard> cards_;       // of the latest reading
};

}  // namespace

LinuxResourcePaths linux_resource_paths_under(const fs::path& root) {
  LinuxResourcePaths paths;
  // The parts carry no leading slash: joining an absolute path would drop `root` and reach the
  // real system files.
  paths.proc_stat = root / "proc/stat";
  paths.drm = root / "sys/class/drm";
  paths.pci_ids = {root / "usr/share/misc/pci.ids"};
  return paths;
}

std::optional<CpuTimes> parse_proc_stat_cpu(std::string_view text) {
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string label;
    words >> label;
    // The label has to match exactly, which passes over the per-processor lines such as "cpu0".
    if (label != "cpu") continue;
    std::vector<std::uint64_t> fields;
    // Stops after eight numbers because the guest columns that follow are already counted in user
    // and nice. A word that is no number ends the list early.
    for (std::string word; words >> word && fields.size() < 8;) {
      auto n = parse_number<std::uint64_t>(word);
      if (!n) break;
      fields.push_back(*n);
    }
    if (fields.size() < 4) return std::nullopt;
    CpuTimes times;
    for (auto f : fields) times.total += f;
    // The fifth column, iowait, is added only when the line has it.
    times.idle = fields[3] + (fields.size() > 4 ? fields[4] : 0);
    return times;
  }
  return std::nullopt;
}

std::optional<double> cpu_busy_percent(const CpuTimes& before, const CpuTimes& after) {
  // Also covers a total that went down, where the unsigned subtraction would wrap, and keeps the
  // divisor above zero.
  if (after.total <= before.total) return std::nullopt;
  const double total = static_cast<double>(after.total - before.total);
  // Idle time that went down counts as none passed, again to avoid wrapping.
  const double idle = after.idle >= before.idle ? static_cast<double>(after.idle - before.idle) : 0.0;
  return std::clamp(100.0 * (total - idle) / total, 0.0, 100.0);
}

std::optional<std::string> pci_device_name(std::string_view pci_ids, std::uint16_t vendor, std::uint16_t device) {
  // Both prefixes end in the two spaces before the name. The device prefix has one tab, so
  // subsystem lines, which start with two, never match it.
  const std::string vendor_prefix = fmt::format("{:04x}  ", vendor);
  const std::string device_prefix = fmt::format("\t{:04x}  ", device);
  bool in_vendor = false;
  std::size_t start = 0;
  while (start < pci_ids.size()) {
    auto end = pci_ids.find('\n', start);
    if (end == std::string_view::npos) end = pci_ids.size();
    std::string_view line = pci_ids.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() != '\t') {
      // Devices stand directly below their vendor, so the next unindented line ends the search.
      if (in_vendor) return std::nullopt;  // the vendor's devices are over
      in_vendor = support::to_ascii_lowercase(line.substr(0, std::min<std::size_t>(6, line.size()))) == vendor_prefix;
      continue;
    }
    if (in_vendor && line.size() > device_prefix.size() &&
        support::to_ascii_lowercase(line.substr(0, device_prefix.size())) == device_prefix) {
      // Cut from the original line, not the lowered copy, so the name keeps its capitals.
      return std::string(line.substr(device_prefix.size()));
    }
  }
  return std::nullopt;
}

std::vector<DrmCard> read_drm_cards(const LinuxResourcePaths& paths) {
  std::vector<std::pair<unsigned, fs::path>> entries;
  constexpr std::size_t kMaxEntries = 4096;
  if (auto listed = support::list_foreign_folder(paths.drm, kMaxEntries)) {
    for (const auto& entry : *listed) {
      if (auto n = card_number(entry.name)) entries.emplace_back(*n, paths.drm / entry.name);
    }
  }
  // Pairs sort by number first, which puts card2 before card10, unlike an order by name.
  std::ranges::sort(entries);

  std::vector<DrmCard> cards;
  for (const auto& [number, card_path] : entries) {
    const fs::path device = card_path / "device";
    const auto uevent = read_uevent(device / "uevent");
    auto slot = uevent.find("PCI_SLOT_NAME");
    auto identity = slot == uevent.end() ? std::nullopt : pci_identity(slot->second);
    if (!identity) continue;
    DrmCard card;
    card.adapter.id = gpu_adapter_id(identity->first, identity->second);
    // Of several entries for one PCI address the lowest card number stays, thanks to the sort
    // above.
    if (std::ranges::any_of(cards, [&](const DrmCard& c) { return c.adapter.id == card.adapter.id; })) continue;
    auto pci_id = uevent.find("PCI_ID");
    card.adapter.name = pci_id == uevent.end() ? std::string("unknown") : device_name(paths, pci_id->second);
    auto driver = uevent.find("DRIVER");
    // Views a string inside `uevent`, which lives until the end of this pass.
    const std::string_view driver_name = driver == uevent.end() ? std::string_view() : driver->second;
    if (driver_name == "amdgpu") {
      card.adapter.kind = "discrete";
      // A total of 0 is taken as unknown and leaves dedicated_total unset.
      if (auto total = read_number<std::uint64_t>(device / "mem_info_vram_total"); total && *total != 0) {
        card.adapter.dedicated_total = *total;
      }
      card.busy_percent = read_number<double>(device / "gpu_busy_percent");
      card.vram_used = read_number<std::uint64_t>(device / "mem_info_vram_used");
    } else if (driver_name == "i915" || driver_name == "xe") {
      card.adapter.kind = "integrated";
    } else {
      card.adapter.kind = "unknown";
    }
    cards.push_back(std::move(card));
  }
  return cards;
}

std::unique_ptr<CounterQuery> LinuxResourceSources::open_counter_query() {
  auto text = read_text(paths_.proc_stat);
  auto first = text ? parse_proc_stat_cpu(*text) : std::nullopt;
  // Null also when the file opens but holds no usable cpu line.
  if (!first) return nullptr;
  return std::make_unique<LinuxCounterQuery>(paths_, *first);
}

std::vector<GpuAdapter> LinuxResourceSources::enumerate_gpu_adapters() {
  std::vector<GpuAdapter> adapters;
  for (auto& card : read_drm_cards(paths_)) adapters.push_back(std::move(card.adapter));
  return adapters;
}

}  // namespace qor::pm
