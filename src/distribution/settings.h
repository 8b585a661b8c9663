#pragma once
// Settings fixed when the program is built (see cmake/Distribution.cmake):
// the release trust key, the two release-feed locations and the release web
// site. Test builds carry a key made from a fixed seed.

#include <string_view>

#include "distribution/signature.h"

namespace qor::dist {

// The Ed25519 public key that every release envelope is verified with.
const Bytes32& built_in_trust_key();

// The two default release-feed locations, in the order they are tried.
std::string_view release_feed_first();
std::string_view release_feed_second();

// The release web site: an https address without a trailing slash.
std::string_view release_site();

// True in builds configured with the test seams (QOR_TESTING=ON).
bool is_test_build();

}  // namespace qor::dist
