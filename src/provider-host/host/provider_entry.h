#pragma once
// The entry of qor_wyk_provider: the version query, the one accepted command
// line, the start-up steps before the host loop, and the fatal report.

#include <expected>
#include <string>
#include <vector>

#include "support/fs/root_sources.h"

namespace qor::host {

inline constexpr const char* PROVIDER_VERSION = "0.2.0";
inline constexpr const char* USAGE_TEXT = "usage: provider --database <absolute-path>";
inline constexpr const char* NOT_ABSOLUTE_TEXT = "Provider database path must be absolute";
inline constexpr const char* NO_STDIN_TEXT = "QOR provider: no stdin handle available";

// Takes the arguments after the program name; returns the database path
// (unchanged), or the usage or not-absolute text.
std::expected<support::ConfiguredText, std::string> parse_provider_args(const std::vector<std::string>& args);

// True when descriptor 0 is open. Ask before anything opens a file: the first
// file opened would otherwise take descriptor 0 and pass for standard input.
// Keep the answer for the start-up step that takes standard input.
bool standard_input_present();

// Writes NO_STDIN_TEXT and a line feed to standard error; returns the exit
// status 1 for the entry to end with.
int report_missing_standard_input();

// Gives standard output a buffer that holds a whole ordinary reply, so that a
// frame leaves in one write (a pipe's default buffer split a listing of a
// hundred tasks into ten). Call before anything is written to it.
void buffer_frames_on_standard_output();

// The whole program: returns the exit status (0 or 1).
int provider_main(int argc, char** argv);

}  // namespace qor::host
