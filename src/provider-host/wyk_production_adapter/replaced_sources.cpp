#include "provider-host/wyk_production_adapter/replaced_sources.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "provider-host/wyk_production_adapter/adapter_errors.h"
#include "provider-host/wyk_production_adapter/asset_paths.h"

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

std::expected<void, orch::IoError> remove_work_scene_folder(const fs::path& project_root) {
  const fs::path folder = project_root / "Assets" / "QOR";
  std::error_code ec;
  if (fs::is_directory(folder, ec)) {
    fs::remove_all(folder, ec);
    if (ec) return std::unexpected(orch::io_error_from_errno("remove folder", folder, ec.value()));
  }
  ::unlink((project_root / "Assets" / "QOR.meta").c_str());
  return {};
}

std::expected<void, orch::AppErrorV1> remove_replaced_sources(const fs::path& project_root,
                                                              const std::vector<orch::PreparedSource>& replaced,
                                                              const std::set<std::string>& keep) {
  std::map<std::pair<std::size_t, std::string>, bool> folders;
  for (const auto& source : replaced) {
    for (const auto& asset : source.asset_paths) {
      if (!is_safe_asset_path(asset)) continue;
      for (const std::string& path : {asset, asset + ".meta"}) {
        if (keep.contains(path)) continue;
        const fs::path target = project_root / path;
        std::error_code ec;
        if (!fs::is_regular_file(target, ec)) continue;
        if (::unlink(target.c_str()) != 0) {
          return std::unexpected(production_error_from_io("import_failed",
                                                          orch::io_error_from_errno("remove", target, errno)));
        }
        add_asset_ancestors(path, folders);
      }
    }
  }
  for (const auto& [key, unused] : folders) {
    const fs::path folder = project_root / key.second;
    std::error_code ec;
    if (!fs::is_empty(folder, ec) || ec) continue;
    if (::rmdir(folder.c_str()) != 0) continue;
    ::unlink((project_root / (key.second + ".meta")).c_str());
  }
  if (auto removed = remove_work_scene_folder(project_root); !removed) {
    return std::unexpected(production_error_from_io("import_failed", std::move(removed.error())));
  }
  return {};
}

}  // namespace qor::host
