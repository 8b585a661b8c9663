#pragma once
// The entry of qor_orchestrator_provider. Its first argument chooses the
// mode: "--list-drives" prints the drive letters as one JSON line;
// "--observe-system-resources" prints a processor and graphics load sample
// every 2 seconds until anything (or the end) arrives on standard input;
// anything else must be exactly "--database <absolute path>" and runs the
// provider host with the environment settings present and the production,
// library, job, project and packages faces absent. Every failure of the entry
// is one line "QOR host provider failed: <text>" on standard error and exit
// status 1. The program has no --version.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "project-manager/system_resources.h"

namespace qor::host {

inline constexpr const char* ORCHESTRATOR_FAILURE_PREFIX = "QOR host provider failed: ";

// The "drives" texts of a drive bit mask: for bits 0 to 25 that are set, in
// ascending order, the letter, ":" and one backslash.
std::vector<std::string> drive_texts_from_mask(std::uint32_t mask);

// The drive-listing line without its line feed:
// {"schemaVersion":"0.1","drives":[…]}.
std::string drive_listing_line(const std::vector<std::string>& drives);

// The drives of the mounts table at `mounts`, or the reason there are none.
std::expected<std::vector<std::string>, std::string> list_logical_drives(const std::filesystem::path& mounts);

// Samples `sources` and writes one line to `out` every `interval` until the
// watcher has read from `in_fd` (one read of at most one byte; end of input
// and read errors count the same); the first sample is written at once.
// Returns the text of a failed write or flush; success once stopped.
std::expected<void, std::string> observe_system_resources(pm::ResourceSources& sources, int in_fd, std::FILE* out,
                                                          std::chrono::milliseconds interval);

// The whole program: returns the exit status (0 or 1).
int orchestrator_main(int argc, char** argv);

}  // namespace qor::host
