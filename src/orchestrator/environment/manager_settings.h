#pragma once
// The settings files of the two project managers, the Creator Companion
// ("settings.json") and ALCOM ("setting.json"), read only, as capability
// records: whether a file was found and usable, which project paths it
// lists, and what was wrong with it. Also the check of one registered project
// folder for the markers of a Unity project.
//
// Nothing here fails: every problem becomes a ManagerDiagnostic appended to
// the caller's list (and, where the record has one, an error code). Each call
// reads the files afresh on the caller's thread and keeps nothing.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/environment/editor_targets.h"
#include "orchestrator/environment/locations.h"
#include "orchestrator/production_docs/enumerations.h"
#include "support/codec/codec.h"
#include "support/fs/root_sources.h"
#include "support/json/json.h"

namespace qor::orchestrator {

struct ManagerDiagnostic {
  std::string code;  // a "qor.env_managers." code
  DiagnosticSeverity severity = DiagnosticSeverity::warning;
  std::string detail;  // an English sentence starting with the path concerned
  friend bool operator==(const ManagerDiagnostic&, const ManagerDiagnostic&) = default;
};

enum class VccPresence { found, not_found, read_failed };

struct VccCapability {
  VccPresence presence = VccPresence::not_found;
  std::optional<std::string> settings_path;    // display text of the file used
  std::optional<std::string> projects_source;  // "userProjects" or "localProjectFolders"
  std::vector<std::string> user_projects;
  std::vector<std::string> local_project_folders;
  std::optional<std::string> error_code;
  friend bool operator==(const VccCapability&, const VccCapability&) = default;
};

struct AlcomCapability {
  VccPresence presence = VccPresence::not_found;
  std::optional<std::string> settings_path;
  std::vector<std::string> top_level_keys;  // ascending byte order
  std::vector<std::string> user_projects;
  std::optional<std::string> error_code;  // only when the file could not be read
  friend bool operator==(const AlcomCapability&, const AlcomCapability&) = default;
};

inline constexpr std::string_view VCC_SETTINGS_READ_FAILED = "qor.env_managers.vcc_settings_read_failed";
inline constexpr std::string_view VCC_SETTINGS_SCHEMA_UNEXPECTED = "qor.env_managers.vcc_settings_schema_unexpected";
inline constexpr std::string_view MANAGER_SETTINGS_READ_FAILED = "qor.env_managers.manager_settings_read_failed";
inline constexpr std::string_view ALCOM_PROJECTS_NOT_RECOGNIZED = "qor.env_managers.alcom_projects_not_recognized";
inline constexpr std::string_view PROJECT_PATH_MISSING = "qor.env_managers.project_path_missing";
inline constexpr std::string_view PROJECT_MARKERS_INCOMPLETE = "qor.env_managers.project_markers_incomplete";
inline constexpr std::string_view PROJECT_VERSION_UNPARSEABLE = "qor.env_managers.project_version_unparseable";

// The ALCOM settings candidates: "<base>/alcom/setting.json" with the base
// APPDATA (when set and valid UTF-8, even empty), else the XDG config folder
// (xdg_config_home: XDG_CONFIG_HOME when absolute, else ~/.config). Exactly
// one path.
std::vector<std::string> resolve_alcom_settings_path(const EnvironmentVariables& env);

// The Creator Companion settings over `candidates` (the first that is a
// regular file; links, folders and unreadable metadata are skipped).
VccCapability read_vcc_settings_projects(const std::vector<std::string>& candidates,
                                         std::vector<ManagerDiagnostic>& diagnostics);

// The ALCOM settings over `candidates`, chosen as above.
AlcomCapability read_alcom_settings_projects(const std::vector<std::string>& candidates,
                                             std::vector<ManagerDiagnostic>& diagnostics);

// The text entries of one key's value (none: the key is absent). Other
// entries are skipped with one warning; a value that is no array gives none
// and a warning. `path` opens every detail.
std::vector<std::string> read_project_path_array(const support::json::Value* value, std::string_view key,
                                                 std::string_view path, std::vector<ManagerDiagnostic>& diagnostics);

// The top-level keys of an object in ascending byte order; none otherwise.
std::vector<std::string> sorted_json_keys(const support::json::Value& value);

// The trimmed rest of the first line (lines split at "\n", one "\r" before it
// dropped) that starts with "m_EditorVersion:" exactly; empty without one.
std::string editor_version_text(std::string_view project_version_text);

// Which manager registered a project; the order is the order entries keep.
enum class ProjectAssociation { vcc_registered, alcom_registered };

// One registered project as the environment-managers snapshot collects it.
struct ManagedProjectEntry {
  std::vector<ProjectAssociation> associations;  // ascending, no repeats
  std::optional<std::string> editor_version;     // the first parseable version seen
  std::optional<EditorTargetClass> target_class;
  friend bool operator==(const ManagedProjectEntry&, const ManagedProjectEntry&) = default;
};

using ManagedProjects = std::map<std::string, ManagedProjectEntry>;

// Adds the project at `path` to `projects` with `association` when it is a
// folder (not a link) holding "Packages/vpm-manifest.json" and a UTF-8
// "ProjectSettings/ProjectVersion.txt"; otherwise only a warning.
void register_project(const support::SettingsText& listed, ProjectAssociation association,
                      std::vector<ManagerDiagnostic>& diagnostics, ManagedProjects& projects);

// The wire forms: every key always written, absent values as null, lists
// as arrays in list order.
support::json::Value vcc_capability_json(const VccCapability& capability);
support::json::Value manager_diagnostic_json(const ManagerDiagnostic& diagnostic);
support::json::Value manager_diagnostics_json(const std::vector<ManagerDiagnostic>& diagnostics);

}  // namespace qor::orchestrator

namespace qor::codec {

template <>
struct Words<orchestrator::ProjectAssociation> {
  static constexpr std::string_view names[] = {"vcc_registered", "alcom_registered"};
};

template <>
struct Words<orchestrator::EditorTargetClass> {
  static constexpr std::string_view names[] = {"production_target", "migration_source", "other_unity_version",
                                               "tuanjie_family"};
};

template <>
struct Words<orchestrator::VccPresence> {
  static constexpr std::string_view names[] = {"found", "not_found", "read_failed"};
};

template <>
struct Record<orchestrator::VccCapability> {
  static constexpr std::string_view name = "VccCapability";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static const Members<orchestrator::VccCapability>& members();
};

template <>
struct Record<orchestrator::ManagerDiagnostic> {
  static constexpr std::string_view name = "ManagerDiagnostic";
  static constexpr auto unknown_keys = UnknownKeys::refuse;
  static const Members<orchestrator::ManagerDiagnostic>& members();
};

}  // namespace qor::codec
