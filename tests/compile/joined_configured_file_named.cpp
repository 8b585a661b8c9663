// Names the folder of a file the configuration named from a path the code
// joined onto that configured value: must not compile.
#include <filesystem>
#include <string>
#include <vector>

#include "provider-host/host/roots.h"

qor::support::RootName named(const std::vector<std::string>& args) {
  auto database = qor::support::ConfigurationReader::argument_at(args, 1);
  const std::filesystem::path inside = std::filesystem::path(database->text()) / "journal" / "tasks.db";
  return qor::provider_host::folder_of_configured_file(inside);
}
