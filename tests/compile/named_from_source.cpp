// Names a root from the value the command line gave: compiles.
#include <string>
#include <vector>

#include "distribution/roots.h"

qor::support::RootName named(const std::vector<std::string>& args) {
  auto root = qor::support::ConfigurationReader::argument_after(args, "--root");
  return qor::dist::install_root_named_by_arguments(*root);
}
