/*
 * Decides, from plain values alone, which addresses may be fetched, whether a proxy is in play,
 * what an answer's text means and how latency samples become one observation. Both redirect rules
 * share the visit limit and rest on plain_https, one adding the website URL rule and the other a
 * domain list. The list readers take comma-separated text as views into the caller's string and
 * copy nothing. No state is kept between calls.
 */
#include "project-manager/network/network_rules.h"

#include <algorithm>
#include <set>

#include "support/url/url.h"

namespace qor::pm {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into `s`, so it lives no longer than the text behind it; text of blanks
// alone gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// An https address with a host, no credentials and port 443.
std::optional<support::url::Url> plain_https(std::string_view text) {
  auto u = support::url::parse(text);
  if (!u || u->scheme != "https" || u->host.empty() || !u->username.empty() || !u->password.empty()) {
    return std::nullopt;
  }
  if (u->port && *u->port != 443) return std::nullopt;
  return std::move(*u);
}

// The count includes the first address, so three redirects can be followed: the hop at visited = 3
// passes and the one at 4 is refused.
constexpr int kMaxVisitedBeforeRedirect = 3;

}  // namespace

bool is_valid_website_url(std::string_view text) {
  // The empty test must come before front() and back(), which are undefined on an empty view.
  // Blanks are looked for in the raw text, so the answer does not hang on how the parser treats
  // them.
  if (text.size() > 2048 || text.empty() || is_space(text.front()) || is_space(text.back())) return false;
  const auto u = plain_https(text);
  return u && !u->fragment;
}

bool host_matches_target_domains(std::string_view host, const std::vector<std::string>& domains) {
  return std::any_of(domains.begin(), domains.end(), [&](const std::string& d) {
    // The dot keeps look-alikes out: "notsteampowered.com" ends with "steampowered.com", but the
    // character before that is 't'. The size test comes first so that the index cannot wrap below
    // zero.
    return host == d || (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.');
  });
}

bool website_redirect_allowed(int visited, const std::string& next) {
  return visited <= kMaxVisitedBeforeRedirect && is_valid_website_url(next);
}

bool network_check_redirect_allowed(int visited, const std::string& next, const std::vector<std::string>* domains) {
  // No domain list means no redirect at all, whereas an address with a fragment is accepted here,
  // unlike in the website rule.
  if (domains == nullptr || visited > kMaxVisitedBeforeRedirect) return false;
  const auto u = plain_https(next);
  return u && host_matches_target_domains(u->host, *domains);
}

bool proxy_applies_to_host(const std::optional<std::string>& https_proxy, const std::optional<std::string>& all_proxy,
                           const std::optional<std::string>& no_proxy, std::string_view host) {
  if (!https_proxy && !all_proxy) return false;
  if (!no_proxy) return true;
  std::string_view rest = *no_proxy;
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view entry = trim(rest.substr(0, comma));
    if (!entry.empty()) {
      // The star works only as a whole entry; "a.*" is compared as literal text.
      if (entry == "*") return false;
      // With its dot gone, ".example.com" covers example.com itself as well as the hosts below it.
      if (entry.front() == '.') entry.remove_prefix(1);
      if (host == entry ||
          (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.')) {
        return false;
      }
    }
    // This exit must precede the next line: npos + 1 wraps to 0, so nothing would be removed and
    // the last entry would be read forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return true;
}

std::optional<DetectedRegion> classify_trace_region(std::string_view text) {
  for (;;) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A carriage return at the very end of the text, with no line feed after it, stays and makes
    // the line too long to match.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("loc=")) {
      const auto capital = [](char c) { return c >= 'A' && c <= 'Z'; };
      // The length test guards the two index reads. A malformed "loc=" line ends the search with
      // none; a good one further down is not considered.
      if (line.size() != 6 || !capital(line[4]) || !capital(line[5])) return std::nullopt;
      return line.substr(4) == "CN" ? DetectedRegion::china_mainland : DetectedRegion::other;
    }
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return std::nullopt;
}

bool connection_header_closes(const std::optional<std::string>& value) {
  if (!value) return false;
  // The whole value is checked before it is split, so one bad byte rejects it even when another
  // token is a proper "close".
  for (const char c : *value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  std::string_view rest = *value;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view token = trim(rest.substr(0, comma));
    // The length must be tested first: std::equal reads as many characters from "close" as the
    // token has, and a shorter token such as "clos" would otherwise match.
    if (token.size() == 5 && std::equal(token.begin(), token.end(), "close", [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        })) {
      return true;
    }
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

WebsiteObservation finish_regional_measurement(const RegionalTally& tally, std::uint64_t ms_since_start) {
  WebsiteObservation out;
  out.url = tally.url;
  std::vector<std::uint64_t> sorted;
  std::set<std::size_t> slots;
  for (const auto& [ms, slot] : tally.samples) {
    sorted.push_back(ms);
    slots.insert(slot);
  }
  std::sort(sorted.begin(), sorted.end());
  // For n = 10 the median index is 4, the lower of the two middle samples, and the 90th percentile
  // index is 99 / 10 - 1 = 8. For n = 5 they are 2 and 54 / 10 - 1 = 4, the last element.
  const std::size_t n = sorted.size();
  // Once both minimums are met the recorded failures no longer influence the result.
  if (n >= 5 && slots.size() >= 2) {
    // The regional phase takes a 404 as a sample, so an observation can hold latency figures and
    // still have the status http_error.
    const std::uint16_t code = tally.last_status.value_or(404);
    out.status = status_for_http(code);
    out.http_status = code;
    out.elapsed_ms = sorted.front();
    // ceil(0.9 n) - 1 in integers: (9 n + 9) / 10 - 1.
    out.regional = RegionalMeasurement{sorted[(n - 1) / 2], sorted[(9 * n + 9) / 10 - 1], static_cast<std::uint32_t>(n),
                                       static_cast<std::uint32_t>(slots.size()), tally.via_proxy};
    return out;
  }
  out.elapsed_ms = ms_since_start;
  const auto any = [&](ProbeStatus s) {
    return std::any_of(tally.failures.begin(), tally.failures.end(), [s](const ProbeOutcome& f) { return f.status == s; });
  };
  // The kind of failure ranks above its position: a timeout recorded last still wins over a
  // redirect recorded first.
  if (tally.failures.empty() || any(ProbeStatus::timeout)) {
    out.status = ProbeStatus::timeout;
  } else if (any(ProbeStatus::connection_failed)) {
    out.status = ProbeStatus::connection_failed;
  } else if (auto it = std::find_if(tally.failures.begin(), tally.failures.end(),
                                    [](const ProbeOutcome& f) {
                                      return f.status == ProbeStatus::http_error || f.status == ProbeStatus::redirected;
                                    });
             it != tally.failures.end()) {
    // Between these two kinds the earliest recorded one wins, and this is the only failure branch
    // that passes on an HTTP code.
    out.status = it->status;
    out.http_status = it->http_status;
  } else {
    out.status = ProbeStatus::probe_error;
    out.elapsed_ms = 0;
  }
  return out;
}

}  // namespace qor::pm
