#include "orchestrator/wyk_production/snapshot_pruning.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "support/json/json.h"
#include "support/untrusted_file.h"

namespace qor::orchestrator {

namespace {

// The log never holds more than 50 short entries; anything larger is damage.
constexpr std::size_t MAX_PRUNE_LOG_BYTES = 4u << 20;

std::vector<PruneLogEntry> read_prune_log(const std::filesystem::path& path) {
  auto bytes = support::read_untrusted_file(path, MAX_PRUNE_LOG_BYTES);
  if (!bytes) return {};
  auto entries = codec::decode_text<std::vector<PruneLogEntry>>(*bytes);
  if (!entries) return {};
  return std::move(*entries);
}

// Writes the log through `snapshot-prune.pending`, links refused; a failure
// is dropped, and the pending file with it.
void write_prune_log(const std::filesystem::path& path, const std::vector<PruneLogEntry>& entries) {
  std::filesystem::path pending = path;
  pending.replace_extension("pending");
  const std::string text = support::json::write_pretty(codec::encode(entries));
  std::FILE* file = nullptr;
  {
    const int fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    file = ::fdopen(fd, "wb");
    if (!file) {
      ::close(fd);
      return;
    }
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const bool closed = std::fclose(file) == 0;
  std::error_code ec;
  if (!written || !closed) {
    std::filesystem::remove(pending, ec);
    return;
  }
  std::filesystem::rename(pending, path, ec);
  if (ec) std::filesystem::remove(pending, ec);
}

}  // namespace

void prune_line_snapshots(WykProductionService& service, const ProductionRun& line) {
  if (!line.snapshot_id) return;
  const std::vector<std::string> diagnostics = service.port().delete_snapshot(line, *line.snapshot_id);
  if (diagnostics.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(service.data_folder(), ec);
  const std::filesystem::path path = service.data_folder() / "snapshot-prune.json";
  std::vector<PruneLogEntry> entries = read_prune_log(path);
  for (const auto& diagnostic : diagnostics) {
    entries.push_back({service.now_text_millis(), line.run_id, diagnostic});
  }
  if (entries.size() > MAX_PRUNE_LOG_ENTRIES) {
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(MAX_PRUNE_LOG_ENTRIES));
  }
  write_prune_log(path, entries);
}

}  // namespace qor::orchestrator
