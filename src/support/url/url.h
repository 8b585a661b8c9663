#pragma once
// WHATWG URL parsing and serialising for the http and https schemes.
//
// Serialised URLs feed hashes and ids, so parse() follows the URL Standard's
// basic URL parser exactly for these two schemes: input trimming, scheme and
// authority states, userinfo, host parsing (IPv4 number forms, IPv6,
// UTS-46 through ICU), default ports, dot segments, the percent-encode sets,
// and resolution against a base. Any other scheme is refused: nothing in
// this system needs one, and refusing is safer than guessing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::support::url {

struct UrlError {
  std::string message;  // short English reason, e.g. "invalid host"
};

enum class HostKind { domain, ipv4, ipv6 };

struct Url {
  std::string scheme;                     // "http" or "https"
  std::string username;                   // percent-encoded as serialised
  std::string password;                   // percent-encoded as serialised
  std::string host;                       // serialised form; IPv6 with brackets
  HostKind host_kind = HostKind::domain;
  std::optional<std::uint16_t> port;      // absent when none or the scheme's default
  std::vector<std::string> path;          // segments, percent-encoded
  std::optional<std::string> query;       // without "?"; absent differs from empty
  std::optional<std::string> fragment;    // without "#"; absent differs from empty

  // The URL serialiser: scheme "://" [userinfo "@"] host [":" port] path
  // ["?" query] ["#" fragment]; the fragment is left out when asked.
  std::string serialize(bool exclude_fragment = false) const;
  // "/" followed by the segments joined with "/".
  std::string pathname() const;
};

// Parses `input` (UTF-8) as a URL, relative to `base` when given. Returns the
// URL, or an error when the text is no valid http/https URL (also when it
// resolves to another scheme). Never throws.
std::expected<Url, UrlError> parse(std::string_view input, const Url* base = nullptr);

// Percent-decodes `in`: "%" followed by two hex digits becomes that byte; any
// other "%" stays as it is. Bytes are returned as they come (no UTF-8 check).
std::string percent_decode(std::string_view in);

// Splits an application/x-www-form-urlencoded text (such as a URL query)
// into name/value pairs in order: "&"-separated, empty pieces skipped, split
// at the first "=", "+" read as space, then percent-decoded.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view in);

}  // namespace qor::support::url
