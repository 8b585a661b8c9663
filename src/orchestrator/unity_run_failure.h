#pragma once
// Why one run of a Unity editor gave no usable result. The bridge runner
// produces it; callers show its text when they do not classify further (the
// production adapter and the job routes put it into their own errors).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace qor::orchestrator {

enum class UnityRunFailureKind : std::uint8_t {
  bridge_io,           // a bridge file or the editor process could not be handled
  exit_status,         // the editor failed and left no result file
  timed_out,           // the time limit ended the run
  cancelled,           // the caller asked for a stop
  cleanup_unverified,  // the end of every process of the run was not confirmed
  result_missing,      // the editor succeeded but wrote no result file
  result_invalid,      // the result file is not one valid result document
  project_replaced,    // the project's path no longer names the folder the run holds
};

struct UnityRunFailure {
  UnityRunFailureKind kind = UnityRunFailureKind::bridge_io;
  // bridge_io: the I/O error's text; result_invalid: the reader's message
  // with its position; empty for the other kinds.
  std::string detail;
  // exit_status only: the editor's exit code, none when it ended without one
  // (killed by a signal).
  std::optional<std::int32_t> exit_code;
  bool operator==(const UnityRunFailure&) const = default;

  static UnityRunFailure bridge_io(std::string detail) { return {UnityRunFailureKind::bridge_io, std::move(detail), {}}; }
  static UnityRunFailure exit_status(std::optional<std::int32_t> code) {
    return {UnityRunFailureKind::exit_status, {}, code};
  }
  static UnityRunFailure result_invalid(std::string message) {
    return {UnityRunFailureKind::result_invalid, std::move(message), {}};
  }
  static UnityRunFailure of(UnityRunFailureKind kind) { return {kind, {}, {}}; }
};

// The text shown for `failure`. Only the exit code of exit_status shows in
// it: "Unity exited unsuccessfully (Some(1))", or "(None)" without a code.
// The carried I/O and reader messages do not. No final full stop.
std::string display_unity_run_failure(const UnityRunFailure& failure);

}  // namespace qor::orchestrator
