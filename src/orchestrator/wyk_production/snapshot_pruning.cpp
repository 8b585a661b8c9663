#include "orchestrator/wyk_production/snapshot_pruning.h"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/beneath_root.h"
#include "support/json/json.h"
#include "support/untrusted_file.h"

namespace qor::orchestrator {

namespace {

// The log never holds more than 50 short entries; anything larger is damage.
constexpr std::size_t MAX_PRUNE_LOG_BYTES = 4u << 20;
constexpr std::string_view kPruneLogName = "snapshot-prune.json";
constexpr std::string_view kPruneLogPendingName = "snapshot-prune.pending";

std::vector<PruneLogEntry> read_prune_log(const std::filesystem::path& path) {
  auto bytes = support::read_untrusted_file(path, MAX_PRUNE_LOG_BYTES);
  if (!bytes) return {};
  auto entries = codec::decode_text<std::vector<PruneLogEntry>>(*bytes);
  if (!entries) return {};
  return std::move(*entries);
}

// Writes the log through `snapshot-prune.pending` below the data folder. The
// pending name itself is replaced by a fresh file and a rename, so a link or
// a FIFO planted there is neither followed nor opened. A failure is dropped,
// and the pending file with it.
void write_prune_log(const support::BeneathDir& folder, const std::vector<PruneLogEntry>& entries) {
  const std::string text = support::json::write_pretty(codec::encode(entries));
  if (!folder.write_file(kPruneLogPendingName, text, 0644, /*sync=*/false) || !folder.rename(kPruneLogPendingName, kPruneLogName)) {
    (void)folder.remove_entry(kPruneLogPendingName);
  }
}

}  // namespace

void prune_line_snapshots(WykProductionService& service, const ProductionRun& line) {
  if (!line.snapshot_id) return;
  const std::vector<std::string> diagnostics = service.port().delete_snapshot(line, *line.snapshot_id);
  if (diagnostics.empty()) return;
  auto folder = support::open_or_make_root(service.data_folder());
  if (!folder) return;
  std::vector<PruneLogEntry> entries = read_prune_log(service.data_folder() / kPruneLogName);
  for (const auto& diagnostic : diagnostics) {
    entries.push_back({service.now_text_millis(), line.run_id, diagnostic});
  }
  if (entries.size() > MAX_PRUNE_LOG_ENTRIES) {
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(MAX_PRUNE_LOG_ENTRIES));
  }
  write_prune_log(*folder, entries);
}

}  // namespace qor::orchestrator
