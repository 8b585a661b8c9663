/*
 * Feeds range texts and versions to the string overload of range_satisfies and compares each
 * answer with a table, then tests the pre-release switch, malformed text and the largest major
 * number by themselves. That overload answers false both for a version outside the range and for
 * text that does not parse. A row expecting false therefore does not show that its range was
 * understood, and malformed text is tested through parse_range instead.
 */
#include "support/semver_range.h"

#include <gtest/gtest.h>

namespace qor::support::semver::semver_range_test {
namespace {

struct Case {
  const char* range;
  const char* version;
  bool in;
};

// Each row tests one edge of the npm desugaring: the last version inside and
// the first outside, pre-releases at the bounds, wildcards and the hyphen form.
TEST(SemverRange, MatchesTheNpmForms) {
  // Traced for the caret: "^1.2.3" becomes >=1.2.3 <2.0.0-0. The upper bound names 2.0.0 with a
  // pre-release part, so the tuple rule would admit 2.0.0-alpha; the bound itself refuses it,
  // because the numeric identifier 0 sorts below "alpha".
  const Case cases[] = {
      // caret
      {"^1.2.3", "1.2.3", true},
      {"^1.2.3", "1.9.9", true},
      {"^1.2.3", "1.2.2", false},
      {"^1.2.3", "2.0.0", false},
      {"^1.2.3", "2.0.0-alpha", false},
      {"^0.2.3", "0.2.9", true},
      {"^0.2.3", "0.3.0", false},
      {"^0.0.3", "0.0.3", true},
      {"^0.0.3", "0.0.4", false},
      {"^0.0", "0.0.9", true},
      {"^0.0", "0.1.0", false},
      {"^0.x", "0.9.0", true},
      {"^0.x", "1.0.0", false},
      {"^1.2.x", "1.2.0", true},
      {"^1.2.x", "1.99.0", true},
      {"^1.2.x", "2.0.0", false},
      {"^0.0.x", "0.0.7", true},
      {"^0.0.x", "0.1.0", false},
      // tilde
      {"~1.2.3", "1.2.9", true},
      {"~1.2.3", "1.3.0", false},
      {"~1.2", "1.2.0", true},
      {"~1.2", "1.3.0", false},
      {"~1", "1.9.0", true},
      {"~1", "2.0.0", false},
      {"~0.2.3", "0.2.3", true},
      {"~0.2.3", "0.2.2", false},
      // x-ranges and plain versions
      {"1.x", "1.0.0", true},
      {"1.x", "2.0.0", false},
      {"1.2.X", "1.2.5", true},
      {"1.2.*", "1.3.0", false},
      {"1", "1.5.0", true},
      {"1", "0.9.9", false},
      {"*", "0.0.0", true},
      {"*", "99.0.0", true},
      {"", "1.0.0", true},
      {"1.2.3", "1.2.3", true},
      {"1.2.3", "1.2.4", false},
      {"=1.2.3", "1.2.3", true},
      {"v1.2.3", "1.2.3", true},
      {"1.2.3", "1.2.3+build.1", true},  // build metadata takes no part
      // comparators, also on partial versions
      {">=1.2.3", "1.2.3", true},
      {">1.2.3", "1.2.3", false},
      {"<1.2.3", "1.2.2", true},
      {"<=1.2.3", "1.2.3", true},
      {">1.2", "1.2.9", false},
      {">1.2", "1.3.0", true},
      {">1", "1.9.9", false},
      {">1", "2.0.0", true},
      {"<1.2", "1.1.9", true},
      {"<1.2", "1.2.0", false},
      {"<=1.2", "1.2.9", true},
      {"<=1.2", "1.3.0", false},
      {">=1.2", "1.2.0", true},
      {">= 1.2.3", "1.2.3", true},
      {">*", "1.0.0", false},
      {">=1.0.0 <2.0.0", "1.5.0", true},
      {">=1.0.0 <2.0.0", "2.0.0", false},
      {">=1.0.0  <2.0.0", "0.9.0", false},
      // hyphen
      {"1.2.3 - 2.3.4", "1.2.3", true},
      {"1.2.3 - 2.3.4", "2.3.4", true},
      {"1.2.3 - 2.3.4", "2.3.5", false},
      {"1.2 - 2.3.4", "1.2.0", true},
      {"1.2 - 2.3.4", "1.1.9", false},
      {"1.2.3 - 2.3", "2.3.9", true},
      {"1.2.3 - 2.3", "2.4.0", false},
      {"1.2.3 - 2", "2.9.9", true},
      {"1.2.3 - 2", "3.0.0", false},
      // alternatives
      {"1.x || >=2.5.0", "1.4.0", true},
      {"1.x || >=2.5.0", "2.4.0", false},
      {"1.x || >=2.5.0", "2.5.0", true},
      {"<1.0.0||>=3.0.0", "3.1.0", true},
      // pre-releases: only when a bound of the same tuple names one
      {"^1.2.3-beta.2", "1.2.3-beta.4", true},
      {"^1.2.3-beta.2", "1.2.3-beta.1", false},
      {"^1.2.3-beta.2", "1.2.4-beta.2", false},
      {"~1.2.3-beta.2", "1.2.3-beta.3", true},
      {">1.2.3-alpha.3", "1.2.3-alpha.7", true},
      {">1.2.3-alpha.3", "3.4.5-alpha.9", false},
      {">1.2.3-alpha.3", "3.4.5", true},
      {"*", "1.0.0-rc.1", false},
      {"^1.0.0", "1.1.0-rc.1", false},
      {"1.0.0-rc.1", "1.0.0-rc.1", true},
      {"1.0.0-rc.1 - 1.0.0", "1.0.0-rc.2", true},
  };
  // The quotes in the failure message keep the empty range visible.
  for (const Case& c : cases) {
    EXPECT_EQ(range_satisfies(c.version, c.range), c.in) << '"' << c.range << "\" on " << c.version;
  }
}

// 1.1.0-rc.1 lies between >=1.0.0 and <2.0.0-0, but neither bound names 1.1.0, so the flag alone
// decides. 2.0.0-rc.1 sorts above 2.0.0-0 and stays out with the flag set.
TEST(SemverRange, IncludePrereleaseDropsTheTupleRule) {
  EXPECT_FALSE(range_satisfies("1.1.0-rc.1", "^1.0.0"));
  EXPECT_TRUE(range_satisfies("1.1.0-rc.1", "^1.0.0", true));
  EXPECT_FALSE(range_satisfies("2.0.0-rc.1", "^1.0.0", true));  // "-0" upper bound still holds
}

// The texts break the grammar in different ways: "~>1.2" has two operators, "1.x.3" a number after
// a wildcard, "1 - 2 - 3" a second hyphen and "1.2.3 -" no upper end.
TEST(SemverRange, RefusesMalformedText) {
  for (const char* bad : {"^", "~>1.2", "1.2.3.4", "01.2.3", "1.x.3", "a.b.c", ">=>1", "1.2.3 -", "- 1.2.3",
                          "1.2.3-", "1 - 2 - 3", "^^1", "1.2.3 ||| 2"}) {
    EXPECT_FALSE(parse_range(bad).has_value()) << bad;
  }
}

// 18446744073709551615 is the largest 64-bit unsigned value, so the next major that a caret's
// upper bound needs does not exist; wrapping to 0 would shut every version out. For ">" on a lone
// major the missing successor means that nothing matches.
TEST(SemverRange, NumbersAtTheTopOfTheRangeStayOpenAbove) {
  EXPECT_TRUE(range_satisfies("18446744073709551615.5.0", "^18446744073709551615.0.0"));
  EXPECT_FALSE(range_satisfies("18446744073709551615.5.0", ">18446744073709551615"));
}

}  // namespace
}  // namespace qor::support::semver
