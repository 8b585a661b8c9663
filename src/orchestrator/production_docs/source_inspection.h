#pragma once
// The inspection of a material source folder, kept as the `source` of every
// build record: the package files found in it, the executable content
// spotted in them and the dependencies it declares. All four records skip
// unknown keys and are written with every key, arrays even when empty.

#include <cstdint>
#include <string>
#include <vector>

#include "orchestrator/production_docs/enumerations.h"
#include "support/codec/codec.h"

namespace qor::orchestrator {

// One package file of the inspected source.
struct SourcePackageEvidenceV01 {
  std::string relative_path;  // relative to the inspected folder
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::vector<std::string> asset_paths;
  bool operator==(const SourcePackageEvidenceV01&) const = default;
};

// One piece of executable content found in a package.
struct ExecutableRiskEvidence {
  std::string package_path;
  std::string asset_path;
  ExecutableRiskKind kind = ExecutableRiskKind::c_sharp_source;
  bool operator==(const ExecutableRiskEvidence&) const = default;
};

// One dependency the source declares in its own dependency file.
struct DeclaredDependencyV01 {
  std::string package_id;
  std::string version_range;  // as written by the source
  bool operator==(const DeclaredDependencyV01&) const = default;
};

// The whole inspection. `schemaVersion` is taken as it comes.
struct SourceFolderInspectionV01 {
  std::string schema_version;
  std::string display_name;
  std::string source_fingerprint;
  std::string risk_fingerprint;
  std::vector<SourcePackageEvidenceV01> packages;
  std::vector<ExecutableRiskEvidence> executable_risks;
  std::vector<DeclaredDependencyV01> declared_dependencies;
  bool operator==(const SourceFolderInspectionV01&) const = default;
};

}  // namespace qor::orchestrator

template <>
struct qor::codec::Record<qor::orchestrator::SourcePackageEvidenceV01> {
  using T = qor::orchestrator::SourcePackageEvidenceV01;
  static constexpr std::string_view name = "SourcePackageEvidenceV01";
  static const Members<T>& members() {
    static const auto m =
        codec::members<T>(required("relativePath", &T::relative_path), required("sizeBytes", &T::size_bytes, u64),
                          required("sha256", &T::sha256), required("assetPaths", &T::asset_paths));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::orchestrator::ExecutableRiskEvidence> {
  using T = qor::orchestrator::ExecutableRiskEvidence;
  static constexpr std::string_view name = "ExecutableRiskEvidence";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("packagePath", &T::package_path),
                                            required("assetPath", &T::asset_path), required("kind", &T::kind));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::orchestrator::DeclaredDependencyV01> {
  using T = qor::orchestrator::DeclaredDependencyV01;
  static constexpr std::string_view name = "DeclaredDependencyV01";
  static const Members<T>& members() {
    static const auto m =
        codec::members<T>(required("packageId", &T::package_id), required("versionRange", &T::version_range));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::orchestrator::SourceFolderInspectionV01> {
  using T = qor::orchestrator::SourceFolderInspectionV01;
  static constexpr std::string_view name = "SourceFolderInspectionV01";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(
        required("schemaVersion", &T::schema_version), required("displayName", &T::display_name),
        required("sourceFingerprint", &T::source_fingerprint), required("riskFingerprint", &T::risk_fingerprint),
        required("packages", &T::packages), required("executableRisks", &T::executable_risks),
        required("declaredDependencies", &T::declared_dependencies));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};
