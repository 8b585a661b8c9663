// Names the installation root from a path joined onto the folder the system
// reports for our own executable: must not compile.
#include <filesystem>

#include "distribution/roots.h"

qor::support::RootName named() {
  auto exe = qor::support::SystemRecords::own_executable();
  const std::filesystem::path inside = std::filesystem::path(exe->text()).parent_path() / "staging";
  return qor::dist::install_root_of_own_executable(inside);
}
