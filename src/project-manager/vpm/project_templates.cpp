/*
 * Builds new projects from the template folders of a VPM home and previews package changes for a
 * project that may not exist yet. Creation has two forms: the one given a root name opens the
 * parent and hands over to the one given an open folder, which does the copying and returns the
 * new folder still open. The preview calls that second form for its throw-away project, runs
 * vpm_preview_changes in the folder it gets back, then removes the tree. Failures of any step come
 * back as VpmError values.
 */
#include "project-manager/vpm/project_templates.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "project-manager/import_copy_execute.h"
#include "project-manager/import_copy_plan.h"
#include "project-manager/project_tree.h"
#include "project-manager/roots.h"
#include "project-manager/vpm/vpm_changes.h"
#include "support/fs/beneath_root.h"
#include "support/test_hold.h"
#include "support/utf8.h"

namespace qor::pm::vpm {

namespace {

// The order decides which copy wins: with "Avatar" in both roots, creation takes the one in
// "VRCTemplates".
constexpr std::string_view kTemplateRoots[] = {"VRCTemplates", "Templates"};

// The process id keeps two running processes apart, the nanoseconds two calls of one process. A
// clock set before 1970 counts below zero and is written as 0: process 42 then gets
// "qor-vpm-preview-42-0".
std::string preview_folder_name() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return "qor-vpm-preview-" + std::to_string(getpid()) + "-" + std::to_string(ns < 0 ? 0 : ns);
}

// The project's ProjectVersion.txt is a regular file below it.
bool has_project_version(const support::BeneathDir& project) {
  // Both layers must hold, the lookup itself and an entry found by it, so a failed lookup counts
  // as "no version file".
  const auto st = project.status("ProjectSettings/ProjectVersion.txt");
  return st && *st && S_ISREG((*st)->st_mode);
}

}  // namespace

std::vector<TemplateEntryV01> list_vpm_templates(const VpmHome& home) {
  std::vector<std::string> names;
  for (auto root : kTemplateRoots) {
    for (std::string& folder : home.list_folders(root)) {
      std::string name = support::to_utf8_lossy(folder);
      // Duplicates are judged on the converted text, the form callers see, not on the raw folder
      // name.
      if (std::ranges::find(names, name) == names.end()) names.push_back(std::move(name));
    }
  }
  std::ranges::sort(names);
  std::vector<TemplateEntryV01> out;
  out.reserve(names.size());
  for (auto& name : names) out.push_back({name, name});
  return out;
}

std::expected<void, VpmError> check_new_project_name(const std::string& name) {
  if (is_valid_project_name(name)) return {};
  return std::unexpected(project_name_invalid_error(name));
}

std::expected<WorkProjectMarker, VpmError> vpm_create_project_from_template(
    const VpmHome& home, const support::RootName& parent, const std::string& name,
    const std::optional<std::string>& template_name) {
  // Checked before the parent is opened, because opening can create it: a refused name leaves no
  // new folder behind.
  if (auto checked = check_new_project_name(name); !checked) return std::unexpected(checked.error());
  // The parent is the folder the caller names, made when missing.
  auto parent_dir = support::open_or_make_root(parent);
  if (!parent_dir) return std::unexpected(template_copy_failed_error(parent_dir.error().message));
  // An open folder as second argument selects the other overload, so this is no recursion.
  auto made = vpm_create_project_from_template(home, *parent_dir, name, template_name);
  if (!made) return std::unexpected(std::move(made.error()));
  return std::move(made->marker);
}

std::expected<CreatedProject, VpmError> vpm_create_project_from_template(
    const VpmHome& home, const support::BeneathDir& parent_dir, const std::string& name,
    const std::optional<std::string>& template_name) {
  if (auto checked = check_new_project_name(name); !checked) return std::unexpected(checked.error());
  // Goes into the marker only; the file work below runs through the open folders.
  const fs::path project = parent_dir.path() / name;
  // The new project is made in the open parent as a fresh folder and opened
  // once, and every step below works in that folder: a link put at
  // "<parent>/<name>" while the template copies is never followed.
  if (auto existing = parent_dir.status(name); existing && *existing) {
    // Answering here, ahead of the template search, makes an occupied name win over an unknown
    // template. A status call that fails does not stop the run; make_new_folder then decides.
    return std::unexpected(project_exists_error(name));
  }

  // Only a plain name is looked up, and only inside the two roots.
  const std::string wanted = template_name.value_or(std::string(DEFAULT_TEMPLATE));
  std::optional<support::BeneathDir> chosen;
  // A template name that breaks the rule, such as "../x", skips the search and ends in the same
  // error as an unknown one.
  if (is_valid_project_name(wanted)) {
    for (auto root : kTemplateRoots) {
      // A root that cannot open the folder is passed over without an error, and the next one is
      // tried.
      if (auto folder = home.open_listed_folder(root, wanted)) {
        chosen = std::move(*folder);
        break;
      }
    }
  }
  if (!chosen) return std::unexpected(template_missing_error(wanted));

  auto made = parent_dir.make_new_folder(name);
  if (!made) {
    // The name can be taken between the status check above and this call; the caller gets the same
    // error in both cases.
    if (made.error().error_number == EEXIST) return std::unexpected(project_exists_error(name));
    return std::unexpected(template_copy_failed_error(made.error().message));
  }
  // Refers into `made`, so it is valid only until `made` is moved out in the final return.
  const support::BeneathDir& created = *made;
  support::test_hold("template-copying");
  if (auto copied = copy_template_tree(*chosen, created); !copied) {
    return std::unexpected(template_copy_failed_error(copied.error()));
  }
  if (auto renamed = rewrite_product_name(created, name); !renamed) return std::unexpected(renamed.error());
  // Tests the copy, not the template, so a version file that was a link and therefore not copied
  // fails here. It comes before the workspace setup, which a refused copy never gets.
  if (!has_project_version(created)) {
    return std::unexpected(template_copy_failed_error("template is not a Unity project"));
  }
  WorkProjectMarker marker{"proj-" + name, project};
  if (auto workspace = ensure_project_workspace(created, marker); !workspace) {
    return std::unexpected(template_copy_failed_error(workspace.error().message));
  }
  return CreatedProject{std::move(marker), std::move(*made)};
}

std::expected<ChangePreviewV1, VpmError> vpm_preview_new_project(const VpmBackend& backend, const support::RootName& project,
                                                                 const std::vector<PackageRequestV1>& requests,
                                                                 const std::optional<std::string>& template_name,
                                                                 const support::RootName& temp_root) {
  // When this branch is taken, `template_name` is not looked at, so even an unknown template gives
  // no error.
  if (auto existing = support::BeneathDir::open_root(project); existing && has_project_version(*existing)) {
    return vpm_preview_changes(backend, *existing, requests);
  }
  // The preview's throw-away project is made and removed below the temporary
  // root, no name on the way followed as a link.
  const std::string name = preview_folder_name();
  auto temp = support::open_or_make_root(temp_root);
  if (!temp) return std::unexpected(preview_failed_error(temp.error().message));
  auto folder = temp->make_folders(name);
  if (!folder) return std::unexpected(preview_failed_error(folder.error().message));
  // Returns the failure instead of reporting it, since the two callers below treat it differently.
  const auto remove_folder = [&]() -> std::error_code {
    auto removed = temp->remove_tree(name);
    if (!removed) return {removed.error().error_number, std::generic_category()};
    return {};
  };
  auto created = vpm_create_project_from_template(backend.home, *folder, "preview-project", template_name);
  if (!created) {
    // The removal result is dropped here: the creation error is what the caller needs.
    remove_folder();
    return std::unexpected(created.error());
  }
  auto preview = vpm_preview_changes(backend, created->folder, requests);
  // Removal runs before the preview result is examined, so a failed preview is cleaned up as well.
  const auto removal = remove_folder();
  // A preview error outranks a removal error; a good preview is still withheld when its folder
  // could not be removed.
  if (!preview) return preview;
  if (removal) return std::unexpected(preview_failed_error(removal.message()));
  return preview;
}

std::expected<ChangePreviewV1, VpmError> vpm_preview_new_project(const VpmBackend& backend, const support::RootName& project,
                                                                 const std::vector<PackageRequestV1>& requests,
                                                                 const std::optional<std::string>& template_name) {
  return vpm_preview_new_project(backend, project, requests, template_name, temporary_root());
}

}  // namespace qor::pm::vpm
