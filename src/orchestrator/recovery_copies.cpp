#include "orchestrator/recovery_copies.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>
#include <tuple>

namespace qor::orchestrator {

namespace fs = std::filesystem;

std::expected<void, support::BeneathError> remove_recovery_copy(const support::BeneathDir& recovery,
                                                                std::string_view name) {
  return recovery.remove_tree(name);
}

std::vector<std::string> prune_recovery_copies(const fs::path& project_root, std::size_t keep,
                                               const RecoveryCopyRemoval& remove) {
  auto root = support::BeneathDir::open_root(project_root);
  if (!root) return {};
  auto folder = root->open_folder(".qor/recovery");
  if (!folder) return {};
  auto entries = folder->list();
  if (!entries) return {};
  struct Copy {
    std::int64_t secs;
    std::int64_t nanos;
    std::string name;
  };
  std::vector<Copy> copies;
  for (const support::BeneathEntry& entry : *entries) {
    auto st = folder->status(entry.name);
    if (!st || !*st || !S_ISDIR((*st)->st_mode)) continue;
    copies.push_back(Copy{(*st)->st_mtim.tv_sec, (*st)->st_mtim.tv_nsec, entry.name});
  }
  if (copies.size() <= keep) return {};
  std::ranges::sort(copies, [](const Copy& a, const Copy& b) {
    return std::tie(a.secs, a.nanos, a.name) < std::tie(b.secs, b.nanos, b.name);
  });
  std::vector<std::string> lines;
  for (std::size_t i = 0; i + keep < copies.size(); ++i) {
    const std::string& name = copies[i].name;
    if (auto removed = remove(*folder, name); !removed) {
      lines.push_back("recovery copy " + name + " could not be removed: " + removed.error().message);
    } else {
      lines.push_back("recovery copy " + name + " removed");
    }
  }
  return lines;
}

void start_recovery_copies_prune(const fs::path& project_root) {
  try {
    std::thread([project_root] { (void)prune_recovery_copies(project_root); }).detach();
  } catch (const std::system_error&) {
    // No thread now: the copies stay until the next successful restore.
  }
}

}  // namespace qor::orchestrator
