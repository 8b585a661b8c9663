#include "project-manager/work_project.h"

#include <sys/stat.h>

#include <cerrno>

#include "project-manager/project_state_files.h"
#include "support/fs/beneath_root.h"
#include "support/json/json.h"
#include "support/utf8.h"

namespace qor::pm {

namespace fs = std::filesystem;

std::expected<std::string, std::string> serialize_work_project_marker(const WorkProjectMarker& marker) {
  const std::string root = marker.root.string();
  if (!support::is_valid_utf8(root) || !support::is_valid_utf8(marker.id)) {
    return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  }
  support::json::Value v = support::json::Value::object();
  v["id"] = marker.id;
  v["root"] = root;
  return support::json::write_pretty(v);
}

std::expected<void, SystemError> ensure_project_workspace(const support::RootName& project,
                                                          const WorkProjectMarker& marker) {
  auto root = support::BeneathDir::open_root(project);
  if (!root) {
    // A missing folder is no Unity project, as before it was opened.
    if (root.error().error_number == ENOENT || root.error().error_number == ENOTDIR) {
      return std::unexpected(SystemError{EINVAL, std::string(NOT_A_UNITY_PROJECT)});
    }
    return std::unexpected(system_error(root.error().error_number));
  }
  return ensure_project_workspace(*root, marker);
}

std::expected<void, SystemError> ensure_project_workspace(const support::BeneathDir& project,
                                                          const WorkProjectMarker& marker) {
  // Below the project every name is resolved without following links: a
  // link at ".qor" or at one of its folders is refused, never followed, and
  // a link at ProjectVersion.txt makes no Unity project.
  const auto version = project.status("ProjectSettings/ProjectVersion.txt");
  if (!version || !*version || !S_ISREG((*version)->st_mode)) {
    return std::unexpected(SystemError{EINVAL, std::string(NOT_A_UNITY_PROJECT)});
  }
  for (const char* folder : {".qor/bridge", ".qor/snapshots"}) {
    if (auto made = project.make_folders(folder); !made) return std::unexpected(system_error(made.error().error_number));
  }
  auto text = serialize_work_project_marker(marker);
  if (!text) return std::unexpected(SystemError{0, text.error()});
  // A link another program left at the name is replaced, never written through.
  return write_state_file(project, "project.json", *text);
}

}  // namespace qor::pm
