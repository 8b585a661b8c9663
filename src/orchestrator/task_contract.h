#pragma once
// The small records every subsystem exchanges with the task runtime and the
// desktop shell: the application error with its category and parameter
// values, the task state, the command receipt and the project identity
// marker. Read and written with the record codec (support/codec/codec.h):
// encode / encode_text / decode / decode_text, and codec::word / from_word
// for the bare words of the two enumerations.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/codec/codec.h"

namespace qor::orchestrator {

// Kind of failure, written as its word.
enum class ErrorCategory : std::uint8_t {
  validation,
  conflict,
  permission,
  dependency,
  unavailable,
  timeout,
  cancelled,
  external_failure,
  internal,
};

// Where a task stands, written (and shown) as its word.
enum class TaskState : std::uint8_t {
  queued,
  preparing,
  running,
  waiting_for_input,
  paused,
  succeeded,
  succeeded_with_warnings,
  failed,
  cancelled,
};

// One named value of an error: a flag, a number or a text, written without a
// tag. A number is always written as a float (3 as 3.0; not finite as null);
// reading tries boolean, then number, then string.
struct ParamValue : std::variant<bool, double, std::string> {
  using variant::variant;
};

// Parameters by name; written in ascending byte order of the names.
using ParamMap = std::map<std::string, ParamValue>;

// The application error. `params`, `field_path` and `redacted_context` are
// left out of the output when absent (a present, empty map is written as
// {}). Unknown keys are skipped when reading. The array form may stop after
// `correlationId` or after `fieldPath`.
struct AppErrorV1 {
  std::uint8_t schema_version = 1;
  std::string code;  // qor.<area>.<reason>
  ErrorCategory category = ErrorCategory::internal;
  std::string message_key;
  std::optional<ParamMap> params;
  bool recoverable = false;
  bool retryable = false;
  std::string correlation_id;
  std::optional<std::string> field_path;  // JSON pointer into the request
  std::optional<ParamMap> redacted_context;

  bool operator==(const AppErrorV1&) const = default;
};

// A new application error: schema version 1, not recoverable, not retryable,
// no params, field path or redacted context.
AppErrorV1 app_error_new(std::string_view code, ErrorCategory category, std::string_view message_key,
                         std::string_view correlation_id);
// Adds (or replaces) one parameter; params is created when absent.
AppErrorV1 app_error_with_param(AppErrorV1 error, std::string_view name, ParamValue value);

// The receipt of a command that started a task, kept per idempotency key.
// All four keys are required; unknown keys are skipped.
struct CommandAcceptedV1 {
  std::uint8_t schema_version = 1;
  std::string task_id;
  std::uint64_t accepted_revision = 0;
  TaskState initial_state = TaskState::queued;

  bool operator==(const CommandAcceptedV1&) const = default;
};

// The two keys the project identity probe reads from a project's marker
// document (read only). Both required; unknown keys are skipped.
struct IdentityProbe {
  std::string marked_at;
  std::uint32_t identity_version = 0;
};

}  // namespace qor::orchestrator

namespace qor::codec {

template <>
struct Words<orchestrator::ErrorCategory> {
  static constexpr std::string_view names[] = {"validation",  "conflict", "permission",
                                               "dependency",  "unavailable", "timeout",
                                               "cancelled",   "external_failure", "internal"};
};

template <>
struct Words<orchestrator::TaskState> {
  static constexpr std::string_view names[] = {"queued",    "preparing",  "running",
                                               "waiting_for_input", "paused", "succeeded",
                                               "succeeded_with_warnings", "failed", "cancelled"};
};

template <>
struct Untagged<orchestrator::ParamValue> {
  static constexpr std::string_view name = "ParamValue";
};

template <>
struct Record<orchestrator::AppErrorV1> {
  static constexpr std::string_view name = "AppErrorV1";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static const Members<orchestrator::AppErrorV1>& members();
};

template <>
struct Record<orchestrator::CommandAcceptedV1> {
  static constexpr std::string_view name = "CommandAcceptedV1";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static const Members<orchestrator::CommandAcceptedV1>& members();
};

template <>
struct Record<orchestrator::IdentityProbe> {
  static constexpr std::string_view name = "IdentityProbe";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static const Members<orchestrator::IdentityProbe>& members();
};

}  // namespace qor::codec
