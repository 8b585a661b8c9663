// Names a root from a request's parameter as the route's decoder read it:
// compiles.
#include <optional>

#include "provider-host/host/roots.h"
#include "provider-host/routes/common/route_params.h"

std::optional<qor::support::RootName> named(const qor::support::json::Value& params) {
  const auto project = qor::host::nonempty_path_member(params, "projectPath");
  if (!project) return std::nullopt;
  return qor::provider_host::root_named_by_request(*project);
}
