#pragma once
// The dependency route family ("dependencies."): lookups by dependency name
// and the observations of one product, answered by the dependency query
// executor that the warehouse and library service holds. Without that
// service or its executor every method answers qor.catalog.unavailable.

#include <optional>
#include <string_view>

#include "acquisition/catalog/dependency_queries.h"
#include "provider-host/routes/common/generic_routes.h"
#include "provider-host/host/host_state.h"

namespace qor::host {

// The checked params of dependencies.lookup: an object of at most name
// (required, non-empty string), depKind (null or a kind word), limit (null
// or an integer 1 to 200, default 50) and offset (null or an integer 0 or
// more, default 0). None on any refusal.
std::optional<acquisition::DependencyQueryParams> read_dependency_lookup_params(const Value& params);

// The response payload of one dependencies. request.
Value handle_dependencies_routes(const ProviderHostState& state, std::string_view method, const Value& request,
                                 const RequestIds& ids);

}  // namespace qor::host
