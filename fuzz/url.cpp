// The URL parser. A parsed URL serialises to a text that parses to itself
// (the serialiser's output is a fixed point), with or without a base. The
// first byte chooses whether the first line is a base for the rest.

#include "fuzz_check.h"
#include "fuzz_entry.h"
#include "support/url/url.h"

namespace qor::fuzz::url_target {

namespace url = qor::support::url;

namespace {

void check_fixed_point(const url::Url& u) {
  const std::string text = u.serialize();
  auto again = url::parse(text);
  if (!again) qor::fuzz::fail("serialised URL does not parse", text + " : " + again.error().message);
  qor::fuzz::check(again->serialize() == text, "serialised URL is no fixed point", text + " -> " + again->serialize());
  qor::fuzz::check(again->pathname() == u.pathname(), "path changes on a second parse", text);
  const std::string without = u.serialize(true);
  auto bare = url::parse(without);
  if (!bare) qor::fuzz::fail("URL without fragment does not parse", without);
  qor::fuzz::check(bare->serialize() == without, "URL without fragment is no fixed point", without);
  qor::fuzz::check(u.scheme == "http" || u.scheme == "https", "scheme other than http(s)", u.scheme);
}

}  // namespace

QOR_FUZZ_TARGET(url, data, size) {
  qor::fuzz::Input in(data, size);
  const bool with_base = (in.byte() & 1) != 0;
  std::optional<url::Url> base;
  if (with_base) {
    auto b = url::parse(in.line());
    if (b) {
      check_fixed_point(*b);
      base = std::move(*b);
    }
  }
  const std::string_view text = in.rest();
  auto u = url::parse(text, base ? &*base : nullptr);
  if (u) {
    check_fixed_point(*u);
  } else {
    qor::fuzz::check(!u.error().message.empty(), "refusal without a reason");
  }
  (void)url::percent_decode(text);
  (void)url::parse_form_urlencoded(text);
  return 0;
}

}  // namespace qor::fuzz::url_target
