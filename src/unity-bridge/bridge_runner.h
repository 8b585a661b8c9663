#pragma once
// Carries one BridgeCommand through a Unity editor: writes the request file
// into the project's bridge folder, deletes a result file left from an
// earlier run of the same command, starts the editor in batch mode on the
// project with a fixed command line, waits for it under a time limit while a
// hook may ask it to stop, and reads the result file the editor package
// wrote. Every way a run ends without a usable result is one
// UnityRunFailure; the runner never checks what the result says.
//
// Core command line (10 arguments):
//   -batchmode -quit -projectPath <root> -executeMethod
//   Qor.Editor.Bridge.BridgeEntryPoint.Run -qorRequest <request> -qorResult <result>
// Production mode: for wyk_ft_patch every "-batchmode" and "-quit" is
// removed (the patch needs an interactive editor); the entry point becomes
// Qor.Editor.Bridge.WykProductionEntryPoint.Run; "-logFile" and
// <root>/.qor/logs/<commandId>.log are appended. Paths are passed as UTF-8
// text with U+FFFD in place of anything that is not.
//
// On disk a run leaves the request file, the result file (when the editor
// wrote one) and, in production mode, the editor log.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orchestrator/process/runner.h"
#include "orchestrator/unity_run_failure.h"
#include "support/folder_identity.h"
#include "unity-bridge/bridge_request.h"
#include "unity-bridge/bridge_result.h"
#include "unity-bridge/io_error.h"

namespace qor::bridge {

using orchestrator::UnityRunFailure;
using orchestrator::UnityRunFailureKind;

inline constexpr const char* CORE_ENTRY_POINT = "Qor.Editor.Bridge.BridgeEntryPoint.Run";
inline constexpr const char* PRODUCTION_ENTRY_POINT = "Qor.Editor.Bridge.WykProductionEntryPoint.Run";
// The editor's console output kept of each stream (and then discarded).
inline constexpr std::size_t BRIDGE_OUTPUT_CAP = 262144;
// The largest result file read; a longer one is unreadable (bridge_io).
inline constexpr std::size_t BRIDGE_RESULT_MAX_BYTES = 16 * 1024 * 1024;

// The project a command runs in; the runner uses only `root`, the open
// folder that holds the project's Assets folder: the request, the result and
// the log folder are reached below it, no name followed as a link, and its
// path is what the editor is given. The caller opens it where its name comes
// from and keeps it open for the run. When the caller holds the project
// (its mutation lock), `held` is the folder it holds: the run goes on only
// while the open root is that folder and its path names it.
struct BridgeProject {
  std::string project_id;
  const support::BeneathDir& root;
  std::optional<support::FolderIdentity> held = std::nullopt;
};

// Called by the process runner on the caller's thread each time it polls
// the editor (about every 5 ms); true stops the run. Throttle real work.
using BridgeRunHook = std::function<bool()>;

using BridgeRunOutcome = std::expected<UnityResult, UnityRunFailure>;

// The one operation the job routes and the material pipeline need: run a
// command to its result, with no hook. Held as a shared handle.
class BridgeCommandRunner {
 public:
  virtual ~BridgeCommandRunner() = default;
  virtual BridgeRunOutcome run(const BridgeProject& project, const BridgeCommand& command) const = 0;
};

// The runner's configuration, shared read-only between runs.
struct BridgeRunner final : BridgeCommandRunner {
  std::filesystem::path editor_path;  // the editor executable
  orchestrator::RunDuration time_limit{1200, 0};
  std::shared_ptr<const orchestrator::ProcessRunner> process_runner;  // never null
  bool production = false;  // production entry point and editor log file

  // run_bridge_command with a hook that never asks for a stop.
  BridgeRunOutcome run(const BridgeProject& project, const BridgeCommand& command) const override;
};

// Writes `command` as its request text to <root>/.qor/bridge/<commandId>.request.json,
// creating the folder and replacing a file of that name, and returns the
// path. A `command_id` that breaks the identifier rule writes nothing and
// gives kind invalid_input with "invalid identifier".
std::expected<std::filesystem::path, IoError> write_bridge_request(const support::BeneathDir& project,
                                                                   std::string_view command_id,
                                                                   const BridgeCommand& command);

// The 10 core arguments.
std::vector<std::string> build_bridge_args(const std::filesystem::path& project_root,
                                           const std::filesystem::path& request_path,
                                           const std::filesystem::path& result_path);

// Removes every "-batchmode" and "-quit", keeping the order of the rest.
void remove_batch_mode_arguments(std::vector<std::string>& args);

// The production form of `args` for `operation` (see the top of this file),
// with `log_path` as the log file.
void apply_production_arguments(std::vector<std::string>& args, BridgeOperation operation,
                                const std::filesystem::path& log_path);

// Runs `command` in `project` (see the top of this file). Judgement of the
// editor's end, first match wins: production wyk_ft_patch whose process tree
// was not confirmed ended: cleanup_unverified; stopped by the hook:
// cancelled; time limit: timed_out; no exit code or not 0 and no result
// file: exit_status; no result file: result_missing; unreadable file (also
// a link on its way or at its name, a FIFO, a device or more than
// BRIDGE_RESULT_MAX_BYTES): bridge_io;
// not one valid result document: result_invalid. A project with a `held`
// folder whose root is not that folder, or whose path no longer names it, is
// project_replaced before the request is written, before the editor starts
// and before the result is read: no editor is started on another folder and
// nothing it wrote there is read. The result file is opened
// once, below the project, without following a link, and the bytes read are what is decoded. A failing
// editor that wrote a result gets that result back. Blocks the calling
// thread for the run plus the process runner's clean-up wait.
BridgeRunOutcome run_bridge_command(const BridgeRunner& runner, const BridgeProject& project,
                                    const BridgeCommand& command, const BridgeRunHook& hook);

}  // namespace qor::bridge
