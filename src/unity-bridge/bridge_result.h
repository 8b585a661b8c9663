#pragma once
// The bridge result document: the editor package's answer to one request,
// `.qor/bridge/<commandId>.result.json`, read by the provider after the
// editor has exited and kept as a UnityResult. The provider's readers take
// the envelope from the typed members and read `data` (kept as written, any
// JSON value, object members in document order) by member name.
//
// The editor package writes the facts `steps`, `replayed`, `snapshotId`,
// `restoredFrom` and `projectFingerprintBefore` inside `data` only. The typed
// members of those names are filled from top-level keys alone and never
// copied out of `data`, so for the editor package's own results they stay
// empty / absent; a reader that needs one of these facts reads `data`.
//
// Reading (parse_unity_result) is the record codec's text decoding:
//   - white space (space, tab, line feed, carriage return) around the value is
//     skipped; anything else after it is "trailing characters"; a byte-order
//     mark is not white space;
//   - at most 127 nested arrays/objects, the outermost counting as the
//     first; the 128th level is "recursion limit exceeded";
//   - an object, or an array read by position in member order: a short array
//     fails with "invalid length <n>, expected struct UnityResult with 11
//     elements" while a required member is missing, and leaves the later
//     members absent otherwise;
//   - keys are exact; unknown keys are skipped with their values (the
//     editor's `operation` among them); a known key given twice is
//     "duplicate field `<key>`"; the first missing required member in
//     member order is "missing field `<key>`";
//   - enumerations are their exact lowercase wire texts (or {"text": null});
//   - schemaVersion is an integer 0 to 255 (u8);
//   - null reads as absent for the optional members 8 to 11 and for `data`,
//     and is refused for every other member (`steps: null` included);
//   - every message ends with " at line <l> column <c>".
// The nested records follow the same rules; the diagnostics are the
// production documents' Diagnostic (code, severity, message, all required,
// unknown keys skipped).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/build_evidence.h"
#include "support/codec/codec.h"

namespace qor::bridge {

enum class UnityResultStatus : std::uint8_t { succeeded, failed, rejected };
enum class StepStatus : std::uint8_t { pending, executed, failed, skipped };
enum class ResolvedSourceKind : std::uint8_t { original, generated_vpm };

// "Succeeded", "Failed" or "Rejected": the text under which the material
// pipeline records a bridge job's status.
std::string_view unity_result_status_display_name(UnityResultStatus status);

// Where a plan job's material came from.
struct UnityResolvedSource {
  ResolvedSourceKind source_kind = ResolvedSourceKind::original;
  std::string artifact_sha256;
  std::optional<std::string> warehouse_item_id;  // an empty text stays an empty text
  bool operator==(const UnityResolvedSource&) const = default;
};

// One job of an executed plan.
struct UnityStepReceipt {
  std::string kind;  // the job kind as the plan names it
  StepStatus status = StepStatus::pending;
  std::optional<std::string> warning;
  std::optional<UnityResolvedSource> resolved_source;
  bool operator==(const UnityStepReceipt&) const = default;
};

// The provider's record of one result document, members in document order.
struct UnityResult {
  std::uint8_t schema_version = 0;  // any value 0 to 255; callers check the one they demand
  std::string command_id;           // not checked here; callers compare it with their command
  UnityResultStatus status = UnityResultStatus::failed;
  std::vector<std::string> changed_paths;            // in the editor's order
  std::vector<orchestrator::Diagnostic> diagnostics;  // in the editor's order
  codec::Value data;                                  // null when absent
  std::vector<UnityStepReceipt> steps;
  std::optional<bool> replayed;
  std::optional<std::string> snapshot_id;
  std::optional<std::string> restored_from;
  std::optional<std::string> project_fingerprint_before;
  bool operator==(const UnityResult&) const = default;
};

// Decodes the whole bytes of a result file (rules at the top of this file).
// On failure the error holds the complete message with its position.
std::expected<UnityResult, codec::CodecError> parse_unity_result(std::string_view bytes);

// The provider's own JSON value of a result, for replies and records: members
// in document order, `data` always (null when absent), `steps` left out when
// empty, members 8 to 11 left out when absent. codec::encode gives the same.
codec::Value encode_unity_result(const UnityResult& result);

// `<root>/.qor/bridge/<commandId>.result.json`.
std::filesystem::path bridge_result_path(const std::filesystem::path& project_root, std::string_view command_id);

}  // namespace qor::bridge

template <>
struct qor::codec::Words<qor::bridge::UnityResultStatus> {
  static constexpr std::string_view names[] = {"succeeded", "failed", "rejected"};
};
template <>
struct qor::codec::Words<qor::bridge::StepStatus> {
  static constexpr std::string_view names[] = {"pending", "executed", "failed", "skipped"};
};
template <>
struct qor::codec::Words<qor::bridge::ResolvedSourceKind> {
  static constexpr std::string_view names[] = {"original", "generated_vpm"};
};

// Optional members are `defaulted` so that a short array form leaves them
// absent; on output they are left out when absent.
template <>
struct qor::codec::Record<qor::bridge::UnityResolvedSource> {
  using T = qor::bridge::UnityResolvedSource;
  static constexpr std::string_view name = "UnityResolvedSource";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("sourceKind", &T::source_kind),
                                            required("artifactSha256", &T::artifact_sha256),
                                            defaulted("warehouseItemId", &T::warehouse_item_id, omit_when_none));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::bridge::UnityStepReceipt> {
  using T = qor::bridge::UnityStepReceipt;
  static constexpr std::string_view name = "UnityStepReceipt";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("kind", &T::kind), required("status", &T::status),
                                            defaulted("warning", &T::warning, omit_when_none),
                                            defaulted("resolvedSource", &T::resolved_source, omit_when_none));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::bridge::UnityResult> {
  using T = qor::bridge::UnityResult;
  static constexpr std::string_view name = "UnityResult";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(
        required("schemaVersion", &T::schema_version, u8), required("commandId", &T::command_id),
        required("status", &T::status), required("changedPaths", &T::changed_paths),
        required("diagnostics", &T::diagnostics), defaulted("data", &T::data),
        defaulted("steps", &T::steps, omit_when_empty), defaulted("replayed", &T::replayed, omit_when_none),
        defaulted("snapshotId", &T::snapshot_id, omit_when_none),
        defaulted("restoredFrom", &T::restored_from, omit_when_none),
        defaulted("projectFingerprintBefore", &T::project_fingerprint_before, omit_when_none));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};
