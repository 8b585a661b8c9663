/*
 * Turns candidate settings paths into capability records and, one listed folder at a time, into
 * entries of a project map. Both settings readers follow the same path: choose a candidate, read
 * it as UTF-8 text, parse it as JSON and pull out string arrays; they differ in how they grade a
 * file that does not parse. Problems found on the way are appended to the caller's vector, so
 * diagnostics stand in the order the checks ran. Registering a project does not depend on the
 * readers and changes the map only after the folder has passed its checks. The JSON functions at
 * the end are driven by the member tables at the top.
 */
#include "orchestrator/environment/manager_settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>

#include "orchestrator/environment/file_text.h"
#include "orchestrator/roots.h"
#include "support/fs/beneath_root.h"
#include "support/fs/foreign_files.h"
#include "support/fs/untrusted_file.h"
#include "support/text.h"
#include "support/utf8.h"

namespace qor::codec {

using orchestrator::ManagerDiagnostic;
using orchestrator::VccCapability;

// The order and spelling of these entries are the order and spelling of the keys in the written
// JSON, so moving or renaming one changes the wire form. The table is built once, on the first
// call.
const Members<VccCapability>& Record<VccCapability>::members() {
  static const auto m = codec::members<VccCapability>(
      required("presence", &VccCapability::presence), optional("settingsPath", &VccCapability::settings_path),
      optional("projectsSource", &VccCapability::projects_source),
      required("userProjects", &VccCapability::user_projects),
      required("localProjectFolders", &VccCapability::local_project_folders),
      optional("errorCode", &VccCapability::error_code));
  return m;
}

const Members<ManagerDiagnostic>& Record<ManagerDiagnostic>::members() {
  static const auto m = codec::members<ManagerDiagnostic>(required("code", &ManagerDiagnostic::code),
                                                          required("severity", &ManagerDiagnostic::severity),
                                                          required("detail", &ManagerDiagnostic::detail));
  return m;
}

}  // namespace qor::codec

namespace qor::orchestrator {

namespace {

using support::json::member_of;

using support::json::Value;

// The first candidate that is a regular file (not followed through a link).
std::optional<std::string> choose_candidate(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    // The status comes in two layers, and both must hold a value before st_mode may be read. A
    // candidate that fails here is passed over without a diagnostic, so a later one can still be
    // chosen.
    auto st = support::foreign_link_status(candidate);
    if (st && st->has_value() && S_ISREG((*st)->st_mode)) return candidate;
  }
  return std::nullopt;
}

// The whole file as UTF-8 text, or the reason it could not be read.
std::expected<std::string, std::string> read_text(const std::string& path) {
  auto text = read_file_bytes(path);
  if (!text) return std::unexpected(std::string(std::strerror(text.error())));
  // Checked before any parsing, so bytes that are not UTF-8 count as a read failure and not as bad
  // JSON. The message carries no path; the callers put it in front.
  if (!support::is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

// No keys give an empty text, so a detail built from a document without keys simply ends after
// "keys: ".
std::string joined(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& key : keys) {
    if (!out.empty()) out += ", ";
    out += key;
  }
  return out;
}

void add(std::vector<ManagerDiagnostic>& diagnostics, std::string_view code, DiagnosticSeverity severity,
         std::string detail) {
  diagnostics.push_back({std::string(code), severity, std::move(detail)});
}

// Puts one code into both the diagnostic and the record, so the two cannot disagree. The project
// lists stay empty and projects_source stays unset.
VccCapability vcc_settings_failure(std::string path, std::string_view code, std::string detail,
                                   std::vector<ManagerDiagnostic>& diagnostics) {
  add(diagnostics, code, DiagnosticSeverity::error, std::move(detail));
  VccCapability failed;
  failed.presence = VccPresence::read_failed;
  failed.settings_path = std::move(path);
  failed.error_code = std::string(code);
  return failed;
}

// Whether `relative` below the project is a regular file (a link is not).
bool is_regular_beneath(const support::BeneathDir& project, std::string_view relative) {
  auto st = project.status(relative);
  return st && st->has_value() && S_ISREG((*st)->st_mode);
}

// ProjectVersion.txt of the project, when it and the manifest are regular
// files below it; nothing otherwise.
std::optional<std::string> project_version_text(const support::SettingsText& path) {
  // Both files are looked up relative to this opened folder. The manifest only has to be a regular
  // file, its content is not read. Every failure ends as nullopt, which is why register_project
  // has a single message for all of them.
  auto project = support::BeneathDir::open_root(root_named_by_manager_settings(path));
  if (!project || !is_regular_beneath(*project, "Packages/vpm-manifest.json")) return std::nullopt;
  auto text = support::read_untrusted_beneath(*project, "ProjectSettings/ProjectVersion.txt", kObservedFileLimit);
  if (!text || !support::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}


}  // namespace

std::string editor_version_text(std::string_view text) {
  constexpr std::string_view prefix = "m_EditorVersion:";
  // Each pass cuts one line off the front, so the loop ends even when the last line has no "\n":
  // find then gives npos, substr takes the whole rest and text becomes empty.
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The colon belongs to the prefix, so "m_EditorVersionWithRevision: x" does not match.
    // "m_EditorVersion: 2022.3.22f1\r\n" gives "2022.3.22f1". The first match ends the search,
    // even if its value is empty or incomplete.
    if (line.starts_with(prefix)) return std::string(support::trim_white_space(line.substr(prefix.size())));
  }
  return {};
}

std::vector<std::string> resolve_alcom_settings_path(const EnvironmentVariables& env) {
  const auto roaming = env.find("APPDATA");
  // The iterator is dereferenced only after the end() test. APPDATA "/r" leads to
  // "/r/alcom/setting.json", while a value with invalid UTF-8 such as "/r\xff" is ignored in
  // favour of the XDG folder.
  const std::string base = roaming != env.end() && support::is_valid_utf8(roaming->second) ? roaming->second
                                                                                         : xdg_config_home(env);
  return {join_location(HOST_LOCATION_LAYOUT, join_location(HOST_LOCATION_LAYOUT, base, "alcom"), "setting.json")};
}

std::vector<std::string> sorted_json_keys(const Value& value) {
  std::vector<std::string> keys;
  if (!value.is_object()) return keys;
  for (const auto& [key, _] : value.items()) keys.push_back(key);
  // Comparison is by byte, so upper case comes before lower case: zeta, Alpha, beta becomes Alpha,
  // beta, zeta.
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<std::string> read_project_path_array(const Value* value, std::string_view key, std::string_view path,
                                                 std::vector<ManagerDiagnostic>& diagnostics) {
  std::vector<std::string> texts;
  // A null pointer means the key is absent, which is left to the caller to report. A JSON null is
  // a present value that is no array, so it gets the warning below.
  if (!value) return texts;
  if (!value->is_array()) {
    add(diagnostics, VCC_SETTINGS_SCHEMA_UNEXPECTED, DiagnosticSeverity::warning,
        std::string(path) + ": expected a JSON string array");
    return texts;
  }
  // Counted so that one warning covers the whole array: [{}, "/l", null] returns {"/l"} and
  // reports 2 skipped. Kept entries stay in file order, duplicates included.
  std::size_t skipped = 0;
  for (const auto& entry : *value) {
    if (entry.is_string())
      texts.push_back(entry.get<std::string>());
    else
      ++skipped;
  }
  if (skipped != 0)
    add(diagnostics, VCC_SETTINGS_SCHEMA_UNEXPECTED, DiagnosticSeverity::warning,
        std::string(path) + ": " + std::string(key) + " carries " + std::to_string(skipped) +
            " non-string entries; they were skipped and their projects are not discoverable");
  return texts;
}

VccCapability read_vcc_settings_projects(const std::vector<std::string>& candidates,
                                         std::vector<ManagerDiagnostic>& diagnostics) {
  // The choice is final: if the chosen file turns out to be unreadable or malformed, later
  // candidates are not tried.
  const auto chosen = choose_candidate(candidates);
  if (!chosen) return {};
  // Display text only. The file is opened through *chosen, because the lossy conversion may have
  // replaced bytes of the real name.
  std::string path = support::to_utf8_lossy(*chosen);
  const auto text = read_text(*chosen);
  // path is copied, not moved, since the detail argument reads it too and the evaluation order of
  // arguments is unspecified.
  if (!text) return vcc_settings_failure(path, VCC_SETTINGS_READ_FAILED, path + ": " + text.error(), diagnostics);
  const auto document = support::json::parse(*text);
  if (!document)
    return vcc_settings_failure(path, VCC_SETTINGS_SCHEMA_UNEXPECTED,
                                path + ": settings.json is not valid JSON: " + document.error().message, diagnostics);

  VccCapability found;
  found.presence = VccPresence::found;
  found.settings_path = path;
  const Value* user = member_of(*document, "userProjects");
  const Value* local = member_of(*document, "localProjectFolders");
  found.user_projects = read_project_path_array(user, "userProjects", path, diagnostics);
  found.local_project_folders = read_project_path_array(local, "localProjectFolders", path, diagnostics);
  // The source follows the presence of the key, not its content: "userProjects": null still names
  // userProjects, with an empty list. When both keys exist userProjects is named, yet both lists
  // are filled.
  if (user) {
    found.projects_source = "userProjects";
  } else if (local) {
    found.projects_source = "localProjectFolders";
  } else {
    // presence stays found here, so a record can be found and carry an error code. A document that
    // is no object, such as [], also ends up here.
    found.error_code = std::string(VCC_SETTINGS_SCHEMA_UNEXPECTED);
    add(diagnostics, VCC_SETTINGS_SCHEMA_UNEXPECTED, DiagnosticSeverity::warning,
        path + ": neither userProjects nor localProjectFolders present; keys: " + joined(sorted_json_keys(*document)));
  }
  return found;
}

AlcomCapability read_alcom_settings_projects(const std::vector<std::string>& candidates,
                                             std::vector<ManagerDiagnostic>& diagnostics) {
  const auto chosen = choose_candidate(candidates);
  if (!chosen) return {};
  AlcomCapability capability;
  const std::string path = support::to_utf8_lossy(*chosen);
  capability.settings_path = path;
  const auto text = read_text(*chosen);
  if (!text) {
    add(diagnostics, MANAGER_SETTINGS_READ_FAILED, DiagnosticSeverity::error, path + ": " + text.error());
    capability.presence = VccPresence::read_failed;
    capability.error_code = std::string(MANAGER_SETTINGS_READ_FAILED);
    return capability;
  }
  // Set before parsing: unlike the reader above, this one reports a file with invalid JSON as
  // found, with a warning and no error code.
  capability.presence = VccPresence::found;
  const auto document = support::json::parse(*text);
  if (!document) {
    add(diagnostics, MANAGER_SETTINGS_READ_FAILED, DiagnosticSeverity::warning,
        path + ": settings file is not valid JSON");
    return capability;
  }
  capability.top_level_keys = sorted_json_keys(*document);
  const Value* user = member_of(*document, "userProjects");
  capability.user_projects = read_project_path_array(user, "userProjects", path, diagnostics);
  // Tests for the key alone. A userProjects value of the wrong type has already been reported by
  // read_project_path_array and gets no second warning.
  if (!user)
    add(diagnostics, ALCOM_PROJECTS_NOT_RECOGNIZED, DiagnosticSeverity::warning,
        path + ": no userProjects field recognized; keys: " + joined(capability.top_level_keys));
  return capability;
}

void register_project(const support::SettingsText& listed, ProjectAssociation association,
                      std::vector<ManagerDiagnostic>& diagnostics, ManagedProjects& projects) {
  const std::string& path = listed.text();
  auto st = support::foreign_link_status(path);
  // A status that could not be obtained and a path with nothing there are reported alike. A link
  // to a folder passes this check but fails the directory check below, because the link itself is
  // examined.
  if (!st || !st->has_value()) {
    add(diagnostics, PROJECT_PATH_MISSING, DiagnosticSeverity::warning,
        path + ": registered project path does not exist");
    return;
  }
  if (!S_ISDIR((*st)->st_mode)) {
    add(diagnostics, PROJECT_MARKERS_INCOMPLETE, DiagnosticSeverity::warning,
        path + ": registered project path is not a directory");
    return;
  }
  const auto text = project_version_text(listed);
  if (!text) {
    add(diagnostics, PROJECT_MARKERS_INCOMPLETE, DiagnosticSeverity::warning,
        path + ": missing vpm-manifest.json or a parseable ProjectVersion.txt");
    return;
  }
  const std::string version = editor_version_text(*text);
  const auto finding = classify_editor_target_text(version);

  // The first change to the map. operator[] creates the entry, so it must come after the checks
  // above, or refused paths would leave empty entries behind.
  auto& entry = projects[path];
  if (std::find(entry.associations.begin(), entry.associations.end(), association) == entry.associations.end()) {
    entry.associations.push_back(association);
    // Sorting after each insertion makes the list independent of call order: alcom_registered
    // followed by vcc_registered is stored as vcc_registered, alcom_registered.
    std::sort(entry.associations.begin(), entry.associations.end());
  }
  // Placed after the association update, so a second manager is still recorded for a project whose
  // version is known. While no version is known, each further call tries again and may repeat the
  // warning.
  if (entry.editor_version) return;
  if (finding) {
    entry.editor_version = version;
    entry.target_class = finding->target_class;
  } else {
    add(diagnostics, PROJECT_VERSION_UNPARSEABLE, DiagnosticSeverity::warning,
        path + ": ProjectVersion.txt does not contain a complete version string: " + version);
  }
}

Value vcc_capability_json(const VccCapability& capability) { return codec::encode(capability); }

Value manager_diagnostic_json(const ManagerDiagnostic& diagnostic) { return codec::encode(diagnostic); }

Value manager_diagnostics_json(const std::vector<ManagerDiagnostic>& diagnostics) {
  // Starting from an array makes an empty list come out as [].
  auto out = Value::array();
  for (const auto& diagnostic : diagnostics) out.push_back(manager_diagnostic_json(diagnostic));
  return out;
}

}  // namespace qor::orchestrator
