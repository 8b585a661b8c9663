/*
 * Collects the installed editors and the projects registered with the Creator Companion and ALCOM
 * into one snapshot, and turns it into JSON. Editor roots are scanned first, then both managers'
 * settings are read, and the projects are gathered from those settings. Problems met on the way do
 * not stop the work: they are appended to one shared diagnostics list, whose order is therefore
 * the order of these stages. The record tables at the top name the JSON keys that the serializer
 * writes.
 */
#include "project-manager/managers_snapshot.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <tuple>

#include "project-manager/manager_files.h"
#include "support/utf8.h"

namespace qor::codec {

using orchestrator::AlcomCapability;
using pm::EditorFinding;
using pm::ProjectFinding;

// The table is built on the first call and kept for the life of the program, so the returned
// reference stays valid. The quoted names are the report's keys and are independent of the member
// names, so renaming a member leaves the output alone.
const Members<EditorFinding>& Record<EditorFinding>::members() {
  static const auto m = codec::members<EditorFinding>(
      required("version", &EditorFinding::version), required("classification", &EditorFinding::classification),
      required("chinaDistribution", &EditorFinding::china_distribution),
      required("guidanceCode", &EditorFinding::guidance_code), required("path", &EditorFinding::path));
  return m;
}

const Members<ProjectFinding>& Record<ProjectFinding>::members() {
  static const auto m = codec::members<ProjectFinding>(
      required("path", &ProjectFinding::path), required("associations", &ProjectFinding::associations),
      optional("unityVersion", &ProjectFinding::unity_version),
      optional("unityClassification", &ProjectFinding::unity_classification));
  return m;
}

const Members<AlcomCapability>& Record<AlcomCapability>::members() {
  static const auto m = codec::members<AlcomCapability>(
      required("presence", &AlcomCapability::presence), optional("settingsPath", &AlcomCapability::settings_path),
      required("topLevelKeys", &AlcomCapability::top_level_keys),
      required("userProjects", &AlcomCapability::user_projects), optional("errorCode", &AlcomCapability::error_code));
  return m;
}

}  // namespace qor::codec

namespace qor::pm {

namespace {

namespace fs = std::filesystem;
using orchestrator::DiagnosticSeverity;
using orchestrator::ManagerDiagnostic;
using support::json::Value;

// Pairs a finding with its parsed version, because the finding holds the version only as text and
// the sort needs its parts.
struct ScannedEditor {
  EditorFinding finding;
  orchestrator::UnityVersion version;
};

// Adds one entry for each usable editor folder directly under `root`. The same version under two
// roots gives two entries, since nothing is merged.
void scan_editor_root(const std::string& root, std::vector<ScannedEditor>& editors,
                      std::vector<ManagerDiagnostic>& diagnostics) {
  const auto names = list_folder_names(root);
  if (!names) {
    // A root that does not exist is normal and leaves no trace; any other listing failure is an
    // error diagnostic, and the other roots are still scanned.
    if (is_not_found_error(names.error())) return;
    diagnostics.push_back({std::string(EDITOR_ROOT_READ_FAILED), DiagnosticSeverity::error,
                           display_path(root) + ": " + std::strerror(names.error())});
    return;
  }
  for (const auto& name : *names) {
    const fs::path entry = fs::path(root) / name;
    // Only a folder that contains an "Editor" folder counts as an installation. Other entries are
    // passed over before their name is parsed, so stray files and folders cause no warning.
    if (!is_folder(entry) || !is_folder(entry / "Editor")) continue;
    const std::string version_text = support::to_utf8_lossy(name);
    const auto version = orchestrator::parse_unity_version(version_text);
    // Here the folder does look like an editor, so a name that is no version is worth a warning.
    // The editor is left out because it can be neither classified nor sorted.
    if (!version) {
      diagnostics.push_back({std::string(EDITOR_ENTRY_UNPARSEABLE), DiagnosticSeverity::warning,
                             display_path(entry) + ": editor directory name is not a complete version string"});
      continue;
    }
    const auto target = orchestrator::classify_editor_target(*version);
    editors.push_back({{version_text, target.target_class, version->china_revision.has_value(),
                        std::string(target.guidance_code), display_path(entry)},
                       *version});
  }
}

// The projects both managers' settings register, each entry as its reader
// parsed it, or one name listed in a folder of projects an entry names
// (SettingsReading::entry_in_folder): the door check holds the settings'
// makers to this reader.
[[gnu::noinline]]
orchestrator::ManagedProjects managed_projects(const orchestrator::VccCapability& vcc,
                                               const orchestrator::AlcomCapability& alcom,
                                               std::vector<ManagerDiagnostic>& diagnostics) {
  orchestrator::ManagedProjects projects;
  const auto vcc_registered = orchestrator::ProjectAssociation::vcc_registered;
  // The source named by the settings reader decides which one list is used; the two are never
  // combined. With any other source the Creator Companion contributes no project.
  if (vcc.projects_source == "userProjects") {
    for (const auto& path : vcc.user_projects)
      orchestrator::register_project(support::SettingsReading::entry(path), vcc_registered, diagnostics, projects);
  } else if (vcc.projects_source == "localProjectFolders") {
    for (const auto& folder : vcc.local_project_folders) {
      const auto names = list_folder_names(folder);
      // Unlike a missing editor root, a missing project folder is reported, because the settings
      // name it explicitly. The remaining folders are still read.
      if (!names) {
        diagnostics.push_back({std::string(orchestrator::PROJECT_PATH_MISSING), DiagnosticSeverity::warning,
                               folder + ": " + std::strerror(names.error())});
        continue;
      }
      const auto entry = support::SettingsReading::entry(folder);
      for (const auto& name : *names) {
        auto project = support::SettingsReading::entry_in_folder(entry, name);
        // Files among the projects, and names that give no entry, are skipped silently. The folder
        // test comes before the UTF-8 test, so a file with an ill-formed name causes no warning.
        if (!project || !is_folder(fs::path(project->text()))) continue;
        if (!support::is_valid_utf8(name)) {
          // Reported by the name the snapshot can show, which names no folder.
          diagnostics.push_back({std::string(orchestrator::PROJECT_PATH_MISSING), DiagnosticSeverity::warning,
                                 display_path(fs::path(project->text())) + ": registered project path does not exist"});
          continue;
        }
        orchestrator::register_project(*project, vcc_registered, diagnostics, projects);
      }
    }
  }
  // ALCOM's projects go into the same `projects` as the Creator Companion's, after them, so their
  // diagnostics come later as well.
  for (const auto& path : alcom.user_projects)
    orchestrator::register_project(support::SettingsReading::entry(path),
                                   orchestrator::ProjectAssociation::alcom_registered, diagnostics, projects);
  return projects;
}

}  // namespace

// Runs the stages in a fixed order, as each needs the one before: projects can be gathered only
// once both settings are read. Nothing is returned as a failure; the caller finds problems in the
// diagnostics.
EnvironmentManagersSnapshotV01 snapshot_environment_managers(const std::vector<std::string>& vcc_candidates,
                                                             const std::vector<std::string>& alcom_candidates,
                                                             const std::vector<std::string>& editor_roots,
                                                             const support::Clock& clock) {
  EnvironmentManagersSnapshotV01 snapshot;
  std::vector<ScannedEditor> editors;
  for (const auto& root : editor_roots) scan_editor_root(root, editors, snapshot.diagnostics);
  // Sorts by classification first and by version within it, so in one class 2019.4.31f1 comes
  // before 2022.3.6f1 because the year is compared first. Editors equal in all five keys keep the
  // scan order: roots as given, then names in byte order.
  std::stable_sort(editors.begin(), editors.end(), [](const ScannedEditor& a, const ScannedEditor& b) {
    return std::tuple(a.finding.classification, a.version.year, a.version.release, a.version.patch, a.version.build) <
           std::tuple(b.finding.classification, b.version.year, b.version.release, b.version.patch, b.version.build);
  });
  // The findings are moved out only now, since the sort still reads their classification. The
  // parsed versions are dropped with the local list.
  for (auto& editor : editors) snapshot.editors.push_back(std::move(editor.finding));

  snapshot.vcc = orchestrator::read_vcc_settings_projects(vcc_candidates, snapshot.diagnostics);
  snapshot.alcom = orchestrator::read_alcom_settings_projects(alcom_candidates, snapshot.diagnostics);

  const orchestrator::ManagedProjects projects = managed_projects(snapshot.vcc, snapshot.alcom, snapshot.diagnostics);

  for (auto& [path, entry] : projects)
    snapshot.projects.push_back({path, std::move(entry.associations), entry.editor_version, entry.target_class});
  // The roots are echoed as display text, so a root with ill-formed UTF-8 can still be written as
  // JSON. Roots that could not be read are listed too.
  for (const auto& root : editor_roots) snapshot.editor_roots.push_back(display_path(root));
  // Stamped after the last read, so the time is that of the finished snapshot and not of its
  // start.
  snapshot.captured_at = clock.now_text();
  return snapshot;
}

// Only converts and reads nothing from disk. The common head comes first and the snapshot's own
// keys are added after it.
Value serialize_environment_managers_snapshot_v01(const EnvironmentManagersSnapshotV01& snapshot) {
  Value out = manager_report_head(ENVIRONMENT_MANAGERS_SCHEMA, snapshot.captured_at);
  out["editorRoots"] = codec::encode(snapshot.editor_roots);
  out["editors"] = codec::encode(snapshot.editors);
  out["vcc"] = orchestrator::vcc_capability_json(snapshot.vcc);
  out["alcom"] = codec::encode(snapshot.alcom);
  out["projects"] = codec::encode(snapshot.projects);
  out["diagnostics"] = orchestrator::manager_diagnostics_json(snapshot.diagnostics);
  return out;
}

}  // namespace qor::pm
