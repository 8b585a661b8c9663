#pragma once
// The adapter's side of a batch Unity run: the progress hook the bridge
// runner calls while it waits for the editor, and the classification of a
// run that ended without a usable result.
//
// The hook polls the command's editor log at most every 500 ms (by the
// injected clock), reports each poll's progress to the line's relay, and
// answers the relay's cancel request, which is asked only when a poll was
// due. Its two locks are always taken poll first, then log, and the log lock
// is released before the relay's cancel flag is read.

#include <filesystem>
#include <memory>
#include <string_view>

#include "orchestrator/unity_run_failure.h"
#include "orchestrator/wyk_production/port.h"
#include "support/fs/beneath_root.h"
#include "support/guarded.h"
#include "support/time.h"
#include "unity-bridge/bridge_runner.h"
#include "unity-bridge/log_watch.h"

namespace qor::host {

// The time between two polls of the editor log.
inline constexpr std::chrono::milliseconds UNITY_LOG_POLL_INTERVAL{500};

// The hook's state for one bridge exchange; shared with the hook, which the
// runner may call from its waiting thread. The relay outlives the exchange.
struct UnityProgressHookState {
  UnityProgressHookState(bridge::UnityLogWatch watch, orchestrator::UnityProgressRelay& relay,
                         support::ClockHandle clock);

  support::Guarded<support::SystemTime> next_poll;  // "Unity poll": the instant of the next poll
  support::Guarded<bridge::UnityLogWatch> log;      // "Unity log": the command's watch
  orchestrator::UnityProgressRelay& relay;
  support::ClockHandle clock;                       // never null
};

// One tick: false (go on) while the next poll is not due; otherwise polls the
// log, reports the progress and answers whether a cancel was requested.
bool unity_progress_tick(UnityProgressHookState& state);

// The runner's hook over `state`.
bridge::BridgeRunHook unity_progress_hook(std::shared_ptr<UnityProgressHookState> state);

// How much of the log the classification reads at most.
inline constexpr std::uint64_t UNITY_LOG_HEAD_BYTES = 65'536;
inline constexpr std::uint64_t UNITY_LOG_TAIL_BYTES = 524'288;
// The most compile lines a detail carries, and the most characters of each.
inline constexpr std::size_t UNITY_COMPILE_LINES = 8;
inline constexpr std::size_t UNITY_COMPILE_LINE_CHARS = 1200;

// The error for a run that gave no usable result (always an error):
// cancelled -> qor.task.cancelled; cleanup_unverified ->
// process_cleanup_unverified; otherwise from the log
// .qor/logs/<command_id>.log below the opened project: unity_license_unavailable (a
// licence marker in its first 64 KiB or last 512 KiB),
// unity_package_manager_unavailable (a Package Manager marker in the last
// 512 KiB), unity_compile_failed (the first eight distinct ": error CS"
// lines of the last 512 KiB), else bridge_failed with the failure's display
// text. A log that cannot be read (missing, not a regular file, a link)
// counts as one without markers. Never fails itself.
orchestrator::AppErrorV1 classify_unity_run_failure(const orchestrator::UnityRunFailure& failure,
                                                    const support::BeneathDir& project,
                                                    std::string_view command_id);

}  // namespace qor::host
