/*
 * Parses versions and comma-separated requirements, orders versions and tests them against
 * requirements. parse_version and parse_comparator share split, parse_number and
 * parse_identifiers, so both accept the same numbers and identifiers. parse_requirement turns each
 * item into a Comparator; satisfies then runs matches on them in turn and applies a separate gate
 * to pre-release versions. Malformed text gives none, and no state is kept between calls.
 */
#include "support/semver.h"

#include <algorithm>

namespace qor::support::semver {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty text is not numeric; all_of alone would say yes to it.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// A decimal number without leading zeros that fits 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, because unsigned arithmetic would wrap silently. With n =
    // 1844674407370955161 a final 5 still fits (it gives 2^64-1), while a final 6 lowers the limit
    // to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Returns at least one piece, even for empty text, and keeps empty pieces: "1..2" gives "1", ""
// and "2". Callers index the first piece and reject empty ones on that basis. The pieces are views
// into s and must not outlive its characters.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre) {
  std::vector<std::string> ids;
  for (std::string_view id : split(s, '.')) {
    // The empty check also refuses a bare trailing sign: "1.0.0-" and "1.0.0+" both arrive here as
    // one empty piece.
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return std::nullopt;
    // Numeric pre-release identifiers carry no leading zeros; build ones may.
    if (pre && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    ids.emplace_back(id);
  }
  return ids;
}

int compare_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a);
  const bool nb = all_digits(b);
  if (na && nb) {
    // Compare by value without converting (build identifiers may be long or
    // carry leading zeros): strip zeros, then length, then digits.
    const auto strip = [](std::string_view s) {
      const std::size_t nz = s.find_first_not_of('0');
      return nz == std::string_view::npos ? std::string_view{} : s.substr(nz);
    };
    // "007" against "10" becomes "7" against "10", and the shorter one is smaller. At equal
    // length, text order is numeric order. A zero strips to nothing and so ranks below every other
    // number.
    const std::string_view sa = strip(a);
    const std::string_view sb = strip(b);
    if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
    if (const int c = sa.compare(sb); c != 0) return c < 0 ? -1 : 1;
    // Equal values written differently ("01" and "1"): keep the order total.
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (na != nb) return na ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The first differing identifier decides; otherwise the shorter list is lower, so "alpha" <
// "alpha.1". An empty list therefore ranks lowest, which is the reverse of what a missing
// pre-release part means: callers comparing pre-release parts of differing emptiness must settle
// that case first.
int compare_identifier_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const int c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int compare_triple(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3, std::uint64_t b1,
                   std::uint64_t b2, std::uint64_t b3) {
  if (a1 != b1) return a1 < b1 ? -1 : 1;
  if (a2 != b2) return a2 < b2 ? -1 : 1;
  if (a3 != b3) return a3 < b3 ? -1 : 1;
  return 0;
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool is_wildcard(std::string_view s) { return s == "*" || s == "x" || s == "X"; }

std::optional<Comparator> parse_comparator(std::string_view text) {
  Comparator c;
  // Separates a bare version from one with an operator, as c.op starts out as caret. "1.2" thus
  // acts like "^1.2", while a bare "1.*" is switched to wildcard at the end.
  bool explicit_op = true;
  // Two-character operators must be tried first: read as ">", the text ">=1" would leave "=1",
  // which is not a number.
  if (text.starts_with(">=")) {
    c.op = Op::greater_eq, text.remove_prefix(2);
  } else if (text.starts_with("<=")) {
    c.op = Op::less_eq, text.remove_prefix(2);
  } else if (text.starts_with(">")) {
    c.op = Op::greater, text.remove_prefix(1);
  } else if (text.starts_with("<")) {
    c.op = Op::less, text.remove_prefix(1);
  } else if (text.starts_with("=")) {
    c.op = Op::exact, text.remove_prefix(1);
  } else if (text.starts_with("^")) {
    c.op = Op::caret, text.remove_prefix(1);
  } else if (text.starts_with("~")) {
    c.op = Op::tilde, text.remove_prefix(1);
  } else {
    explicit_op = false;
  }
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  // A space left inside means two comparators without a comma, as in ">=1 <2", and is refused.
  if (text.empty() || text.find(' ') != std::string_view::npos) return std::nullopt;
  if (text.find('+') != std::string_view::npos) return std::nullopt;

  std::string_view numbers = text;
  std::optional<std::string_view> pre_text;
  // Only the first dash separates; later ones belong to the identifiers, so "1.2.3-a-b" has the
  // pre-release part "a-b".
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    numbers = text.substr(0, dash);
    pre_text = text.substr(dash + 1);
  }
  const std::vector<std::string_view> parts = split(numbers, '.');
  if (parts.size() > 3) return std::nullopt;
  // The major part must be a number. A lone "*" is handled by parse_requirement before this point,
  // so "*" as one item of a list is refused.
  const auto major = parse_number(parts[0]);
  if (!major) return std::nullopt;
  c.major = *major;
  bool wildcard_seen = false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::optional<std::uint64_t>& slot = i == 1 ? c.minor : c.patch;
    if (is_wildcard(parts[i])) {
      // The slot stays empty, just as for an omitted part, so "1.*" and "1" differ only in the
      // operator. A number after a wildcard, as in "1.x.3", is refused below.
      wildcard_seen = true;
      continue;
    }
    if (wildcard_seen) return std::nullopt;
    slot = parse_number(parts[i]);
    if (!slot) return std::nullopt;
  }
  if (pre_text) {
    if (!c.minor || !c.patch) return std::nullopt;
    auto ids = parse_identifiers(*pre_text, true);
    if (!ids) return std::nullopt;
    c.pre = std::move(*ids);
  }
  if (!explicit_op && wildcard_seen) c.op = Op::wildcard;
  return c;
}

// Checks only the parts the comparator names: "=1.2" takes 1.2.0 and 1.2.9 alike. Pre-release
// parts count once a patch is given, so "=1.2.3" refuses 1.2.3-rc; build identifiers play no role.
bool matches_exact(const Version& v, const Comparator& c) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && (v.patch != *c.patch || compare_identifier_lists(v.pre, c.pre) != 0)) return false;
  return true;
}

// Compares v with the comparator's version, missing parts read as 0.
int compare_with_floor(const Version& v, const Comparator& c) {
  if (const int t = compare_triple(v.major, v.minor, v.patch, c.major, c.minor.value_or(0),
                                   c.patch.value_or(0));
      t != 0) {
    return t;
  }
  // Without a pre-release part a version ranks above the same one with it.
  if (v.pre.empty() != c.pre.empty()) return v.pre.empty() ? 1 : -1;
  return compare_identifier_lists(v.pre, c.pre);
}

bool matches(const Version& v, const Comparator& c) {
  switch (c.op) {
    case Op::exact:
    case Op::wildcard:
      return matches_exact(v, c);
    case Op::greater:
      // A partial version stands for its whole series, so ">1.2" starts after it: 1.2.9 fails and
      // 1.3.0 passes. Filling the gap with zero would wrongly let 1.2.1 through.
      if (!c.minor) return v.major > c.major;
      if (!c.patch) return v.major > c.major || (v.major == c.major && v.minor > *c.minor);
      return compare_with_floor(v, c) > 0;
    case Op::greater_eq:
      if (!c.minor) return v.major >= c.major;
      if (!c.patch) return v.major > c.major || (v.major == c.major && v.minor >= *c.minor);
      return compare_with_floor(v, c) >= 0;
    case Op::less:
      if (!c.minor) return v.major < c.major;
      if (!c.patch) return v.major < c.major || (v.major == c.major && v.minor < *c.minor);
      return compare_with_floor(v, c) < 0;
    case Op::less_eq:
      // Here the series is included to its end: "<=1.2" takes 1.2.9, which a comparison with 1.2.0
      // would refuse.
      if (!c.minor) return v.major <= c.major;
      if (!c.patch) return v.major < c.major || (v.major == c.major && v.minor <= *c.minor);
      return compare_with_floor(v, c) <= 0;
    case Op::tilde:
      // "~1" takes any 1.y.z and "~1.2" any 1.2.z; "~1.2.3" stays within 1.2 but starts at 1.2.3.
      if (v.major != c.major) return false;
      if (c.minor && v.minor != *c.minor) return false;
      return !c.patch || compare_with_floor(v, c) >= 0;
    case Op::caret:
      if (v.major != c.major) return false;
      // Below 1.0.0 a minor step counts as breaking, so "^0.2.1" takes 0.2.9 but not 0.3.0. "^0"
      // names no minor and is bound by the major number alone.
      if (c.major == 0 && c.minor) {
        if (v.minor != *c.minor) return false;
        if (*c.minor == 0 && c.patch) return matches_exact(v, c);
      }
      return compare_with_floor(v, c) >= 0;
  }
  return false;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  std::string_view rest = text;
  std::optional<std::string_view> build_text;
  // The build part must be cut off before looking for a dash, since build identifiers may contain
  // one: "1.0.0+a-b" has no pre-release part.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    build_text = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
  }
  std::optional<std::string_view> pre_text;
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    pre_text = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
  }
  const std::vector<std::string_view> parts = split(rest, '.');
  if (parts.size() != 3) return std::nullopt;
  const auto major = parse_number(parts[0]);
  const auto minor = parse_number(parts[1]);
  const auto patch = parse_number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (pre_text) {
    auto ids = parse_identifiers(*pre_text, true);
    if (!ids) return std::nullopt;
    v.pre = std::move(*ids);
  }
  if (build_text) {
    auto ids = parse_identifiers(*build_text, false);
    if (!ids) return std::nullopt;
    v.build = std::move(*ids);
  }
  return v;
}

int compare_precedence(const Version& a, const Version& b) {
  if (const int t = compare_triple(a.major, a.minor, a.patch, b.major, b.minor, b.patch); t != 0) {
    return t;
  }
  // Settled before the lists are compared, as an empty list would rank lowest there while 1.0.0
  // must rank above 1.0.0-rc.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  return compare_identifier_lists(a.pre, b.pre);
}

int compare(const Version& a, const Version& b) {
  if (const int p = compare_precedence(a, b); p != 0) return p;
  return compare_identifier_lists(a.build, b.build);
}

std::optional<Requirement> parse_requirement(std::string_view text) {
  text = trim_spaces(text);
  Requirement req;
  if (text == "*") return req;
  // Empty text and a stray comma both produce an empty item, which parse_comparator refuses; only
  // "*" gives an empty list.
  for (std::string_view item : split(text, ',')) {
    auto c = parse_comparator(trim_spaces(item));
    if (!c) return std::nullopt;
    req.comparators.push_back(std::move(*c));
  }
  return req;
}

bool satisfies(const Version& v, const Requirement& req) {
  for (const Comparator& c : req.comparators) {
    if (!matches(v, c)) return false;
  }
  // For ">=1.2.3-beta", 1.2.3-rc passes this gate, but 1.3.0-alpha does not, although it ranks
  // higher and met the comparison above.
  if (v.pre.empty()) return true;
  return std::any_of(req.comparators.begin(), req.comparators.end(), [&](const Comparator& c) {
    return !c.pre.empty() && c.minor && c.patch && c.major == v.major && *c.minor == v.minor &&
           *c.patch == v.patch;
  });
}

}  // namespace qor::support::semver
