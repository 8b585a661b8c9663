#pragma once
// Version ranges in the npm style that VPM package manifests use for their
// `vpmDependencies` ("^1.2.3", "~1.2", "1.x", ">=1.0.0 <2.0.0",
// "1.2.3 - 2.3.4", "1.x || >=2.5.0"). They sit beside the comma-separated
// requirements of semver.h and share its Version and its pre-release rule.
//
// Grammar (spaces around "||" and after an operator are allowed; a leading
// "v" or "=" before a version is ignored):
//   range-set  := range ( "||" range )*
//   range      := hyphen | simple ( " "+ simple )* | ""
//   hyphen     := partial " - " partial
//   simple     := ( "<" | "<=" | ">" | ">=" | "=" | "^" | "~" )? partial
//   partial    := xr ( "." xr ( "." xr pre? build? )? )?     xr := "x" | "X" | "*" | number
// Each simple range becomes at most two bounds, as npm defines them:
//   ^1.2.3 -> >=1.2.3 <2.0.0-0      ^0.2.3 -> >=0.2.3 <0.3.0-0    ^0.0.3 -> >=0.0.3 <0.0.4-0
//   ~1.2.3 -> >=1.2.3 <1.3.0-0      ~1     -> >=1.0.0 <2.0.0-0
//   1.2.x  -> >=1.2.0 <1.3.0-0      *, ""  -> any
//   >1.2   -> >=1.3.0               <=1.2  -> <1.3.0-0
//   1.2 - 2.3.4 -> >=1.2.0 <=2.3.4  1.2.3 - 2.3 -> >=1.2.3 <2.4.0-0
// Pure functions; no state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/semver.h"

namespace qor::support::semver {

enum class BoundOp { eq, gt, ge, lt, le };

struct Bound {
  BoundOp op = BoundOp::ge;
  Version version;
};

// One alternative of a range: every bound must hold. No bounds: any version.
using BoundSet = std::vector<Bound>;

struct Range {
  std::vector<BoundSet> alternatives;  // never empty after parsing
};

// Parses a range with the grammar above; none for any other text (bad
// numbers, leading zeros, a wildcard followed by a number, stray operators).
std::optional<Range> parse_range(std::string_view text);

// Whether `v` lies in `range`: some alternative holds all its bounds. A
// version with a pre-release part passes an alternative only when, besides
// that, one of its bounds names the same major, minor and patch with a
// pre-release part of its own, unless `include_prerelease` is set.
bool range_satisfies(const Version& v, const Range& range, bool include_prerelease = false);

// Parses both and tests; false when either does not parse.
bool range_satisfies(std::string_view version, std::string_view range, bool include_prerelease = false);

}  // namespace qor::support::semver
