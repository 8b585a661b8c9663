#pragma once
// One command of the distribution program: the root is resolved, the
// installation opened, the transfer context built, and the command word
// dispatched to its operation.

#include <string>
#include <string_view>
#include <vector>

#include "distribution/error.h"
#include "distribution/transfer.h"
#include "support/json/json.h"

namespace qor::dist {

// The argument right after the first argument equal to `name` (byte for
// byte, the command word included), or none when there is no such argument
// or it is the last one.
std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view name);

// Seams of a command run; the defaults are the real ones.
struct CommandEnvironment {
  std::shared_ptr<HttpClient> client;  // null: requests fail
  std::string feed_first;              // the two release-feed locations
  std::string feed_second;
  // The wait between busy retries of apply-update and rollback-launch.
  std::chrono::milliseconds retry_wait{100};
};

// The environment of a real run: the built-in feed locations, no client
// unless the build has one.
CommandEnvironment default_command_environment();

// Runs the command named by args[0] ("launch" when empty) and returns its
// result value or error code. Commands that only change the installation
// answer one key set to true.
Result<support::json::Value> run_command(const std::vector<std::string>& args, CancelFlag cancel,
                                         ProgressReporter reporter,
                                         const CommandEnvironment& env = default_command_environment());

}  // namespace qor::dist
