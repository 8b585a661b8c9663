/*
 * Hands out values fixed by build macros; the key has static storage, so the returned reference
 * stays valid for the whole run.
 */
#include "distribution/settings.h"

#include "distribution/build_settings.h"

namespace qor::dist {

const Bytes32& built_in_trust_key() {
  static constexpr Bytes32 key = {QOR_RELEASE_TRUST_KEY_BYTES};
  return key;
}

std::string_view release_feed_first() { return QOR_RELEASE_FEED_FIRST; }
std::string_view release_feed_second() { return QOR_RELEASE_FEED_SECOND; }
std::string_view release_site() { return QOR_RELEASE_SITE; }
bool is_test_build() { return QOR_RELEASE_TESTING != 0; }

}  // namespace qor::dist
