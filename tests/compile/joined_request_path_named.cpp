// Names a root from a path the code joined onto a request's parameter (the
// parent of the project the request names): must not compile.
#include <filesystem>

#include "provider-host/host/roots.h"

qor::support::RootName named(const qor::support::RequestText& project) {
  const std::filesystem::path parent = std::filesystem::path(project.text()).parent_path();
  return qor::provider_host::root_named_by_request(parent.string());
}
