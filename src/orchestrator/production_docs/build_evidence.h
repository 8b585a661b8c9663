#pragma once
// Evidence a material build keeps in its build record: the protective
// snapshot, each bridge job with its diagnostics, the generated local VPM
// package and the validation. All five records skip unknown keys and are
// written with every key.

#include <optional>
#include <string>
#include <vector>

#include "orchestrator/production_docs/enumerations.h"
#include "support/codec/codec.h"

namespace qor::orchestrator {

// One diagnostic a bridge job reported.
struct Diagnostic {
  std::string code;
  DiagnosticSeverity severity = DiagnosticSeverity::info;
  std::string message;
  bool operator==(const Diagnostic&) const = default;
};

// The snapshot taken before the build changed the project. `restoreSucceeded`
// is none when no restore was attempted; written as null then, and its array
// position is still needed.
struct BuildSnapshotEvidenceV01 {
  std::string snapshot_id;
  bool verified = false;
  bool restore_attempted = false;
  std::optional<bool> restore_succeeded;
  bool operator==(const BuildSnapshotEvidenceV01&) const = default;
};

// One bridge command of the build. `operation` and `status` are free text
// ("ImportUnityPackage", "Succeeded", …).
struct BridgeJobEvidenceV01 {
  std::string command_id;
  std::string operation;
  std::string status;
  std::vector<std::string> changed_paths;
  std::vector<Diagnostic> diagnostics;
  bool operator==(const BridgeJobEvidenceV01&) const = default;
};

// A copy of a package in the project that the install replaced and kept,
// rather than deleting, because it held a change of the user's: the
// package id and the folder it was moved to.
struct KeptPackageCopyV01 {
  std::string package_id;  // empty for a legacy folder or file
  std::string folder;
  std::optional<std::string> legacy_path;  // a legacy folder's or file's place in the project
  bool operator==(const KeptPackageCopyV01&) const = default;
};

// The local VPM package the build generated and installed.
struct LocalVpmEvidenceV01 {
  std::string package_id;
  std::string display_name;
  std::string version;
  std::string manifest_sha256;
  std::string tree_sha256;
  std::string archive_sha256;
  std::string installed_version;
  std::vector<KeptPackageCopyV01> kept_copies;  // written only when there are
  bool operator==(const LocalVpmEvidenceV01&) const = default;
};

// The check that the imported material loads in Unity.
struct BuildValidationEvidenceV01 {
  std::string level;
  bool unity_validated = false;
  std::vector<std::string> expected_assets_loaded;
  std::vector<std::string> diagnostic_codes;
  bool operator==(const BuildValidationEvidenceV01&) const = default;
};

}  // namespace qor::orchestrator

template <>
struct qor::codec::Record<qor::orchestrator::Diagnostic> {
  using T = qor::orchestrator::Diagnostic;
  static constexpr std::string_view name = "Diagnostic";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("code", &T::code), required("severity", &T::severity),
                                            required("message", &T::message));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::orchestrator::BuildSnapshotEvidenceV01> {
  using T = qor::orchestrator::BuildSnapshotEvidenceV01;
  static constexpr std::string_view name = "BuildSnapshotEvidenceV01";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("snapshotId", &T::snapshot_id), required("verified", &T::verified),
                                            required("restoreAttempted", &T::restore_attempted),
                                            optional("restoreSucceeded", &T::restore_succeeded));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::orchestrator::BridgeJobEvidenceV01> {
  using T = qor::orchestrator::BridgeJobEvidenceV01;
  static constexpr std::string_view name = "BridgeJobEvidenceV01";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("commandId", &T::command_id), required("operation", &T::operation),
                                            required("status", &T::status), required("changedPaths", &T::changed_paths),
                                            required("diagnostics", &T::diagnostics));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::orchestrator::KeptPackageCopyV01> {
  using T = qor::orchestrator::KeptPackageCopyV01;
  static constexpr std::string_view name = "KeptPackageCopyV01";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("packageId", &T::package_id), required("folder", &T::folder),
                                            optional("legacyPath", &T::legacy_path, omit_when_none));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::orchestrator::LocalVpmEvidenceV01> {
  using T = qor::orchestrator::LocalVpmEvidenceV01;
  static constexpr std::string_view name = "LocalVpmEvidenceV01";
  static const Members<T>& members() {
    static const auto m =
        codec::members<T>(required("packageId", &T::package_id), required("displayName", &T::display_name),
                          required("version", &T::version), required("manifestSha256", &T::manifest_sha256),
                          required("treeSha256", &T::tree_sha256), required("archiveSha256", &T::archive_sha256),
                          required("installedVersion", &T::installed_version),
                          defaulted("keptCopies", &T::kept_copies, omit_when_empty));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::orchestrator::BuildValidationEvidenceV01> {
  using T = qor::orchestrator::BuildValidationEvidenceV01;
  static constexpr std::string_view name = "BuildValidationEvidenceV01";
  static const Members<T>& members() {
    static const auto m =
        codec::members<T>(required("level", &T::level), required("unityValidated", &T::unity_validated),
                          required("expectedAssetsLoaded", &T::expected_assets_loaded),
                          required("diagnosticCodes", &T::diagnostic_codes));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};
