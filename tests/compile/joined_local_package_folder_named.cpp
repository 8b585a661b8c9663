// Names a local package folder from a path the code joined onto an entry of
// the VPM settings' package folders: must not compile.
#include <filesystem>

#include "project-manager/roots.h"

qor::support::RootName named(const qor::support::SettingsText& entry) {
  const std::filesystem::path inside = std::filesystem::path(entry.text()) / "Runtime";
  return qor::pm::root_named_by_vpm_settings(inside);
}
