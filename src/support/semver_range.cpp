/*
 * Reduces range expressions to plain comparisons and tests versions against them. parse_range cuts
 * the text at "||", parse_alternative breaks each part into a hyphen form or simple ranges, and
 * the desugar functions append the equivalent bounds to one BoundSet. In a check, every bound of a
 * set must hold and one such set is enough. A set without bounds is valid: it comes from empty
 * text or a bare wildcard and takes every release version.
 */
#include "support/semver_range.h"

#include <algorithm>
#include <cstdint>

namespace qor::support::semver {
namespace {

bool is_range_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A partial version: a missing or wildcard number is none, and every number
// after a wildcard is a wildcard as well.
struct Partial {
  std::optional<std::uint64_t> major, minor, patch;
  std::vector<std::string> pre;
};

std::optional<std::uint64_t> parse_range_number(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), is_range_digit) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Returns none on malformed text, whereas a lone wildcard gives a Partial with no numbers set. One
// "=" and then one "v" or "V" may precede the number, so "=v1.2" reads as 1.2.
std::optional<Partial> parse_partial(std::string_view text) {
  if (text.starts_with("=")) text.remove_prefix(1);
  if (text.starts_with("v") || text.starts_with("V")) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // A full version with pre-release or build parts goes through the version
  // parser, so both grammars agree on identifiers.
  const std::size_t qualifier = text.find_first_of("-+");
  // parse_version needs all three numbers, so "1.2-beta" and "1.x-beta" fail here. The build part
  // is validated but dropped, as bounds compare by precedence.
  if (qualifier != std::string_view::npos) {
    auto v = parse_version(text);
    if (!v) return std::nullopt;
    return Partial{v->major, v->minor, v->patch, std::move(v->pre)};
  }
  Partial p;
  std::optional<std::uint64_t>* slots[] = {&p.major, &p.minor, &p.patch};
  std::size_t index = 0;
  bool wildcard = false;
  std::size_t start = 0;
  for (;;) {
    if (index == 3) return std::nullopt;
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (part == "x" || part == "X" || part == "*") {
      wildcard = true;
    } else {
      // "1.x.3" is refused, while "1.x.x" passes and leaves minor and patch empty.
      if (wildcard) return std::nullopt;
      *slots[index] = parse_range_number(part);
      if (!*slots[index]) return std::nullopt;
    }
    ++index;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return p;
}

Version make(std::uint64_t major, std::uint64_t minor, std::uint64_t patch, std::vector<std::string> pre = {}) {
  Version v;
  v.major = major;
  v.minor = minor;
  v.patch = patch;
  v.pre = std::move(pre);
  return v;
}

// The "-0" upper bound that keeps pre-releases of the next version out.
Bound below(std::uint64_t major, std::uint64_t minor, std::uint64_t patch) {
  // A plain upper bound of 2.0.0 would admit 2.0.0-alpha, which ranks below 2.0.0. The identifier
  // "0" is the lowest there is, so 2.0.0-0 lies beneath every other pre-release of 2.0.0.
  return Bound{BoundOp::lt, make(major, minor, patch, {"0"})};
}

// Appends `bound` unless computing it overflowed (a number at 2^64-1 has no
// successor; the range is then open above).
void add_upper(BoundSet& set, std::uint64_t major, std::uint64_t minor, std::uint64_t patch, bool overflow) {
  // Callers pass the successor already computed. At the maximum it has wrapped to 0, and a bound
  // built from it would exclude nearly everything, so the flag must be derived from the number
  // before the addition.
  if (!overflow) set.push_back(below(major, minor, patch));
}

// A bound no version meets, as nothing ranks below 0.0.0-0. It stands for an impossible range,
// since a set without bounds would mean the opposite.
const Bound kNothing{BoundOp::lt, make(0, 0, 0, {"0"})};

bool desugar_caret(const Partial& p, BoundSet& set) {
  if (!p.major) return true;
  const std::uint64_t M = *p.major;
  if (!p.minor) {
    set.push_back({BoundOp::ge, make(M, 0, 0)});
    add_upper(set, M + 1, 0, 0, M == UINT64_MAX);
  } else if (!p.patch) {
    const std::uint64_t m = *p.minor;
    set.push_back({BoundOp::ge, make(M, m, 0)});
    if (M == 0) add_upper(set, 0, m + 1, 0, m == UINT64_MAX);
    else add_upper(set, M + 1, 0, 0, M == UINT64_MAX);
  } else {
    const std::uint64_t m = *p.minor, pt = *p.patch;
    set.push_back({BoundOp::ge, make(M, m, pt, p.pre)});
    if (M != 0) add_upper(set, M + 1, 0, 0, M == UINT64_MAX);
    else if (m != 0) add_upper(set, 0, m + 1, 0, m == UINT64_MAX);
    else add_upper(set, 0, 0, pt + 1, pt == UINT64_MAX);
  }
  return true;
}

bool desugar_tilde(const Partial& p, BoundSet& set) {
  if (!p.major) return true;
  const std::uint64_t M = *p.major;
  if (!p.minor) {
    set.push_back({BoundOp::ge, make(M, 0, 0)});
    add_upper(set, M + 1, 0, 0, M == UINT64_MAX);
    return true;
  }
  // With a minor number the range stays in that series: ~1.2.3 gives >=1.2.3 <1.3.0-0, and ~1.2
  // differs only in starting at 1.2.0.
  const std::uint64_t m = *p.minor;
  set.push_back({BoundOp::ge, make(M, m, p.patch.value_or(0), p.pre)});
  add_upper(set, M, m + 1, 0, m == UINT64_MAX);
  return true;
}

// A comparison or a plain (possibly wildcard) version.
bool desugar_primitive(std::string_view op, const Partial& p, BoundSet& set) {
  const bool full = p.major && p.minor && p.patch;
  if (full) {
    const Version v = make(*p.major, *p.minor, *p.patch, p.pre);
    if (op.empty() || op == "=") set.push_back({BoundOp::eq, v});
    else if (op == ">") set.push_back({BoundOp::gt, v});
    else if (op == ">=") set.push_back({BoundOp::ge, v});
    else if (op == "<") set.push_back({BoundOp::lt, v});
    else set.push_back({BoundOp::le, v});
    return true;
  }
  if (!p.major) {
    // "*" itself, ">=*" and "<=*" take every version; ">*" and "<*" none.
    if (op == ">" || op == "<") set.push_back(kNothing);
    return true;
  }
  const std::uint64_t M = *p.major;
  const std::uint64_t m = p.minor.value_or(0);
  // A partial version without an operator covers its series: "1.2" gives >=1.2.0 <1.3.0-0 and "1"
  // gives >=1.0.0 <2.0.0-0.
  if (op.empty() || op == "=") {
    set.push_back({BoundOp::ge, make(M, m, 0)});
    if (!p.minor) add_upper(set, M + 1, 0, 0, M == UINT64_MAX);
    else add_upper(set, M, m + 1, 0, m == UINT64_MAX);
  } else if (op == ">") {
    // ">1.2" skips the whole series and becomes >=1.3.0. When the number has no successor nothing
    // can lie above it, hence kNothing rather than an omitted bound, which would accept
    // everything.
    if (!p.minor) {
      if (M == UINT64_MAX) set.push_back(kNothing);
      else set.push_back({BoundOp::ge, make(M + 1, 0, 0)});
    } else {
      if (m == UINT64_MAX) set.push_back(kNothing);
      else set.push_back({BoundOp::ge, make(M, m + 1, 0)});
    }
  } else if (op == ">=") {
    set.push_back({BoundOp::ge, make(M, m, 0)});
  } else if (op == "<") {
    set.push_back(below(M, m, 0));
  } else {  // "<="
    // "<=1.2" includes its whole series and becomes <1.3.0-0; if that successor overflows, no
    // upper limit is needed.
    if (!p.minor) add_upper(set, M + 1, 0, 0, M == UINT64_MAX);
    else add_upper(set, M, m + 1, 0, m == UINT64_MAX);
  }
  return true;
}

bool desugar_hyphen(const Partial& from, const Partial& to, BoundSet& set) {
  if (from.major) {
    set.push_back({BoundOp::ge, make(*from.major, from.minor.value_or(0), from.patch.value_or(0),
                                     from.minor && from.patch ? from.pre : std::vector<std::string>{})});
  }
  if (to.major) {
    const std::uint64_t M = *to.major;
    if (!to.minor) add_upper(set, M + 1, 0, 0, M == UINT64_MAX);
    else if (!to.patch) add_upper(set, M, *to.minor + 1, 0, *to.minor == UINT64_MAX);
    else set.push_back({BoundOp::le, make(M, *to.minor, *to.patch, to.pre)});
  }
  return true;
}

bool parse_simple(std::string_view text, BoundSet& set) {
  std::string_view op;
  // Longer operators come first. Read as ">", the text ">=1.2" would leave "=1.2", and
  // parse_partial would accept that "=" as a prefix, turning the range into ">1.2" without an
  // error.
  for (std::string_view candidate : {">=", "<=", ">", "<", "^", "~", "="}) {
    if (text.starts_with(candidate)) {
      op = candidate;
      break;
    }
  }
  // "=" is also a version prefix; keep it to the partial parser.
  if (op == "=") op = {};
  text.remove_prefix(op.size());
  if (text.starts_with("~") || text.starts_with("^") || text.starts_with("<") || text.starts_with(">")) return false;
  const auto p = parse_partial(text);
  if (!p) return false;
  if (op == "^") return desugar_caret(*p, set);
  if (op == "~") return desugar_tilde(*p, set);
  return desugar_primitive(op, *p, set);
}

std::optional<BoundSet> parse_alternative(std::string_view text) {
  text = trim(text);
  BoundSet set;
  // Hyphen form: two partials around a dash with white space on both sides.
  for (std::size_t at = text.find(" -"); at != std::string_view::npos; at = text.find(" -", at + 1)) {
    if (at + 2 < text.size() && is_space(text[at + 2])) {
      // The hyphen form takes up the whole alternative: in "1 - 2 <3" the upper end is "2 <3",
      // which parse_partial refuses.
      const auto from = parse_partial(trim(text.substr(0, at)));
      const auto to = parse_partial(trim(text.substr(at + 2)));
      if (!from || !to) return std::nullopt;
      desugar_hyphen(*from, *to, set);
      return set;
    }
  }
  // Split into simple ranges; blanks after an operator belong to it.
  std::vector<std::string> simples;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_space(c)) {
      // Joins ">= 1.2" into ">=1.2", while the blank in ">1 <2" follows a digit and ends the first
      // range.
      const bool after_operator = !current.empty() && std::string_view("<>=^~").find(current.back()) != std::string_view::npos;
      if (after_operator) continue;
      if (!current.empty()) simples.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before collecting the next
      // range.
      current.clear();
      continue;
    }
    current += c;
  }
  if (!current.empty()) simples.push_back(std::move(current));
  for (const std::string& s : simples) {
    if (!parse_simple(s, set)) return std::nullopt;
  }
  return set;
}

bool holds(const Version& v, const Bound& b) {
  // Precedence ignores build identifiers, so 1.2.3+b5 meets a bound of exactly 1.2.3.
  const int c = compare_precedence(v, b.version);
  switch (b.op) {
    case BoundOp::eq: return c == 0;
    case BoundOp::gt: return c > 0;
    case BoundOp::ge: return c >= 0;
    case BoundOp::lt: return c < 0;
    case BoundOp::le: return c <= 0;
  }
  return false;
}

bool set_holds(const Version& v, const BoundSet& set, bool include_prerelease) {
  for (const Bound& b : set) {
    if (!holds(v, b)) return false;
  }
  // Pre-releases need a bound that names one of the same version: ">=1.2.3-beta" takes 1.2.3-rc
  // but not 1.3.0-alpha. Generated "-0" limits do not open this gate by accident, because a
  // pre-release of that same version has already failed the "less than" test above.
  if (v.pre.empty() || include_prerelease) return true;
  return std::any_of(set.begin(), set.end(), [&v](const Bound& b) {
    return !b.version.pre.empty() && b.version.major == v.major && b.version.minor == v.minor &&
           b.version.patch == v.patch;
  });
}

}  // namespace

std::optional<Range> parse_range(std::string_view text) {
  Range range;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = text.find("||", start);
    const std::string_view part = text.substr(start, bar == std::string_view::npos ? text.npos : bar - start);
    // An empty part is valid and takes every release version, so "1.2 ||" matches far more than
    // "1.2" alone. One malformed part rejects the entire range.
    auto set = parse_alternative(part);
    if (!set) return std::nullopt;
    range.alternatives.push_back(std::move(*set));
    if (bar == std::string_view::npos) break;
    start = bar + 2;
  }
  return range;
}

bool range_satisfies(const Version& v, const Range& range, bool include_prerelease) {
  return std::any_of(range.alternatives.begin(), range.alternatives.end(),
                     [&](const BoundSet& set) { return set_holds(v, set, include_prerelease); });
}

bool range_satisfies(std::string_view version, std::string_view range, bool include_prerelease) {
  const auto v = parse_version(version);
  const auto r = parse_range(range);
  // Text that does not parse, on either side, counts as not satisfied; the caller cannot tell it
  // from a mismatch.
  return v && r && range_satisfies(*v, *r, include_prerelease);
}

}  // namespace qor::support::semver
