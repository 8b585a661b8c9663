#include "orchestrator/wyk_production/snapshot_pruning.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "orchestrator/directory_tree.h"
#include "orchestrator/identifier.h"
#include "orchestrator/wyk_production/line_store.h"
#include "support/fs/beneath_root.h"
#include "support/json/json.h"
#include "support/fs/untrusted_file.h"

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

// Removes `.qor/snapshots/<id>` of the project, answering the line a prune
// would give for it ("" when there is nothing to remove).
std::string remove_one_snapshot(const std::filesystem::path& project_root, const std::string& id) {
  if (!validate_identifier(id)) return "snapshot id " + id + " is invalid; nothing pruned";
  auto project = support::BeneathDir::open_root(project_root);
  auto folder = project ? project->open_folder(".qor/snapshots")
                        : std::expected<support::BeneathDir, support::BeneathError>(std::unexpected(project.error()));
  if (!folder) {
    if (folder.error().error_number == ENOENT) return "";
    return "snapshot directory unreadable: " + folder.error().message;
  }
  auto there = folder->status(id);
  if (!there) return "snapshot entry " + id + " could not be inspected; left in place";
  if (!there->has_value()) return "";
  if (!S_ISDIR((*there)->st_mode)) return "snapshot entry " + id + " is not a plain directory; left in place";
  if (auto removed = remove_directory_tree(*folder, id); !removed) {
    return "snapshot " + id + " could not be pruned: " + removed.error().message;
  }
  return "snapshot " + id + " pruned";
}

void log_diagnostics(WykProductionService& service, const ProductionRun& line,
                     const std::vector<std::string>& diagnostics) {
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

}  // namespace

void prune_line_snapshots(WykProductionService& service, const ProductionRun& line) {
  if (!line.snapshot_id) return;
  log_diagnostics(service, line, service.port().delete_snapshot(line, *line.snapshot_id));
}

void prune_after_operation(WykProductionService& service, const ProductionRun& line, bool succeeded,
                           const std::optional<std::string>& taken) {
  if (succeeded) {
    prune_line_snapshots(service, line);
    return;
  }
  if (!taken || line.snapshot_id == taken) return;
  // The saved document decides: a line whose save failed may still name
  // `taken` on disk, and then it is the only way back.
  auto saved = load_line(service, line.run_id);
  if (!saved || saved->snapshot_id == taken) return;
  const std::string diagnostic = remove_one_snapshot(line.project_root, *taken);
  if (!diagnostic.empty()) log_diagnostics(service, line, {diagnostic});
}

}  // namespace qor::orchestrator
