#include "project-manager/vpm/local_packages.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "project-manager/vpm/package_origins.h"
#include "project-manager/vpm/vpm_files.h"
#include "support/fs/foreign_files.h"
#include "support/fs/real_path.h"
#include "support/json/json.h"
#include "support/semver.h"
#include "support/utf8.h"

namespace qor::pm::vpm {

std::expected<void, std::string> check_local_package_manifest(std::string_view text) {
  if (text.find_first_not_of(std::string_view(" \0", 2)) == std::string_view::npos) {
    return std::unexpected(std::string("package.json is empty"));
  }
  const auto doc = support::json::parse(text);
  if (!doc) return std::unexpected(doc.error().message);
  if (!doc->is_object()) return std::unexpected(std::string("package.json is not a JSON object"));
  const auto name = doc->find("name");
  if (name == doc->end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
    return std::unexpected(std::string("package.json has no name"));
  }
  const auto version = doc->find("version");
  if (version == doc->end() || !version->is_string() ||
      !support::semver::parse_version(version->get_ref<const std::string&>())) {
    return std::unexpected(std::string("package.json has no SemVer version"));
  }
  return {};
}

namespace {

// Whether two paths have the same components, as fs::path equality says
// (runs of separators count as one; a trailing separator is an empty last
// component), without making a path of either: the settings list every
// registered folder, and each registration compares with all of them.
bool same_path_components(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] != b[j]) return false;
    const bool separator = a[i] == '/';
    ++i;
    ++j;
    if (separator) {
      while (i < a.size() && a[i] == '/') ++i;
      while (j < b.size() && b[j] == '/') ++j;
    }
  }
  return i == a.size() && j == b.size();
}

}  // namespace

AddLocalPackage add_local_package(VpmSettings& settings, const fs::path& folder) {
  if (!folder.is_absolute()) return AddLocalPackage::not_absolute;
  return add_local_package(settings, folder, read_whole_file(folder / "package.json"));
}

AddLocalPackage add_local_package(VpmSettings& settings, const fs::path& folder,
                                  const std::expected<std::string, std::error_code>& text) {
  if (!folder.is_absolute()) return AddLocalPackage::not_absolute;
  if (!text || !check_local_package_manifest(*text)) return AddLocalPackage::not_a_package;
  for (const std::string& listed : settings.user_package_folders) {
    if (same_path_components(listed, folder.native())) return AddLocalPackage::already_present;
  }
  settings.user_package_folders.push_back(folder.string());
  return AddLocalPackage::added;
}

namespace {

// A folder of ours being registered: the open folder and how it was opened.
struct OursToRegister {
  std::shared_ptr<const support::BeneathDir> folder;
  std::string package_id;  // its manifest's name
  PackageOrigin origin;
  HeldPackageFolders::Hold* hold = nullptr;  // receives the hold of `folder`
};

// The rest of a registration: `folder` added with `manifest` and the
// settings saved. A folder of ours is held under the stored path and its
// origin recorded before the save, so no load of the saved settings finds
// the path without knowing how to reopen it.
std::expected<void, VpmError> add_and_save(const VpmBackend& backend, const fs::path& folder,
                                           const std::expected<std::string, std::error_code>& manifest,
                                           OursToRegister* ours) {
  // The settings are JSON text: a path that is not UTF-8 could not be
  // stored as itself.
  if (!support::is_valid_utf8(folder.native())) {
    return std::unexpected(local_package_invalid_error("package path is not valid UTF-8"));
  }
  const auto lock = lock_vpm_home(backend.home);
  auto settings = load_vpm_settings(backend.home);
  if (!settings) {
    return std::unexpected(local_package_register_failed_error(step_reason(kStepLoadIsolatedSettings, settings.error())));
  }
  switch (add_local_package(*settings, folder, manifest)) {
    case AddLocalPackage::not_absolute:
      return std::unexpected(local_package_invalid_error("package path is not absolute"));
    case AddLocalPackage::not_a_package:
      return std::unexpected(local_package_invalid_error("package.json is not a valid local VPM package"));
    case AddLocalPackage::added:
    case AddLocalPackage::already_present:
      break;
  }
  if (ours != nullptr) {
    if (backend.home.is_tree()) {
      if (auto kept = save_package_origin(backend.home, ours->package_id, ours->origin); !kept)
        return std::unexpected(local_package_register_failed_error(step_reason(kStepSaveIsolatedSettings, kept.error())));
    }
    *ours->hold = backend.held->hold(folder.string(), ours->folder);
  }
  if (auto saved = save_vpm_settings(backend.home, *settings); !saved) {
    return std::unexpected(local_package_register_failed_error(step_reason(kStepSaveIsolatedSettings, saved.error())));
  }
  return {};
}

}  // namespace

std::expected<HeldPackageFolders::Hold, VpmError> vpm_register_local_package_in(const VpmBackend& backend,
                                                                                const support::BeneathDir& root,
                                                                                const support::RootName& root_name,
                                                                                std::string_view below) {
  auto opened = root.open_folder(below);
  if (!opened) return std::unexpected(local_package_invalid_error(std::generic_category().message(opened.error().error_number)));
  const auto folder = std::make_shared<const support::BeneathDir>(std::move(*opened));
  // The kernel's name for the open folder: canonical and absolute, whatever
  // happens to the names it was opened by.
  auto real = support::read_foreign_link("/proc/self/fd/" + std::to_string(folder->fd()));
  if (!real) return std::unexpected(local_package_invalid_error(std::generic_category().message(real.error().error_number)));
  const fs::path path(*real);
  const auto manifest = folder->status("package.json");
  if (!manifest || !*manifest || !S_ISREG((*manifest)->st_mode)) {
    return std::unexpected(local_package_invalid_error("package.json is missing"));
  }
  // What identifies the root and the folder now, for a later reopening to
  // compare with.
  struct stat root_status {};
  struct stat folder_status {};
  if (::fstat(root.fd(), &root_status) != 0 || ::fstat(folder->fd(), &folder_status) != 0)
    return std::unexpected(local_package_invalid_error(std::generic_category().message(errno)));
  const auto text = read_project_file(*folder, "package.json");
  // The id and version the record keeps (a manifest without them is
  // refused by the addition below).
  std::string package_id;
  std::string version;
  if (text) {
    if (const auto doc = support::json::parse(*text); doc && doc->is_object()) {
      const auto name = doc->find("name");
      const auto v = doc->find("version");
      if (name != doc->end() && name->is_string()) package_id = name->get<std::string>();
      if (v != doc->end() && v->is_string()) version = v->get<std::string>();
    }
  }
  const FolderIdentity root_id = identity_of(root_status);
  const FolderIdentity folder_id = identity_of(folder_status);
  HeldPackageFolders::Hold hold;
  OursToRegister ours{folder, std::move(package_id),
                      PackageOrigin{path.string(), root_name.string(), std::string(below), std::move(version),
                                    root_id.device, root_id.inode, folder_id.device, folder_id.inode},
                      &hold};
  if (auto added = add_and_save(backend, path, text, &ours); !added) return std::unexpected(std::move(added.error()));
  return hold;
}

std::expected<void, VpmError> vpm_register_local_package(const VpmBackend& backend, std::string_view path) {
  // The user's own folder, named as the user likes (links followed).
  const auto real = support::real_path(fs::path(path));
  if (!real) return std::unexpected(local_package_invalid_error(std::generic_category().message(real.error())));
  const fs::path& folder = *real;
  const auto manifest = support::foreign_status(folder / "package.json");
  if (!manifest || !*manifest || !S_ISREG((*manifest)->st_mode)) {
    return std::unexpected(local_package_invalid_error("package.json is missing"));
  }
  return add_and_save(backend, folder, read_whole_file(folder / "package.json"), nullptr);
}

}  // namespace qor::pm::vpm
