/*
 * Loads a Unity project's VPM state from disk: the manifest, the packages found in its Packages
 * folder and the editor version. The overload that takes a name opens the folder and hands over to
 * the one that takes an open folder, which does all the reading through that handle. A bad
 * manifest fails the whole load, while an unreadable package.json or version file only leaves its
 * part out. find_installed() then searches the loaded result by package id.
 */
#include "project-manager/vpm/vpm_project.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "project-manager/vpm/vpm_files.h"
#include "support/text.h"

namespace qor::pm::vpm {
namespace {

using support::json::Value;

// The members of an object whose values are objects with a text under `key`.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> text_map(const Value& object,
                                                                                      const std::string& where) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!object.is_object()) return std::unexpected(where + " is not an object");
  for (const auto& [k, v] : object.items()) {
    // The value itself must be a text: {"com.a": "1.x"} gives the pair com.a and 1.x. One value of
    // another type refuses the whole map.
    if (!v.is_string()) return std::unexpected(where + "." + k + " is not a string");
    out.emplace_back(k, v.get<std::string>());
  }
  return out;
}

// `path` serves the error messages only; the file is read below `project` by its fixed relative
// name.
std::expected<VpmManifest, std::string> read_manifest(const support::BeneathDir& project, const fs::path& path) {
  VpmManifest out;
  const auto text = read_project_file(project, "Packages/vpm-manifest.json");
  if (!text) {
    // A project without a manifest is valid and gives an empty one. Other failures, such as a link
    // at the name or a file past the size limit, must not pass for that, or a project with locked
    // packages would look empty.
    if (text.error() == std::errc::no_such_file_or_directory) return out;
    return std::unexpected("reading " + path.string() + ": " + text.error().message());
  }
  const auto doc = support::json::parse(*text);
  if (!doc) return std::unexpected("parsing " + path.string() + ": " + doc.error().message);
  auto bad = [&](const std::string& what) { return std::unexpected("parsing " + path.string() + ": " + what); };
  if (!doc->is_object()) return bad("the manifest is not an object");
  // Keeps the whole document, including the members that are not taken apart below.
  out.raw = *doc;
  // A missing or null member counts as no dependencies; only a value of another type is an error.
  if (const auto deps = doc->find("dependencies"); deps != doc->end() && !deps->is_null()) {
    if (!deps->is_object()) return bad("dependencies is not an object");
    for (const auto& [id, entry] : deps->items()) {
      const auto version = entry.is_object() ? entry.find("version") : entry.end();
      // The order matters: the iterator may be dereferenced only once the entry is known to be an
      // object that has the member. An entry such as "com.a": "1.0.0" is refused here with
      // "dependencies.com.a.version is not a string".
      if (!entry.is_object() || version == entry.end() || !version->is_string()) {
        return bad("dependencies." + id + ".version is not a string");
      }
      out.dependencies.emplace_back(id, version->get<std::string>());
    }
  }
  if (const auto locked = doc->find("locked"); locked != doc->end() && !locked->is_null()) {
    if (!locked->is_object()) return bad("locked is not an object");
    for (const auto& [id, entry] : locked->items()) {
      const auto version = entry.is_object() ? entry.find("version") : entry.end();
      if (!entry.is_object() || version == entry.end() || !version->is_string()) {
        return bad("locked." + id + ".version is not a string");
      }
      LockedPackage package{id, version->get<std::string>(), {}};
      // A locked package may have no dependencies member; its list then stays empty.
      if (const auto deps = entry.find("dependencies"); deps != entry.end() && !deps->is_null()) {
        auto map = text_map(*deps, "locked." + id + ".dependencies");
        if (!map) return bad(map.error());
        package.dependencies = std::move(*map);
      }
      out.locked.push_back(std::move(package));
    }
  }
  return out;
}

// No value means that the file could not be read, has no such line or has an empty one; the caller
// does not learn which.
std::optional<std::string> read_unity_version(const support::BeneathDir& project) {
  const auto text = read_project_file(project, "ProjectSettings/ProjectVersion.txt");
  if (!text) return std::nullopt;
  // The colon belongs to the key, so a longer name that starts the same, such as
  // m_EditorVersionWithRevision, does not match.
  constexpr std::string_view kKey = "m_EditorVersion:";
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline gives npos; `rest` then becomes empty and the loop ends after
    // that line.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    line = support::trim_white_space(line);
    if (!line.starts_with(kKey)) continue;
    const std::string_view value = support::trim_white_space(line.substr(kKey.size()));
    // The first matching line decides: an empty value ends the search without looking at later
    // lines.
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<InstalledPackage> read_installed(const support::BeneathDir& project, const fs::path& folder,
                                               const std::string& name) {
  const auto text = read_project_file(project, "Packages/" + name + "/package.json");
  // A folder without a usable package.json is not an installed package, so it is skipped without
  // an error.
  if (!text) return std::nullopt;
  auto doc = support::json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  InstalledPackage out;
  out.folder = folder;
  // Must come before the document is moved from below. Only the names of the dependencies are kept
  // here, not their version ranges.
  if (const auto deps = doc->find("vpmDependencies"); deps != doc->end() && deps->is_object()) {
    for (const auto& [k, v] : deps->items()) out.vpm_dependencies.push_back(k);
  }
  auto package = package_version_from_manifest(std::move(*doc), "", "");
  // Packages are looked up by id, so one without an id could not be found and is not listed.
  if (!package || package->package_id.empty()) return std::nullopt;
  out.package = std::move(*package);
  return out;
}

}  // namespace

std::expected<VpmProject, std::string> load_vpm_project(const support::RootName& folder) {
  // Used for messages: a project folder that cannot be opened is reported under its Packages path,
  // in the same words as a missing Packages folder.
  const fs::path packages = folder.path() / "Packages";
  // The project the caller names is the root; below it no name is followed
  // as a link and no file blocks the read.
  auto project = support::BeneathDir::open_root(folder);
  if (!project) {
    const int error = project.error().error_number;
    // ENOENT and ENOTDIR already mean "is not a folder", so the system text is added only for
    // other causes, such as a denied permission.
    return std::unexpected(packages.string() + " is not a folder" +
                           (error == ENOENT || error == ENOTDIR ? std::string() : ": " + std::string(std::strerror(error))));
  }
  return load_vpm_project(*project);
}

std::expected<VpmProject, std::string> load_vpm_project(const support::BeneathDir& project) {
  VpmProject out;
  const fs::path& folder = project.path();
  out.root = folder;
  // The changes planned from this load act in this very folder.
  auto kept = project.reopen();
  // The result needs a handle of its own, because `project` is only borrowed from the caller and
  // may be closed before the result is used.
  if (!kept) return std::unexpected("reading " + folder.string() + ": " + std::strerror(kept.error().error_number));
  out.tree = std::make_shared<const support::BeneathDir>(std::move(*kept));
  const fs::path packages = folder / "Packages";
  auto packages_dir = project.open_folder("Packages");
  if (!packages_dir) {
    const int error = packages_dir.error().error_number;
    return std::unexpected(packages.string() + " is not a folder" +
                           (error == ENOENT || error == ENOTDIR ? std::string() : ": " + std::string(std::strerror(error))));
  }
  auto manifest = read_manifest(project, packages / "vpm-manifest.json");
  if (!manifest) return std::unexpected(manifest.error());
  out.manifest = std::move(*manifest);

  auto entries = packages_dir->list();
  if (!entries) return std::unexpected("reading " + packages.string() + ": " + std::strerror(entries.error().error_number));
  std::vector<std::string> names;
  // Names that start with ".qor-" are passed over, so such a folder is not taken for a package
  // even when it holds a valid package.json.
  for (auto& entry : *entries) {
    // Folders only: a link in Packages is not followed, nor listed.
    if (entry.type != support::BeneathEntryType::folder || entry.name.starts_with(".qor-")) continue;
    names.push_back(std::move(entry.name));
  }
  // Sorting makes the order of the installed packages independent of the order in which the folder
  // lists them. It also settles duplicates: when two folders hold the same id, find_installed()
  // returns the one whose folder name sorts first.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (auto installed = read_installed(project, packages / name, name)) out.installed.push_back(std::move(*installed));
  }

  out.unity_version = read_unity_version(project);
  // Parsed only when a version text was found; a project without one still loads.
  if (out.unity_version) out.unity = parse_unity_year_release(*out.unity_version);
  return out;
}

// Compares the id from package.json, not the folder name, and the match is exact. The pointer
// leads into project.installed, so it is valid only while the project lives and that list is
// unchanged; null when no package has the id.
const InstalledPackage* find_installed(const VpmProject& project, std::string_view id) {
  for (const InstalledPackage& p : project.installed) {
    if (p.package.package_id == id) return &p;
  }
  return nullptr;
}

}  // namespace qor::pm::vpm
