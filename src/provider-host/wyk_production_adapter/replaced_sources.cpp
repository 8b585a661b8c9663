#include "provider-host/wyk_production_adapter/replaced_sources.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "provider-host/wyk_production_adapter/adapter_errors.h"
#include "provider-host/wyk_production_adapter/asset_paths.h"
#include "support/fs/beneath_root.h"

namespace qor::host {

namespace orch = orchestrator;
namespace fs = std::filesystem;

namespace {

// The folders strictly below Assets/ above `path` ("Assets/a/b/c" gives
// "Assets/a/b" and "Assets/a"), as their component counts and texts.
void add_asset_ancestors(std::string_view path, std::map<std::pair<std::size_t, std::string>, bool>& folders) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    parts.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 3 || parts[0] != "Assets") return;
  std::string folder = parts[0];
  for (std::size_t depth = 2; depth < parts.size(); ++depth) {
    folder += "/" + parts[depth - 1];
    // Deepest first: the key orders greater component counts earlier.
    folders.emplace(std::pair{static_cast<std::size_t>(-1) - depth, folder}, true);
  }
}

}  // namespace

namespace {

// Removes `relative` below the root when it is a regular file or, with
// `folder`, a real folder; a link on the way is the system's error.
std::expected<void, orch::IoError> remove_replaced_entry(const support::BeneathDir& root, const std::string& relative,
                                                  bool folder) {
  auto status = root.status(relative);
  if (!status) return std::unexpected(orch::io_error_from(status.error()));
  if (!status->has_value() || !(folder ? S_ISDIR((*status)->st_mode) : S_ISREG((*status)->st_mode))) return {};
  if (auto removed = root.remove_tree(relative); !removed) return std::unexpected(orch::io_error_from(removed.error()));
  return {};
}

// True when `relative` is a real folder below the root with nothing in it.
bool is_empty_replaced_folder(const support::BeneathDir& root, const std::string& relative) {
  auto folder = root.open_folder(relative);
  if (!folder) return false;
  auto entries = folder->list();
  return entries && entries->empty();
}

}  // namespace

std::expected<void, orch::IoError> remove_work_scene_folder(const support::BeneathDir& root) {
  if (auto removed = remove_replaced_entry(root, "Assets/QOR", true); !removed) return removed;
  return remove_replaced_entry(root, "Assets/QOR.meta", false);
}

std::expected<void, orch::AppErrorV1> remove_replaced_sources(const support::BeneathDir& project,
                                                              const std::vector<orch::PreparedSource>& replaced,
                                                              const std::set<std::string>& keep) {
  // Every name below the project is resolved without following links, so a
  // link planted on the way never carries a removal outside the project.
  std::map<std::pair<std::size_t, std::string>, bool> folders;
  for (const auto& source : replaced) {
    for (const auto& asset : source.asset_paths) {
      if (!is_safe_asset_path(asset)) continue;
      for (const std::string& path : {asset, asset + ".meta"}) {
        if (keep.contains(path)) continue;
        auto status = project.status(path);
        if (!status) return std::unexpected(production_error_from_io("import_failed", orch::io_error_from(status.error())));
        // A link in the asset's place goes as a name; nothing is followed.
        if (!status->has_value() || !(S_ISREG((*status)->st_mode) || S_ISLNK((*status)->st_mode))) continue;
        if (auto removed = project.remove_tree(path); !removed)
          return std::unexpected(production_error_from_io("import_failed", orch::io_error_from(removed.error())));
        add_asset_ancestors(path, folders);
      }
    }
  }
  for (const auto& [key, unused] : folders) {
    if (!is_empty_replaced_folder(project, key.second)) continue;
    if (!project.remove_tree(key.second)) continue;
    (void)remove_replaced_entry(project, key.second + ".meta", false);
  }
  if (auto removed = remove_work_scene_folder(project); !removed) {
    return std::unexpected(production_error_from_io("import_failed", std::move(removed.error())));
  }
  return {};
}

}  // namespace qor::host
