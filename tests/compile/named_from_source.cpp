// Names roots from the values their sources gave: compiles.
#include <string>
#include <vector>

#include "distribution/roots.h"
#include "project-manager/roots.h"
#include "provider-host/host/roots.h"

qor::support::RootName named(const std::vector<std::string>& args) {
  auto root = qor::support::ConfigurationReader::argument_after(args, "--root");
  // The reader's value is passed on in its own type. Going through text() and a path or string
  // would lose the type that the naming function asks for.
  return qor::dist::install_root_named_by_arguments(*root);
}

qor::support::RootName from_environment() {
  // value_or falls back to a default, so there is a value to pass without dereferencing.
  return qor::pm::root_named_by_environment(qor::support::EnvironmentReader::value_or("QOR_PROVIDER_DATA", "qor"));
}

qor::support::RootName from_settings(const std::string& listed) {
  return qor::pm::root_named_by_manager_settings(qor::support::SettingsReading::entry(listed));
}

qor::support::RootName from_record(const std::string& stored) {
  return qor::provider_host::root_named_by_record(qor::support::RecordReading::field(stored));
}

qor::support::RootName journal_folder(const std::vector<std::string>& args) {
  return qor::provider_host::folder_of_configured_file(*qor::support::ConfigurationReader::argument_at(args, 1));
}

qor::support::RootName default_install_root() {
  auto exe = qor::support::SystemRecords::own_executable();
  // folder_holding yields the parent folder in a form the naming function accepts, which
  // parent_path() on a plain path does not.
  return qor::dist::install_root_of_own_executable(*qor::support::SystemRecords::folder_holding(*exe));
}
