/*
 * Accepts an address by checking its parsed parts; a bare "#" at the end already counts as a
 * fragment.
 */
#include "distribution/release_url.h"

#include "support/url/url.h"

namespace qor::dist {

bool is_allowed_release_url(std::string_view text) {
  const auto url = support::url::parse(text);
  return url && url->scheme == "https" && !url->host.empty() && url->username.empty() && url->password.empty() &&
         !url->fragment.has_value();
}

}  // namespace qor::dist
