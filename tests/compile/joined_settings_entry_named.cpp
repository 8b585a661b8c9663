// Names a project from a path the code joined onto another program's settings
// entry: must not compile.
#include <filesystem>

#include "project-manager/roots.h"

qor::support::RootName named(const qor::support::SettingsText& entry) {
  const std::filesystem::path inside = std::filesystem::path(entry.text()) / "Packages";
  return qor::pm::root_named_by_manager_settings(inside.string());
}
