/*
 * Turns path text from settings, a registration or the environment into a RootName, with one
 * function for each origin so that a call shows where its path came from.
 */
#include "project-manager/roots.h"

#include <filesystem>
#include <string>

namespace qor::pm {

support::RootName root_named_by_manager_settings(const support::SettingsText& path) {
  return support::RootName::named(std::filesystem::path(path.text()));
}

support::RootName root_named_by_vpm_settings(const support::SettingsText& path) {
  return support::RootName::named(std::filesystem::path(path.text()));
}

support::RootName root_named_by_vpm_registration(const support::RecordText& path) {
  return support::RootName::named(std::filesystem::path(path.text()));
}

support::RootName root_named_by_environment(const support::ConfiguredText& path) {
  return support::RootName::named(path.text());
}

// The result is not kept here: each call asks for TMPDIR again, with /tmp as the fallback.
support::RootName temporary_root() {
  return support::RootName::named(support::EnvironmentReader::value_or("TMPDIR", "/tmp").text());
}

}  // namespace qor::pm
