#include "project-manager/vpm/vpm_project.h"

#include <algorithm>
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
    if (!v.is_string()) return std::unexpected(where + "." + k + " is not a string");
    out.emplace_back(k, v.get<std::string>());
  }
  return out;
}

std::expected<VpmManifest, std::string> read_manifest(const fs::path& path) {
  VpmManifest out;
  const auto text = read_whole_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return out;
    return std::unexpected("reading " + path.string() + ": " + text.error().message());
  }
  const auto doc = support::json::parse(*text);
  if (!doc) return std::unexpected("parsing " + path.string() + ": " + doc.error().message);
  auto bad = [&](const std::string& what) { return std::unexpected("parsing " + path.string() + ": " + what); };
  if (!doc->is_object()) return bad("the manifest is not an object");
  out.raw = *doc;
  if (const auto deps = doc->find("dependencies"); deps != doc->end() && !deps->is_null()) {
    if (!deps->is_object()) return bad("dependencies is not an object");
    for (const auto& [id, entry] : deps->items()) {
      const auto version = entry.is_object() ? entry.find("version") : entry.end();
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

std::optional<std::string> read_unity_version(const fs::path& path) {
  const auto text = read_whole_file(path);
  if (!text) return std::nullopt;
  constexpr std::string_view kKey = "m_EditorVersion:";
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    line = support::trim_white_space(line);
    if (!line.starts_with(kKey)) continue;
    const std::string_view value = support::trim_white_space(line.substr(kKey.size()));
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<InstalledPackage> read_installed(const fs::path& folder) {
  const auto text = read_whole_file(folder / "package.json");
  if (!text) return std::nullopt;
  auto doc = support::json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  InstalledPackage out;
  out.folder = folder;
  if (const auto deps = doc->find("vpmDependencies"); deps != doc->end() && deps->is_object()) {
    for (const auto& [k, v] : deps->items()) out.vpm_dependencies.push_back(k);
  }
  auto package = package_version_from_manifest(std::move(*doc), "", "");
  if (!package || package->package_id.empty()) return std::nullopt;
  out.package = std::move(*package);
  return out;
}

}  // namespace

std::expected<VpmProject, std::string> load_vpm_project(const fs::path& folder) {
  VpmProject out;
  out.root = folder;
  const fs::path packages = folder / "Packages";
  std::error_code ec;
  if (!fs::is_directory(packages, ec)) {
    return std::unexpected(packages.string() + " is not a folder" + (ec ? ": " + ec.message() : std::string()));
  }
  auto manifest = read_manifest(packages / "vpm-manifest.json");
  if (!manifest) return std::unexpected(manifest.error());
  out.manifest = std::move(*manifest);

  std::vector<fs::path> dirs;
  fs::directory_iterator it(packages, ec);
  if (ec) return std::unexpected("reading " + packages.string() + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->path().filename().string().starts_with(".qor-")) continue;
    if (it->is_directory(type_ec)) dirs.push_back(it->path());
  }
  if (ec) return std::unexpected("reading " + packages.string() + ": " + ec.message());
  std::sort(dirs.begin(), dirs.end());
  for (const fs::path& dir : dirs) {
    if (auto installed = read_installed(dir)) out.installed.push_back(std::move(*installed));
  }

  out.unity_version = read_unity_version(folder / "ProjectSettings" / "ProjectVersion.txt");
  if (out.unity_version) out.unity = parse_unity_year_release(*out.unity_version);
  return out;
}

const InstalledPackage* find_installed(const VpmProject& project, std::string_view id) {
  for (const InstalledPackage& p : project.installed) {
    if (p.package.package_id == id) return &p;
  }
  return nullptr;
}

}  // namespace qor::pm::vpm
