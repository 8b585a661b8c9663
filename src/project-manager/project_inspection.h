#pragma once
// Project inspection: every Unity project the Creator Companion or ALCOM
// lists, and what its folder holds: the editor version, the VPM manifest's
// packages and VRChat SDKs, a leftover mutation marker, this system's
// identity file. Also the inspection of one folder on its own (import-copy
// inspects the copy it made).
//
// Only reads, on the caller's thread, without locks (the marker and identity
// are read without the project lock, so a mutation running at that moment
// shows as a leftover). Nothing fails: problems are ManagerDiagnostic
// entries, of the report or of one project. Unlike the environment-managers
// snapshot, every registered path is listed, existing or not.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/environment/editor_targets.h"
#include "orchestrator/environment/manager_settings.h"
#include "support/codec/codec.h"
#include "support/fs/beneath_root.h"
#include "support/fs/root_name.h"
#include "support/json/json.h"
#include "support/time.h"

namespace qor::pm {

using orchestrator::EditorTargetClass;
using orchestrator::ManagerDiagnostic;
using orchestrator::ProjectAssociation;

inline constexpr std::string_view PROJECT_INSPECTION_SCHEMA = "qor.project-inspection/v0.2";
inline constexpr std::string_view MANIFEST_UNREADABLE = "qor.project_inspection.manifest_unreadable";
inline constexpr std::string_view MANIFEST_SCHEMA_UNEXPECTED = "qor.project_inspection.manifest_schema_unexpected";

struct ManifestPackage {
  std::string package_id;
  std::string version;
  friend bool operator==(const ManifestPackage&, const ManifestPackage&) = default;
};

struct VrchatSdkFinding {
  std::string package_id;
  std::string source;  // "locked" or "dependencies"
  std::string version;
  friend bool operator==(const VrchatSdkFinding&, const VrchatSdkFinding&) = default;
};

enum class MutationStatus { none, leftover, unreadable };

struct QorIdentityFinding {
  enum class Status { present, absent, unreadable };
  Status status = Status::absent;
  std::string marked_at;            // present only
  std::optional<std::string> note;  // present only
  friend bool operator==(const QorIdentityFinding&, const QorIdentityFinding&) = default;
};

struct ProjectInspectionV01 {
  std::string path;  // exactly as registered
  std::string name;  // display text of the last component; the whole path when none
  bool path_present = false;
  std::vector<ProjectAssociation> associations;  // ascending, no repeats
  std::optional<std::string> unity_version;
  std::optional<EditorTargetClass> unity_classification;
  bool manifest_present = false;
  bool manifest_schema_ok = false;
  std::vector<ManifestPackage> dependencies;  // by packageId, byte order
  std::vector<ManifestPackage> locked;        // by packageId, byte order
  std::vector<VrchatSdkFinding> vrchat_sdks;  // by packageId, byte order
  MutationStatus mutation_status = MutationStatus::none;
  QorIdentityFinding qor_identity;
  std::vector<ManagerDiagnostic> diagnostics;
  friend bool operator==(const ProjectInspectionV01&, const ProjectInspectionV01&) = default;
};

// schemaVersion, productionTarget and migrationSources are fixed and written
// by the encoder.
struct ProjectInspectionSnapshotV01 {
  std::string captured_at;
  std::vector<ProjectInspectionV01> projects;  // ascending byte order of path
  std::vector<ManagerDiagnostic> diagnostics;  // settings files and local folders
};

// Reads both managers' settings (candidates in order), gathers the
// registered paths (the Creator Companion's userProjects, or the folders
// under its localProjectFolders, then ALCOM's userProjects), inspects each
// once, and stamps the report with `clock` last.
ProjectInspectionSnapshotV01 inspect_registered_projects(const std::vector<std::string>& vcc_candidates,
                                                         const std::vector<std::string>& alcom_candidates,
                                                         const support::Clock& clock);

// The inspection of one folder registered by `associations`, the one
// `project` names (its own name looked at as it stands, a link there no
// project folder); what lies below it is read below the opened folder, no
// link followed.
ProjectInspectionV01 inspect_project_folder(const support::RootName& project,
                                           std::vector<ProjectAssociation> associations);
// The same for a project the caller has open (a copy it made), reported
// under `path`.
ProjectInspectionV01 inspect_project_folder(const support::BeneathDir& folder, const std::string& path,
                                           std::vector<ProjectAssociation> associations = {});

// The packages of the manifest member `field` ("dependencies" or "locked"):
// members with text values, sorted by id; anything else is skipped or
// reported in `diagnostics`, detail opened by `manifest_path`.
std::vector<ManifestPackage> read_manifest_packages(const support::json::Value& manifest, std::string_view field,
                                                    std::string_view manifest_path,
                                                    std::vector<ManagerDiagnostic>& diagnostics);

// The reply forms: every key always written, in the record's order, absent
// values as null; qorIdentity as {"status"} alone unless present.
support::json::Value project_inspection_json(const ProjectInspectionV01& project);
support::json::Value project_inspection_snapshot_json(const ProjectInspectionSnapshotV01& snapshot);

}  // namespace qor::pm

namespace qor::codec {

template <>
struct Words<pm::MutationStatus> {
  static constexpr std::string_view names[] = {"none", "leftover", "unreadable"};
};

template <>
struct Record<pm::ManifestPackage> {
  static constexpr std::string_view name = "ManifestPackage";
  static const Members<pm::ManifestPackage>& members();
};

template <>
struct Record<pm::VrchatSdkFinding> {
  static constexpr std::string_view name = "VrchatSdkFinding";
  static const Members<pm::VrchatSdkFinding>& members();
};

}  // namespace qor::codec
