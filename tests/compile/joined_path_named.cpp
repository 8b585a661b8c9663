// Names a root from a path the code joined: must not compile.
#include <filesystem>
#include <string>
#include <vector>

#include "distribution/roots.h"

qor::support::RootName named(const std::vector<std::string>& args) {
  auto root = qor::support::ConfigurationReader::argument_after(args, "--root");
  const std::filesystem::path inside = std::filesystem::path(root->text()) / "staging";
  return qor::dist::install_root_named_by_arguments(inside.string());
}
