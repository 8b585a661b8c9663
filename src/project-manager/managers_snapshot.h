#pragma once
// The environment-managers snapshot: the Unity editors under the editor
// roots, the two project managers' settings, and the registered projects that
// carry a Unity project's markers. Only reads, on the caller's thread, afresh
// on every call; never fails: problems become diagnostics in the report, in
// the order met (editor roots and entries, Creator Companion settings, ALCOM
// settings, project registrations).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/environment/editor_targets.h"
#include "orchestrator/environment/manager_settings.h"
#include "support/codec/codec.h"
#include "support/json/json.h"
#include "support/time.h"

namespace qor::pm {

inline constexpr std::string_view ENVIRONMENT_MANAGERS_SCHEMA = "qor.environment-managers-snapshot/v0.1";
inline constexpr std::string_view EDITOR_ROOT_READ_FAILED = "qor.env_managers.editor_root_read_failed";
inline constexpr std::string_view EDITOR_ENTRY_UNPARSEABLE = "qor.env_managers.editor_entry_unparseable";

struct EditorFinding {
  std::string version;  // the folder's name, as display text
  orchestrator::EditorTargetClass classification = orchestrator::EditorTargetClass::other_unity_version;
  bool china_distribution = false;
  std::string guidance_code;
  std::string path;  // display text of the editor folder
  friend bool operator==(const EditorFinding&, const EditorFinding&) = default;
};

struct ProjectFinding {
  std::string path;
  std::vector<orchestrator::ProjectAssociation> associations;
  std::optional<std::string> unity_version;
  std::optional<orchestrator::EditorTargetClass> unity_classification;
  friend bool operator==(const ProjectFinding&, const ProjectFinding&) = default;
};

// schemaVersion, productionTarget and migrationSources are fixed and written
// by the encoder.
struct EnvironmentManagersSnapshotV01 {
  std::string captured_at;
  std::vector<std::string> editor_roots;  // display texts, in the order given
  std::vector<EditorFinding> editors;     // by class, then year, release, patch, build
  orchestrator::VccCapability vcc;
  orchestrator::AlcomCapability alcom;
  std::vector<ProjectFinding> projects;  // ascending byte order of path
  std::vector<orchestrator::ManagerDiagnostic> diagnostics;
};

// Scans the roots, reads both settings files (candidates in order), registers
// their projects, and stamps the report with `clock` last.
EnvironmentManagersSnapshotV01 snapshot_environment_managers(const std::vector<std::string>& vcc_candidates,
                                                             const std::vector<std::string>& alcom_candidates,
                                                             const std::vector<std::string>& editor_roots,
                                                             const support::Clock& clock);

// The reply form: every key in the record's order, absent values as null.
support::json::Value serialize_environment_managers_snapshot_v01(const EnvironmentManagersSnapshotV01& snapshot);

}  // namespace qor::pm

namespace qor::codec {

template <>
struct Record<pm::EditorFinding> {
  static constexpr std::string_view name = "EditorFinding";
  static const Members<pm::EditorFinding>& members();
};

template <>
struct Record<pm::ProjectFinding> {
  static constexpr std::string_view name = "ProjectFinding";
  static const Members<pm::ProjectFinding>& members();
};

template <>
struct Record<orchestrator::AlcomCapability> {
  static constexpr std::string_view name = "AlcomCapability";
  static const Members<orchestrator::AlcomCapability>& members();
};

}  // namespace qor::codec
