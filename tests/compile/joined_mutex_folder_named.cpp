// Names the named mutexes' folder from a path joined onto the runtime folder
// the environment gives: must not compile.
#include <filesystem>

#include "platform/roots.h"

qor::support::RootName named() {
  auto runtime = qor::support::EnvironmentReader::value("XDG_RUNTIME_DIR");
  const std::filesystem::path inside = std::filesystem::path(runtime->text()) / "qor-named-mutexes";
  return qor::platform::root_named_by_configuration(inside);
}
