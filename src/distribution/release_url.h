#pragma once
// Acceptance of release and download addresses.

#include <string_view>

namespace qor::dist {

// True only when `text` parses as an absolute URL under the WHATWG URL
// Standard with the scheme "https" (compared after the parser lower-cases
// it), a host, no user name or password and no fragment; a query is allowed.
bool is_allowed_release_url(std::string_view text);

}  // namespace qor::dist
