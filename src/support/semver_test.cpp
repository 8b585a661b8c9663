/*
 * Checks version parsing, the two orderings, requirement parsing and requirement matching, mostly
 * through tables whose rows hold a text and the expected answer. The matching test parses both
 * sides first and then calls satisfies, so it relies on the parsers that the earlier tests cover.
 * The requirements here are the comma-separated kind, whose rules differ in places from those of
 * npm-style ranges.
 */
#include "support/semver.h"

#include <gtest/gtest.h>

namespace qor::support::semver::semver_test {
namespace {

// Parsing takes the whole text or nothing: surrounding spaces, a leading "v" and a missing or
// fourth number are refused. 18446744073709551615 is the largest 64-bit unsigned value and parses;
// one more is refused rather than wrapped to 0.
TEST(SemverParse, AcceptsOnlyFullVersions) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"1.4.0", true},
      {"0.0.0", true},
      {"1.0.0-rc.1", true},
      {"1.0.0-alpha-1.x", true},
      {"1.4.0+build5", true},
      {"1.0.0-rc.1+build.007", true},  // build identifiers may carry leading zeros
      {"18446744073709551615.0.0", true},
      {"v1.4.0", false},
      {"1.4", false},
      {"1.4.0.1", false},
      {" 1.4.0", false},
      {"1.4.0 ", false},
      {"01.4.0", false},
      {"1.04.0", false},
      {"1.0.0-01", false},  // numeric pre-release identifier with a leading zero
      {"1.0.0-", false},
      {"1.0.0-a..b", false},
      {"1.0.0+", false},
      {"1.0.0+a_b", false},
      {"18446744073709551616.0.0", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_version(c.text).has_value(), c.ok) << c.text;
  }
  // Identifiers are split at the dots and kept as text, even numeric ones, so "rc.1" gives "rc"
  // and "1".
  const auto v = parse_version("1.2.3-rc.1+b.2");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"b", "2"}));
}

// Numeric identifiers compare by value, so beta.2 comes before beta.11, and they sort below
// alphanumeric ones, so alpha.1 comes before alpha.beta. Where one list is the start of the other,
// the shorter sorts first. Build parts are ordered the same way, but only between versions that
// are otherwise equal: 1.0.0+a.1 is still below 1.0.1.
TEST(SemverCompare, FollowsPrecedenceThenBuild) {
  // Each entry is strictly below the next one.
  const char* ordered[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.0+1", "1.0.0+2", "1.0.0+10", "1.0.0+a",
      "1.0.0+a.1", "1.0.1", "1.2.0", "1.10.0", "2.0.0",
  };
  // The 17 entries give 16 neighbouring pairs. Each pair is compared both ways round, so a compare
  // that ignored the order of its arguments would fail.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    const auto a = parse_version(ordered[i]);
    const auto b = parse_version(ordered[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(compare(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare(*b, *a), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  // The two functions part here: by precedence 1.4.0 and 1.4.0+build5 are equal, while compare
  // puts the version without build metadata first.
  const auto plain = parse_version("1.4.0");
  const auto built = parse_version("1.4.0+build5");
  EXPECT_EQ(compare_precedence(*plain, *built), 0);
  EXPECT_LT(compare(*plain, *built), 0);
  EXPECT_EQ(compare(*built, *parse_version("1.4.0+build5")), 0);
}

// Comparators must be separated by commas, so ">=1.2.0 <2.0.0" is refused although parse_range
// takes it. A pre-release part needs all three numbers, which rules out "1.2-beta", and a number
// may not follow a wildcard, which rules out "1.*.3".
TEST(SemverRequirement, Grammar) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"*", true},        {"^1.2", true},        {"1.2.3", true},         {"~1", true},
      {"=1.2.3", true},   {">=1.2.0, <2.0.0", true}, {">= 1.2.0 , < 2.0.0", true},
      {"1.*", true},      {"1.x.X", true},       {"1.2.*", true},         {"^1.2.3-beta.1", true},
      {">1.2", true},     {"", false},           {"1.2.3,", false},       {",1.2.3", false},
      {">=1.2.0 <2.0.0", false}, {"1.*.3", false}, {"*.1", false},        {"1.2-beta", false},
      {"1.2.3+build", false}, {"v1.2", false},   {"=>1.2", false},        {"~>1.2", false},
      {"01.2", false},    {"1.2.3.4", false},    {"^", false},            {"1.a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_requirement(c.text).has_value(), c.ok) << '"' << c.text << '"';
  }
  // Both texts are also rows of the table above. "*" parses to an empty comparator list, which
  // puts no limit on the numbers.
  EXPECT_TRUE(parse_requirement("*")->comparators.empty());
  EXPECT_EQ(parse_requirement(">= 1.2.0 , < 2.0.0")->comparators.size(), 2u);
}

// A bare "1.2.3" acts as a caret here and matches 1.9.9, whereas the npm-style range of the same
// text matches 1.2.3 only. An exact requirement needs "=", and even then missing parts stay open:
// "=1.2" matches 1.2.7.
TEST(SemverRequirement, Matching) {
  struct Case {
    const char* req;
    const char* version;
    bool match;
  };
  const Case cases[] = {
      // Caret, with and without the operator.
      {"^1.2", "1.9.0", true},
      {"^1.2", "2.0.0", false},
      {"^1.2", "1.5.0-beta", false},
      {"^1.2", "1.1.9", false},
      {"1.2.3", "1.2.3", true},
      {"1.2.3", "1.2.2", false},
      {"1.2.3", "1.9.9", true},
      {"^0.2.3", "0.2.9", true},
      {"^0.2.3", "0.3.0", false},
      {"^0.2", "0.2.0", true},
      {"^0", "0.9.9", true},
      {"^0", "1.0.0", false},
      {"^0.0.3", "0.0.3", true},
      {"^0.0.3", "0.0.4", false},
      {"^0.0", "0.0.7", true},
      {"^0.0", "0.1.0", false},
      // Comparison pairs decide as the caret does.
      {">=1.2.0, <2.0.0", "1.9.0", true},
      {">=1.2.0, <2.0.0", "2.0.0", false},
      {">=1.2.0, <2.0.0", "1.5.0-beta", false},
      // Missing parts cover the whole missing range.
      {">1.2", "1.2.9", false},
      {">1.2", "1.3.0", true},
      {">1", "1.9.9", false},
      {">1", "2.0.0", true},
      {">=1.2", "1.2.0", true},
      {"<1.2", "1.1.9", true},
      {"<1.2", "1.2.0", false},
      {"<=1.2", "1.2.9", true},
      {"<=1.2", "1.3.0", false},
      {"<=1", "1.99.0", true},
      {"<2.0.0", "2.0.0-rc.1", false},  // pre-release rule: no comparator names 2.0.0 with a pre-release
      // Tilde.
      {"~1.2.3", "1.2.9", true},
      {"~1.2.3", "1.3.0", false},
      {"~1.2.3", "1.2.2", false},
      {"~1.2", "1.2.0", true},
      {"~1", "1.9.0", true},
      {"~1", "2.0.0", false},
      // Exact.
      {"=1.2.3", "1.2.3", true},
      {"=1.2.3", "1.2.4", false},
      {"=1.2", "1.2.7", true},
      {"=1.2", "1.3.0", false},
      // Wildcards.
      {"1.*", "1.7.3", true},
      {"1.*", "2.0.0", false},
      {"1.2.x", "1.2.9", true},
      {"1.2.x", "1.3.0", false},
      {"*", "3.4.5", true},
      {"*", "3.4.5-rc.1", false},
      // Pre-release rule.
      {"^1.2.3-beta.2", "1.2.3-beta.3", true},
      {"^1.2.3-beta.2", "1.2.3-beta.1", false},
      {"^1.2.3-beta.2", "1.2.4-beta.1", false},
      {"^1.2.3-beta.2", "1.5.0", true},
      {">=1.2.3-alpha, <1.3.0", "1.2.3-rc.1", true},
      {"=1.2.3-rc.1", "1.2.3-rc.1", true},
      {"=1.2.3", "1.2.3-rc.1", false},
      // Build metadata does not affect matching.
      {"=1.2.3", "1.2.3+build5", true},
  };
  for (const Case& c : cases) {
    const auto req = parse_requirement(c.req);
    const auto v = parse_version(c.version);
    // Both sides must parse before they are matched; otherwise a mistyped row would dereference an
    // empty optional.
    ASSERT_TRUE(req && v) << c.req << " / " << c.version;
    EXPECT_EQ(satisfies(*v, *req), c.match) << c.req << " vs " << c.version;
  }
}

}  // namespace
}  // namespace qor::support::semver
