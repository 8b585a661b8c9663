/*
 * Makes root names from a settings text or from a file's parent path, taken lexically: `a/b.db`
 * gives `a`, a bare `b.db` gives `.`.
 */
#include "orchestrator/roots.h"

namespace qor::orchestrator {

support::RootName root_named_by_manager_settings(const support::SettingsText& project_path) {
  return support::RootName::named(project_path.text());
}

support::RootName folder_of_named_file(const support::RootName& file) {
  const std::filesystem::path& path = file.path();
  return support::RootName::named(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
}

}  // namespace qor::orchestrator
