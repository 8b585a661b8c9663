// Names the provider's VPM home by joining a name to the configured data
// folder: must not compile (the home is a tree below the open data folder).
#include <filesystem>

#include "provider-host/host/roots.h"

qor::support::RootName named() {
  const auto data = qor::support::EnvironmentReader::value_or("QOR_PROVIDER_DATA", "qor");
  const std::filesystem::path home = std::filesystem::path(data.text()) / "vpm-env";
  return qor::provider_host::root_named_by_configuration(home);
}
