#include "orchestrator/recovery_copies.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>
#include <tuple>

namespace qor::orchestrator {

namespace fs = std::filesystem;

std::vector<std::string> prune_recovery_copies(const fs::path& project_root, std::size_t keep,
                                               const RecursiveRemoval& remove) {
  const fs::path folder = project_root / ".qor" / "recovery";
  auto entries = list_folder_entries(folder);
  if (!entries) return {};
  struct Copy {
    std::int64_t secs;
    std::int64_t nanos;
    std::string name;
  };
  std::vector<Copy> copies;
  for (const TreeEntry& entry : *entries) {
    struct stat st {};
    if (::lstat((folder / entry.name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    copies.push_back(Copy{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, entry.name});
  }
  if (copies.size() <= keep) return {};
  std::ranges::sort(copies, [](const Copy& a, const Copy& b) {
    return std::tie(a.secs, a.nanos, a.name) < std::tie(b.secs, b.nanos, b.name);
  });
  std::vector<std::string> lines;
  for (std::size_t i = 0; i + keep < copies.size(); ++i) {
    const std::string& name = copies[i].name;
    if (auto removed = remove_directory_tree(folder / name, remove); !removed) {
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
