/*
 * Wraps a path from the command line or the system in a RootName, with no check made here; the
 * parameter types keep the two origins apart.
 */
#include "distribution/roots.h"

namespace qor::dist {

support::RootName install_root_named_by_arguments(const support::ConfiguredText& text) {
  return support::RootName::named(std::filesystem::path(text.text()));
}

support::RootName install_root_of_own_executable(const support::SystemText& folder) {
  return support::RootName::named(std::filesystem::path(folder.text()));
}

support::RootName input_named_by_arguments(const support::ConfiguredText& text) {
  return support::RootName::named(std::filesystem::path(text.text()));
}

}  // namespace qor::dist
