/*
 * Builds reports on project folders and encodes them as JSON. A snapshot starts from the settings
 * of the two managers, merges their entries into one map keyed by display path and inspects them
 * in path order; a single project can also be inspected by root name or as a folder already open.
 * These routes meet in inspect_below, which fills the report from the version file, the manifest,
 * the mutation marker and the identity. Trouble with a path, the version file or the manifest
 * becomes a warning in that project's report, so one bad project does not end the snapshot.
 */
#include "project-manager/project_inspection.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "orchestrator/environment/file_text.h"
#include "project-manager/manager_files.h"
#include "project-manager/mutation_marker.h"
#include "project-manager/project_identity.h"
#include "project-manager/roots.h"
#include "support/path_rules.h"
#include "support/utf8.h"
#include "support/fs/foreign_files.h"
#include "support/fs/untrusted_file.h"

namespace qor::codec {

using pm::ManifestPackage;
using pm::VrchatSdkFinding;

const Members<ManifestPackage>& Record<ManifestPackage>::members() {
  // The table is built on the first call and kept for the life of the program, so the returned
  // reference stays valid. It holds member pointers, not values, and so serves every
  // ManifestPackage.
  static const auto m = codec::members<ManifestPackage>(required("packageId", &ManifestPackage::package_id),
                                                        required("version", &ManifestPackage::version));
  return m;
}

const Members<VrchatSdkFinding>& Record<VrchatSdkFinding>::members() {
  static const auto m = codec::members<VrchatSdkFinding>(required("packageId", &VrchatSdkFinding::package_id),
                                                         required("source", &VrchatSdkFinding::source),
                                                         required("version", &VrchatSdkFinding::version));
  return m;
}

}  // namespace qor::codec

namespace qor::pm {

namespace {

using orchestrator::DiagnosticSeverity;
using support::json::Value;
namespace fs = std::filesystem;

// The trailing dot is part of the match: "com.vrchat.base" starts with the prefix,
// "com.vrchatter.base" does not.
constexpr std::string_view kVrchatPrefix = "com.vrchat.";

// The severity is fixed here, so whatever this code reports by itself is a warning; callers choose
// only the code and the text.
void warn(std::vector<ManagerDiagnostic>& diagnostics, std::string_view code, std::string detail) {
  diagnostics.push_back({std::string(code), DiagnosticSeverity::warning, std::move(detail)});
}


// The whole file `relative` below the open project as UTF-8 text, or the
// errno of the failed read (0 for text that is not UTF-8; ELOOP for a link
// on the way, which is never followed).
std::expected<std::string, int> read_utf8(const support::BeneathDir& project, std::string_view relative) {
  auto bytes = support::read_untrusted_beneath(project, relative, orchestrator::kObservedFileLimit);
  // Zero is reserved for text that is not UTF-8, so a failed read that carries no errno is given
  // EIO to keep the two apart.
  if (!bytes) return std::unexpected(bytes.error().error_number != 0 ? bytes.error().error_number : EIO);
  if (!support::is_valid_utf8(*bytes)) return std::unexpected(0);
  return std::move(*bytes);
}

// Takes the error of read_utf8. Zero needs its own text because strerror(0) describes success,
// which would make no sense in a warning.
std::string read_error_text(int error) {
  return error == 0 ? std::string("stream did not contain valid UTF-8") : std::string(std::strerror(error));
}


// Sets the version and its classification together or not at all, so a report never carries one
// without the other. A missing file and a file without version text leave both unset silently; an
// unreadable file or a version that cannot be classified adds a warning.
void read_editor_version(const support::BeneathDir& folder, const std::string& path, ProjectInspectionV01& project) {
  const auto text = read_utf8(folder, "ProjectSettings/ProjectVersion.txt");
  if (!text) {
    // Zero is tested first because it is the marker for invalid UTF-8 and not an errno. Such a
    // file does exist, so it must go on to the warning.
    if (text.error() != 0 && is_not_found_error(text.error())) return;
    warn(project.diagnostics, orchestrator::PROJECT_MARKERS_INCOMPLETE,
         path + ": ProjectVersion.txt exists but cannot be read: " + read_error_text(text.error()));
    return;
  }
  const std::string version = orchestrator::editor_version_text(*text);
  if (version.empty()) return;
  const auto finding = orchestrator::classify_editor_target_text(version);
  if (!finding) {
    warn(project.diagnostics, orchestrator::PROJECT_VERSION_UNPARSEABLE,
         path + ": ProjectVersion.txt does not contain a complete version string: " + version);
    return;
  }
  project.unity_version = version;
  project.unity_classification = finding->target_class;
}

// Fills the manifest fields in stages, so the two flags tell how far the reading got: neither set
// when there is no regular file, only manifest_present when the file cannot be read, parsed or
// taken as an object, and both once the top level is an object.
void read_manifest(const support::BeneathDir& folder, const std::string& path, ProjectInspectionV01& project) {
  constexpr std::string_view kManifest = "Packages/vpm-manifest.json";
  const auto st = folder.status(kManifest);
  // A failed status, an empty one and an entry that is not a regular file all end here without a
  // diagnostic, and manifest_present is not set.
  if (!st || !*st || !S_ISREG((*st)->st_mode)) return;
  project.manifest_present = true;
  const std::string manifest = display_path(fs::path(path) / "Packages" / "vpm-manifest.json");
  const auto text = read_utf8(folder, kManifest);
  if (!text) {
    warn(project.diagnostics, MANIFEST_UNREADABLE, manifest + ": " + read_error_text(text.error()));
    return;
  }
  const auto document = support::json::parse(*text);
  if (!document) {
    warn(project.diagnostics, MANIFEST_SCHEMA_UNEXPECTED,
         manifest + ": manifest is not valid JSON: " + document.error().message);
    return;
  }
  if (!document->is_object()) {
    warn(project.diagnostics, MANIFEST_SCHEMA_UNEXPECTED, manifest + ": manifest is valid JSON but not an object");
    return;
  }
  // This flag vouches for the top level only. A "dependencies" or "locked" field of the wrong type
  // still adds a warning below but does not take the flag back.
  project.manifest_schema_ok = true;
  project.dependencies = read_manifest_packages(*document, "dependencies", manifest, project.diagnostics);
  project.locked = read_manifest_packages(*document, "locked", manifest, project.diagnostics);
}

// Lists each VRChat package once, preferring the locked version. With "com.vrchat.base" locked at
// 3.5.0 and asked for as "^3.4.0", and "com.vrchat.avatars" only in the dependencies, the result
// is avatars from "dependencies", then base 3.5.0 from "locked".
std::vector<VrchatSdkFinding> vrchat_sdks(const ProjectInspectionV01& project) {
  std::vector<VrchatSdkFinding> sdks;
  for (const auto& p : project.locked)
    if (p.package_id.starts_with(kVrchatPrefix)) sdks.push_back({p.package_id, "locked", p.version});
  for (const auto& p : project.dependencies) {
    if (!p.package_id.starts_with(kVrchatPrefix)) continue;
    // The locked entries are already in the list at this point, so a hit means that the locked
    // version stands and the dependency's version text is dropped.
    const bool listed =
        std::any_of(sdks.begin(), sdks.end(), [&](const VrchatSdkFinding& s) { return s.package_id == p.package_id; });
    if (!listed) sdks.push_back({p.package_id, "dependencies", p.version});
  }
  std::stable_sort(sdks.begin(), sdks.end(),
                   [](const VrchatSdkFinding& a, const VrchatSdkFinding& b) { return a.package_id < b.package_id; });
  return sdks;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  // The separator goes before a name once there is text, so "a" and "b" give "a, b" and an empty
  // list gives an empty string.
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// The names of the sub-folders of `folder` (links followed) in name order;
// none when it cannot be listed.
std::optional<std::vector<std::string>> list_sub_folders(const std::string& folder) {
  // A folder that cannot be listed gives nullopt, while one without sub-folders gives an empty
  // list; registered_projects warns only about the first.
  const auto names = list_folder_names(folder);
  if (!names) return std::nullopt;
  std::vector<std::string> folders;
  for (const auto& name : *names) {
    if (is_folder(fs::path(folder) / name)) folders.push_back(name);
  }
  return folders;
}

// A project the managers' settings register, by its display path: the
// settings' text it is opened by (an entry, or a name listed in a folder an
// entry names) and how it is registered.
struct RegisteredProject {
  support::SettingsText named;
  std::vector<ProjectAssociation> associations;
};
using RegisteredProjects = std::map<std::string, RegisteredProject>;

// Merges one registration into the map. Spellings with the same display path share one entry,
// which keeps the settings text that came first and gathers the associations of both managers.
void add_registered(RegisteredProjects& registered, support::SettingsText named, ProjectAssociation association) {
  const std::string path = display_path(fs::path(named.text()));
  auto& associations = registered.try_emplace(path, RegisteredProject{std::move(named), {}}).first->second.associations;
  // A path listed twice by the same manager must not show its association twice.
  if (std::find(associations.begin(), associations.end(), association) != associations.end()) return;
  associations.push_back(association);
  // Sorting keeps the associations in one order, whichever manager's entry was added first.
  std::sort(associations.begin(), associations.end());
}

// The projects both managers' settings register: the door check holds the
// settings' makers (SettingsReading::entry and entry_in_folder) to this
// reader of the entries as their readers parsed them.
[[gnu::noinline]]
RegisteredProjects registered_projects(const orchestrator::VccCapability& vcc, const orchestrator::AlcomCapability& alcom,
                                       std::vector<orchestrator::ManagerDiagnostic>& diagnostics) {
  RegisteredProjects registered;
  // The VCC settings supply projects from one source at a time: either the listed projects or the
  // sub-folders of the listed folders. With another projects_source value, VCC adds nothing and
  // the ALCOM projects are still read.
  if (vcc.projects_source == "userProjects") {
    for (const auto& path : vcc.user_projects)
      add_registered(registered, support::SettingsReading::entry(path), ProjectAssociation::vcc_registered);
  } else if (vcc.projects_source == "localProjectFolders") {
    for (const auto& folder : vcc.local_project_folders) {
      const auto names = list_sub_folders(folder);
      if (!names) {
        warn(diagnostics, orchestrator::PROJECT_PATH_MISSING, folder + ": registered project folder cannot be read");
        // An unreadable folder costs only its own projects; the remaining folders and the ALCOM
        // entries are still collected.
        continue;
      }
      const auto entry = support::SettingsReading::entry(folder);
      for (const auto& name : *names) {
        // A name for which entry_in_folder gives no settings text is passed over without a
        // diagnostic.
        if (auto project = support::SettingsReading::entry_in_folder(entry, name))
          add_registered(registered, std::move(*project), ProjectAssociation::vcc_registered);
      }
    }
  }
  for (const auto& path : alcom.user_projects)
    add_registered(registered, support::SettingsReading::entry(path), ProjectAssociation::alcom_registered);
  return registered;
}

// The shape depends on the status: "markedAt" and "note" are written only for a present identity,
// where a missing note is an explicit null. The other two statuses give an object holding just
// "status".
Value qor_identity_json(const QorIdentityFinding& identity) {
  Value out = Value::object();
  switch (identity.status) {
    case QorIdentityFinding::Status::present:
      out["status"] = "present";
      out["markedAt"] = identity.marked_at;
      out["note"] = identity.note ? Value(*identity.note) : Value(nullptr);
      break;
    case QorIdentityFinding::Status::absent:
      out["status"] = "absent";
      break;
    case QorIdentityFinding::Status::unreadable:
      out["status"] = "unreadable";
      break;
  }
  return out;
}

}  // namespace

// Reads one field that maps package ids to version strings. A missing or null field is an ordinary
// empty list, while a field of another type gives an empty list and a warning. For {"b": "1.2.0",
// "a": 3} the result is b at 1.2.0, with one warning that names a.
std::vector<ManifestPackage> read_manifest_packages(const Value& manifest, std::string_view field,
                                                    std::string_view manifest_path,
                                                    std::vector<ManagerDiagnostic>& diagnostics) {
  std::vector<ManifestPackage> packages;
  const auto member = manifest.find(field);
  if (member == manifest.end() || member->is_null()) return packages;
  if (!member->is_object()) {
    warn(diagnostics, MANIFEST_SCHEMA_UNEXPECTED,
         std::string(manifest_path) + ": manifest field " + std::string(field) +
             " is present but not an object; reported as empty");
    return packages;
  }
  // Bad entries are collected first so that a field gives a single warning naming them all in
  // sorted order, and the good entries beside them are kept.
  std::vector<std::string> skipped;
  for (const auto& [id, version] : member->items()) {
    if (version.is_string())
      packages.push_back({id, version.get<std::string>()});
    else
      skipped.push_back(id);
  }
  if (!skipped.empty()) {
    std::sort(skipped.begin(), skipped.end());
    warn(diagnostics, MANIFEST_SCHEMA_UNEXPECTED,
         std::string(manifest_path) + ": manifest " + std::string(field) +
             " carries non-string version values; skipped: " + joined(skipped));
  }
  // Sorted by id so that the report does not depend on the order in which the manifest's entries
  // are visited.
  std::stable_sort(packages.begin(), packages.end(),
                   [](const ManifestPackage& a, const ManifestPackage& b) { return a.package_id < b.package_id; });
  return packages;
}

namespace {

// Fills the part of a report that needs no access to the disk, so a project that turns out to be
// missing still has its path, name and associations.
ProjectInspectionV01 inspection_head(const std::string& path, std::vector<ProjectAssociation> associations) {
  ProjectInspectionV01 project;
  project.path = path;
  const std::string_view last = support::last_path_component(path);
  // When the path has no last component the whole path serves as the name. The conversion is
  // lossy, so bytes that are not UTF-8 change in the name, while path keeps the text it was given.
  project.name = support::to_utf8_lossy(last.empty() ? std::string_view(path) : last);
  project.associations = std::move(associations);
  return project;
}

// What the open project `folder` holds, every name below it resolved
// without following a link (a link at a marker file or at ".qor" reads as
// unreadable, never followed).
void inspect_below(const support::BeneathDir& folder, ProjectInspectionV01& project) {
  // Set here and not by the callers, because an open folder is the proof that the path is present.
  // Reports that end before this call do not have it set.
  project.path_present = true;
  read_editor_version(folder, project.path, project);
  read_manifest(folder, project.path, project);
  // Must follow read_manifest, since the list is worked out from the dependencies and locked
  // packages stored there; run earlier, it would come out empty.
  project.vrchat_sdks = vrchat_sdks(project);

  const auto marker = read_mutation_marker(folder);
  project.mutation_status = marker.kind == MutationMarkerState::Kind::absent    ? MutationStatus::none
                            : marker.kind == MutationMarkerState::Kind::present ? MutationStatus::leftover
                                                                                : MutationStatus::unreadable;
  // An absent identity assigns nothing, so the finding keeps the status it was constructed with.
  const auto identity = read_project_identity(folder);
  if (identity.kind == ProjectIdentityState::Kind::present)
    project.qor_identity = {QorIdentityFinding::Status::present, identity.document->marked_at, identity.document->note};
  else if (identity.kind == ProjectIdentityState::Kind::unreadable)
    project.qor_identity.status = QorIdentityFinding::Status::unreadable;
}

// The inspection of the project `named` names, reported under `path` (the
// text its registry or its caller gave).
ProjectInspectionV01 inspect_named_folder(const std::string& path, const support::RootName& named,
                                          std::vector<ProjectAssociation> associations) {
  ProjectInspectionV01 project = inspection_head(path, std::move(associations));
  // The registered path itself, as the registry names it (a link there is
  // no project folder).
  const auto st = support::foreign_link_status(named.path());
  // The two early checks choose the diagnostic: no entry at the path is reported as missing, while
  // a file or a link there is reported as not being a directory.
  if (!st || !*st) {
    warn(project.diagnostics, orchestrator::PROJECT_PATH_MISSING, path + ": registered project path does not exist");
    return project;
  }
  if (!S_ISDIR((*st)->st_mode)) {
    warn(project.diagnostics, orchestrator::PROJECT_MARKERS_INCOMPLETE,
         path + ": registered project path is not a directory");
    return project;
  }
  auto folder = support::BeneathDir::open_root(named);
  // The folder can still fail to open after the check above, for example when it is removed in
  // between. That gets the same code as a missing path.
  if (!folder) {
    warn(project.diagnostics, orchestrator::PROJECT_PATH_MISSING, path + ": registered project path does not exist");
    return project;
  }
  inspect_below(*folder, project);
  return project;
}

}  // namespace

ProjectInspectionV01 inspect_project_folder(const support::RootName& project,
                                           std::vector<ProjectAssociation> associations) {
  return inspect_named_folder(project.string(), project, std::move(associations));
}

// For a caller that already holds the folder open. The path is used only for the report and its
// messages; it is neither opened nor compared with the folder.
ProjectInspectionV01 inspect_project_folder(const support::BeneathDir& folder, const std::string& path,
                                           std::vector<ProjectAssociation> associations) {
  ProjectInspectionV01 project = inspection_head(path, std::move(associations));
  inspect_below(folder, project);
  return project;
}

// Reads both managers' settings, merges the projects they register and inspects each one.
// Diagnostics about the settings go into the snapshot, those about a project into its own report.
// An empty registry gives a snapshot without projects.
ProjectInspectionSnapshotV01 inspect_registered_projects(const std::vector<std::string>& vcc_candidates,
                                                         const std::vector<std::string>& alcom_candidates,
                                                         const support::Clock& clock) {
  ProjectInspectionSnapshotV01 snapshot;
  const auto vcc = orchestrator::read_vcc_settings_projects(vcc_candidates, snapshot.diagnostics);
  const auto alcom = orchestrator::read_alcom_settings_projects(alcom_candidates, snapshot.diagnostics);

  // The map holds each display path once and iterates in key order, so a project registered with
  // both managers is inspected once and the reports come out sorted by path.
  for (auto& [path, project] : registered_projects(vcc, alcom, snapshot.diagnostics))
    snapshot.projects.push_back(
        inspect_named_folder(path, root_named_by_manager_settings(project.named), std::move(project.associations)));
  // The time is taken after the last inspection, so it marks the end of the capture and not its
  // start.
  snapshot.captured_at = clock.now_text();
  return snapshot;
}

// Writes the same set of keys whatever was found, so a reader of a project that is missing on disk
// still meets every key. Only the object under "qorIdentity" varies in shape.
Value project_inspection_json(const ProjectInspectionV01& project) {
  Value out = Value::object();
  out["path"] = project.path;
  out["name"] = project.name;
  out["pathPresent"] = project.path_present;
  out["associations"] = codec::encode(project.associations);
  out["unityVersion"] = codec::encode(project.unity_version);
  out["unityClassification"] = codec::encode(project.unity_classification);
  out["manifestPresent"] = project.manifest_present;
  out["manifestSchemaOk"] = project.manifest_schema_ok;
  out["dependencies"] = codec::encode(project.dependencies);
  out["locked"] = codec::encode(project.locked);
  out["vrchatSdks"] = codec::encode(project.vrchat_sdks);
  out["mutationStatus"] = codec::encode(project.mutation_status);
  out["qorIdentity"] = qor_identity_json(project.qor_identity);
  out["diagnostics"] = orchestrator::manager_diagnostics_json(project.diagnostics);
  return out;
}

// Adds the projects, in snapshot order, and the snapshot's own diagnostics to the head shared by
// manager reports. The diagnostics of a project stay inside its own object and are not repeated
// here.
Value project_inspection_snapshot_json(const ProjectInspectionSnapshotV01& snapshot) {
  Value out = manager_report_head(PROJECT_INSPECTION_SCHEMA, snapshot.captured_at);
  Value projects = Value::array();
  for (const auto& project : snapshot.projects) projects.push_back(project_inspection_json(project));
  out["projects"] = std::move(projects);
  out["diagnostics"] = orchestrator::manager_diagnostics_json(snapshot.diagnostics);
  return out;
}

}  // namespace qor::pm
