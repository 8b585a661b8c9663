#include "project-manager/work_project.h"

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

std::expected<void, SystemError> ensure_project_workspace(const WorkProjectMarker& marker) {
  std::error_code ec;
  if (!fs::is_regular_file(marker.root / "ProjectSettings" / "ProjectVersion.txt", ec)) {
    return std::unexpected(SystemError{EINVAL, std::string(NOT_A_UNITY_PROJECT)});
  }
  // Below the project every name is resolved without following links: a
  // link at ".qor" or at one of its folders is refused, never followed.
  auto root = support::BeneathDir::open_root(marker.root);
  if (!root) return std::unexpected(system_error(root.error().error_number));
  for (const char* folder : {".qor/bridge", ".qor/snapshots"}) {
    if (auto made = root->make_folders(folder); !made) return std::unexpected(system_error(made.error().error_number));
  }
  auto text = serialize_work_project_marker(marker);
  if (!text) return std::unexpected(SystemError{0, text.error()});
  // A link another program left at the name is replaced, never written through.
  return write_state_file(marker.root, project_identity_path(marker.root).filename().string(), *text);
}

}  // namespace qor::pm
