#pragma once
// Host parsing for special URLs (internal to the URL parser, exposed for its
// tests): domains through UTS-46, IPv4 in all its number forms, IPv6.

#include <expected>
#include <string>
#include <string_view>

#include "support/url/url.h"

namespace qor::support::url {

struct ParsedHost {
  std::string text;  // serialised host
  HostKind kind = HostKind::domain;
};

// Parses the host part of a special URL exactly as the URL Standard's host
// parser does (input still percent-encoded). Fails on forbidden code points,
// IDNA errors, bad IPv4 numbers and malformed IPv6 addresses.
std::expected<ParsedHost, UrlError> parse_host(std::string_view input);

}  // namespace qor::support::url
