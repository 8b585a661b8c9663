#pragma once
// The program's entry: the argument list and its default, the standard-input
// watcher that cancels, the output lines and the exit status.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "distribution/error.h"
#include "distribution/transfer.h"
#include "support/json/json.h"

namespace qor::dist {

// The arguments with "launch" put in front when there are none or the first
// is at least two characters long and begins with "--".
std::vector<std::string> default_arguments(std::vector<std::string> args);

// Whether a command word runs the standard-input watcher: every word except
// "apply-update", "install" and "launch".
bool watches_stdin(std::string_view word);

// The code as written: unchanged when shorter than 80 characters of a-z and
// "_" (the empty text included), otherwise "distribution_failed".
std::string output_code(std::string_view code);

// The three kinds of output line, without the line feed.
std::string progress_line(const Progress& progress);
std::string result_line(const support::json::Value& value);
std::string error_line(std::string_view code);

// Reads `in` line by line and sets the flag on a line that is exactly
// "cancel" (after one trailing line feed and then one carriage return are
// removed); returns at the end of input, on a read failure or after cancelling.
void watch_stdin_for_cancel(std::FILE* in, const CancelFlag& cancel);

// The whole program: returns the exit status (0 after a result line, 1 after
// an error line or a failed install in window mode).
int distribution_main(int argc, char** argv);

}  // namespace qor::dist
