#pragma once
// Semantic Versioning 2.0.0 versions and version requirements (comma-separated
// comparators with caret, tilde, comparison and wildcard forms). One ordering
// for the whole system: major, minor, patch, pre-release by SemVer
// precedence, then build identifiers by the same per-identifier rule.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::support::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers
  std::vector<std::string> build;  // dot-separated build identifiers
};

// Parses a full version "M.m.p[-pre][+build]" and nothing else (no "v", no
// spaces). Numbers and numeric pre-release identifiers have no leading zeros
// and must fit 64 bits; identifiers are non-empty [0-9A-Za-z-]. Returns none
// for anything else.
std::optional<Version> parse_version(std::string_view text);

// SemVer precedence: build identifiers are ignored. Negative, 0 or positive.
int compare_precedence(const Version& a, const Version& b);

// Total order: precedence, then build identifiers compared like pre-release
// identifiers (numeric below alphanumeric, numbers by value, fewer
// identifiers below more when all shared ones are equal; no build ranks
// below any build).
int compare(const Version& a, const Version& b);

enum class Op { caret, tilde, exact, greater, greater_eq, less, less_eq, wildcard };

struct Comparator {
  Op op = Op::caret;
  std::uint64_t major = 0;
  std::optional<std::uint64_t> minor;  // none: omitted or a wildcard
  std::optional<std::uint64_t> patch;  // none: omitted or a wildcard
  std::vector<std::string> pre;        // only with a full version
};

struct Requirement {
  std::vector<Comparator> comparators;  // empty for "*"
};

// Parses a requirement: "*", or one or more comparators separated by commas;
// spaces may surround commas and follow an operator. A comparator is an
// optional operator (^ ~ = > >= < <=) and a partial version: major, then
// optionally minor and patch, each of which may be "*", "x" or "X" (after a
// wildcard only wildcards follow); a pre-release part may follow a full
// version. Build metadata is not accepted. Returns none on any other text.
std::optional<Requirement> parse_requirement(std::string_view text);

// Whether `v` satisfies every comparator of `req`. A version with a
// pre-release part matches only when, in addition, some comparator names the
// same major, minor and patch and carries a pre-release part itself; the
// requirement "*" accepts exactly the versions without one.
bool satisfies(const Version& v, const Requirement& req);

}  // namespace qor::support::semver
