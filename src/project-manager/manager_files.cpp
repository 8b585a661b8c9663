#include "project-manager/manager_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "orchestrator/environment/editor_targets.h"
#include "support/utf8.h"

namespace qor::pm {

support::json::Value manager_report_head(std::string_view schema, const std::string& captured_at) {
  auto head = support::json::Value::object();
  head["schemaVersion"] = schema;
  head["capturedAt"] = captured_at;
  head["productionTarget"] = orchestrator::PRODUCTION_EDITOR_VERSION;
  head["migrationSources"] = support::json::Value::array({"2019.4.31f1", "2022.3.6f1"});
  return head;
}

std::string display_path(const std::filesystem::path& path) { return support::to_utf8_lossy(path.string()); }

bool is_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_not_found_error(int error) { return error == ENOENT || error == ENOTDIR; }

std::expected<std::vector<std::string>, int> list_folder_names(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::unexpected(errno);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qor::pm
