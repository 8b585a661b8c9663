#include "orchestrator/recovery_copies.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <tuple>

namespace qor::orchestrator {

namespace fs = std::filesystem;

std::expected<void, support::BeneathError> remove_recovery_copy(const support::BeneathDir& recovery,
                                                                std::string_view name) {
  return recovery.remove_tree(name);
}

std::vector<std::string> prune_recovery_copies(const support::BeneathDir& project, std::size_t keep,
                                               const RecoveryCopyRemoval& remove) {
  auto folder = project.open_folder(".qor/recovery");
  if (!folder) return {};
  auto entries = folder->list();
  if (!entries) return {};
  struct Copy {
    std::int64_t secs;
    std::int64_t nanos;
    std::string name;
    bool failed;  // left by a restore that could not put it back
  };
  std::vector<Copy> copies;
  for (const support::BeneathEntry& entry : *entries) {
    auto st = folder->status(entry.name);
    if (!st || !*st || !S_ISDIR((*st)->st_mode)) continue;
    auto marker = folder->status(entry.name + "/" + std::string(RECOVERY_FAILED_MARKER));
    const bool failed = marker && *marker && S_ISREG((*marker)->st_mode);
    copies.push_back(Copy{(*st)->st_mtim.tv_sec, (*st)->st_mtim.tv_nsec, entry.name, failed});
  }
  if (copies.size() <= keep) return {};
  std::ranges::sort(copies, [](const Copy& a, const Copy& b) {
    return std::tie(a.secs, a.nanos, a.name) < std::tie(b.secs, b.nanos, b.name);
  });
  const auto newest_failed = std::ranges::find_if(copies.rbegin(), copies.rend(), &Copy::failed);
  const std::string* kept_failed = newest_failed == copies.rend() ? nullptr : &newest_failed->name;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i + keep < copies.size(); ++i) {
    const std::string& name = copies[i].name;
    if (&name == kept_failed) continue;
    if (auto removed = remove(*folder, name); !removed) {
      lines.push_back("recovery copy " + name + " could not be removed: " + removed.error().message);
    } else {
      lines.push_back("recovery copy " + name + " removed");
    }
  }
  return lines;
}

namespace {

// The report of a prune that ended in an exception; nothing when even the
// report finds no memory.
std::vector<std::string> prune_failure(const fs::path& project_root, const char* what) noexcept {
  try {
    std::string line = std::string("recovery copies could not be pruned: ") + what;
    std::fprintf(stderr, "QOR provider: %s (%s)\n", line.c_str(), project_root.c_str());
    return {std::move(line)};
  } catch (...) {
    return {};
  }
}

}  // namespace

std::vector<std::string> run_recovery_copies_prune(const support::BeneathDir& project,
                                                   const RecoveryCopiesPrune& prune) noexcept {
  try {
    return prune(project);
  } catch (const std::exception& e) {
    return prune_failure(project.path(), e.what());
  } catch (...) {
    return prune_failure(project.path(), "an unknown exception");
  }
}

void start_recovery_copies_prune(const support::BeneathDir& project) {
  // The thread holds a descriptor of its own for the project it was handed.
  auto own = project.reopen();
  if (!own) return;  // no descriptor now: the copies stay until the next successful restore
  try {
    std::thread([project = std::move(*own)] {
      (void)run_recovery_copies_prune(project,
                                      [](const support::BeneathDir& root) { return prune_recovery_copies(root); });
    }).detach();
  } catch (const std::exception&) {
    // No thread now: the copies stay until the next successful restore.
  }
}

}  // namespace qor::orchestrator
