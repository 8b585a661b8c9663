#pragma once
// The entry of qor_wyk_provider: the version query, the one accepted command
// line, the start-up steps before the host loop, and the fatal report.

#include <expected>
#include <string>
#include <vector>

namespace qor::host {

inline constexpr const char* PROVIDER_VERSION = "0.2.0";
inline constexpr const char* USAGE_TEXT = "usage: provider --database <absolute-path>";
inline constexpr const char* NOT_ABSOLUTE_TEXT = "Provider database path must be absolute";

// Takes the arguments after the program name; returns the database path
// (unchanged), or the usage or not-absolute text.
std::expected<std::string, std::string> parse_provider_args(const std::vector<std::string>& args);

// The whole program: returns the exit status (0 or 1).
int provider_main(int argc, char** argv);

}  // namespace qor::host
