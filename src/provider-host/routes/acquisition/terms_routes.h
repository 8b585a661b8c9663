#pragma once
// The terms route family ("terms."): the effective terms of one product, the
// check of a planned use against a built-in preset, and the two refresh
// commands that start a terms refresh task. The envelope and the parameters
// are checked before the service is looked for, so a provider without the
// terms service answers "invalid" to a bad request and "unavailable" only to
// a good one. Keeps no state.

#include <string_view>

#include "acquisition/terms/terms_service.h"
#include "provider-host/routes/common/generic_routes.h"

namespace qor::host {

// "booth:" followed by 1 to 20 ASCII digits, the first not "0".
bool is_marketplace_product_id(std::string_view text);
// Byte for byte one of the built-in preset ids.
bool is_known_terms_preset(std::string_view text);
// An array of 1 to 500 distinct marketplace product ids.
bool validate_terms_product_ids(const Value& ids);

// The reply payload of one terms request. `service` is null when the
// provider has none. `request` is the whole request payload.
Value handle_terms_routes(const acquisition::TermsServiceHandle& service, std::string_view method,
                          const Value& request, const RequestIds& ids);

}  // namespace qor::host
