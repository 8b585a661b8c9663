#pragma once
// Starting the installed desktop shell after checking every installed file,
// and staying with it until it ends.

#include <map>
#include <string>
#include <vector>

#include "distribution/error.h"
#include "distribution/layout.h"

namespace qor::dist {

inline constexpr std::string_view kSmokeTestPrefix = "--qor-smoke-test=";

// True for a variable the started shell must not inherit: names beginning
// with "ELECTRON_" or "QOR_", and exactly "NODE_PATH" or "NODE_OPTIONS".
bool is_filtered_variable(std::string_view name);

// The launcher's environment ("NAME=value" entries) without the filtered
// variables, in the same order.
std::vector<std::string> filtered_environment(const std::vector<std::string>& environment);

// The arguments passed to the shell: every "--qor-smoke-test=<folder>"
// argument, whole and in order; nothing else. "invalid_smoke_directory"
// when a folder is not absolute (or empty).
Result<std::vector<std::string>> smoke_test_arguments(const std::vector<std::string>& args);

// Checks the active installation (compatibility; every host, wyk and runtime
// file; the bootstrap copy; the launch alias), then runs the runtime's
// "QOR.Runtime.exe" with the root as working folder, the filtered
// environment, inherited standard streams and the smoke-test arguments,
// holding "running.lock" when it can be taken, and waits for its end.
// Errors: those of the state reads and checks, "missing_bootstrap",
// "bootstrap_integrity_failed", "incomplete_runtime",
// "runtime_launch_alias_needs_repair", "invalid_smoke_directory", the start
// failure's text, "installed_application_failed" for a non-zero exit.
Result<void> launch_runtime(const InstallLayout& layout, const std::vector<std::string>& args);

}  // namespace qor::dist
