#include "project-manager/work_project.h"

#include <cerrno>

#include "support/atomic_file.h"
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
  for (const char* folder : {"bridge", "snapshots"}) {
    fs::create_directories(qor_folder(marker.root) / folder, ec);
    if (ec) return std::unexpected(system_error(ec.value()));
  }
  auto text = serialize_work_project_marker(marker);
  if (!text) return std::unexpected(SystemError{0, text.error()});
  // A link another program left at the name is replaced, never written through.
  auto written = support::write_file_atomic(project_identity_path(marker.root), *text);
  if (!written) return std::unexpected(system_error(written.error().error_number));
  return {};
}

}  // namespace qor::pm
