#pragma once
// Production-job staging: what the provider puts into a Unity project before
// the one bridge command `execute_production_job` carries out an approved
// plan there, so that the editor package finds every input under `.qor` and
// can check it by digest.
//
//   write_production_plan    the plan document, byte for byte, as
//                            `.qor/bridge/plan-<commandId>.json`
//   stage_production_imports a source package unpacked into
//                            `.qor/imports/prodjob-<commandId>/` with its
//                            `manifest.sha256`
//   prepare_production_job   the schemaVersion 3 BridgeCommand that points at
//                            the plan
//
// Failures come back as plain message texts (the callers wrap them into
// their own errors); the texts are the system's own, Chinese as they stand,
// with the fullwidth punctuation that is part of them. Every step stops at
// its first failure and leaves what earlier steps wrote; nothing is retried
// and nothing here deletes staged files. Runs on the caller's thread without
// locks; stagings of different command identifiers never touch the same
// files, and a second staging of one identifier replaces the plan and
// unpacks into the same import folder again.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/fs/beneath_root.h"
#include "unity-bridge/bridge_request.h"

namespace qor::bridge {

// The only plan document version a production job accepts.
inline constexpr std::string_view PRODUCTION_PLAN_SCHEMA_VERSION = "0.3";
// The bridge protocol version of the production-job command.
inline constexpr std::uint8_t PRODUCTION_JOB_SCHEMA_VERSION = 3;

// Where a written plan is and what it hashes to.
struct PlanStaging {
  std::string plan_ref;   // ".qor/bridge/plan-<commandId>.json" (project-relative, "/")
  std::string plan_hash;  // "sha256:" and the 64 lowercase hex digits of the plan bytes
  bool operator==(const PlanStaging&) const = default;
};

// Where a source package was unpacked and the digest of its manifest.
struct ImportStaging {
  std::string staged_path;      // the import folder as a full path (U+FFFD for bytes that are not UTF-8)
  std::string manifest_sha256;  // 64 lowercase hex digits of manifest.sha256, no prefix
  bool operator==(const ImportStaging&) const = default;
};

// Writes `plan_bytes` unchanged to `<root>/.qor/bridge/plan-<commandId>.json`
// through `plan-<commandId>.json.tmp` (both replaced when present, by a
// rename: whatever stands at either name, a FIFO or a hard link, is never
// opened), after checking the command identifier (empty: "command_id is
// required"; outside the identifier rule: "invalid identifier") and that the
// bytes are a JSON document whose text member `schemaVersion` is "0.3".
// Creates the bridge folder as needed, without following a link below the
// open `project`: a linked `.qor` or `.qor/bridge` fails the folder step
// (ELOOP) and nothing is written. A failed move leaves the temporary file
// behind.
std::expected<PlanStaging, std::string> write_production_plan(const support::BeneathDir& project,
                                                              std::string_view command_id,
                                                              std::string_view plan_bytes);

// The production-job command: schemaVersion 3, `execute_production_job`,
// the given identifiers and dryRun, expectedProjectFingerprint exactly when
// one is given (an empty text counts as given), and the payload members
// planHash, planSchemaVersion and planRef; every other payload member empty
// or absent. Refuses empty identifiers, a plan version other than "0.3" and a
// real run (dry_run false) without a fingerprint.
std::expected<BridgeCommand, std::string> prepare_production_job(
    std::string_view command_id, std::string_view project_id, bool dry_run,
    const std::optional<std::string>& expected_project_fingerprint, const PlanStaging& staging,
    std::string_view plan_schema_version);

// Opens the package `package_name` of the open `package_folder` once
// (open_package_file: a link or a FIFO at its name is refused, never waited
// on) and checks that one file against
// `expected_sha256` (64 lowercase hex digits, compared byte for byte: no
// prefix, no case folding) before anything is written, then removes
// whatever an earlier import left at `<root>/.qor/imports/prodjob-<commandId>/`
// and unpacks that file there (import_unitypackage_to_staging) and returns
// that folder with the digest of its manifest.sha256. The
// command identifier is checked first (empty: "command_id 必填"; outside the
// identifier rule: "invalid identifier"). Everything in the project is
// reached below the open `project`, no name followed as a link.
std::expected<ImportStaging, std::string> stage_production_imports(const support::BeneathDir& package_folder,
                                                                   std::string_view package_name,
                                                                   const support::BeneathDir& project,
                                                                   std::string_view command_id,
                                                                   std::string_view expected_sha256);

// `<root>/.qor/imports/prodjob-<commandId>`.
std::filesystem::path production_import_folder(const std::filesystem::path& project_root,
                                               std::string_view command_id);

}  // namespace qor::bridge
