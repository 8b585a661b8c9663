/*
 * Gives the manager observations one shared way to read folders that other programs own and to
 * show their paths. The metadata tests reduce every failure to false, while the listing keeps the
 * errno so that a caller can tell absence from a real error with is_not_found_error.
 */
#include "project-manager/manager_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "orchestrator/environment/editor_targets.h"
#include "support/utf8.h"
#include "support/fs/foreign_files.h"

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

// The managers' files are another program's: links followed, as it follows them.
bool is_folder(const std::filesystem::path& path) {
  // Two things are checked before the mode is read: that the status call succeeded and that it
  // returned a status. Either one missing gives false.
  const auto st = support::foreign_status(path);
  return st && *st && S_ISDIR((*st)->st_mode);
}

bool is_regular(const std::filesystem::path& path) {
  const auto st = support::foreign_status(path);
  return st && *st && S_ISREG((*st)->st_mode);
}

bool is_not_found_error(int error) { return error == ENOENT || error == ENOTDIR; }

std::expected<std::vector<std::string>, int> list_folder_names(const std::string& folder) {
  // A manager's folder of projects holds far fewer entries than this.
  constexpr std::size_t kMaxEntries = 65536;
  auto entries = support::list_foreign_folder(folder, kMaxEntries);
  // An error without an errno becomes EIO, so callers that pass the number to strerror never
  // report success as the reason.
  if (!entries) return std::unexpected(entries.error().error_number != 0 ? entries.error().error_number : EIO);
  std::vector<std::string> names;
  for (auto& entry : *entries) names.push_back(std::move(entry.name));
  // std::string compares as unsigned bytes, so the order does not depend on the locale or on how
  // the disk returned the entries.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qor::pm
