#pragma once
// Project templates: the folders directly inside "VRCTemplates" and
// "Templates" of the VPM home folder (searched in that order), the creation
// of a new project as a copy of one, and the package preview of a project
// that does not exist yet, made on a throw-away copy in the temporary
// folder.
//
// A template is named only by a name that passes the project name rule and
// is found in one of the two roots: a name can never reach a folder outside
// them. Everything runs on the caller's thread; no lock is taken. A failed
// creation leaves what it copied; the next attempt is refused as an
// existing project.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "project-manager/vpm/package_records.h"
#include "project-manager/vpm/vpm_backend.h"
#include "project-manager/vpm/vpm_errors.h"
#include "project-manager/work_project.h"

namespace qor::pm::vpm {

// The template used when the caller names none.
inline constexpr std::string_view DEFAULT_TEMPLATE = "Avatar";

// Every template folder (a link to a folder counts) of both roots, each name
// once, sorted by bytes. Unreadable roots and entries are left out.
std::vector<TemplateEntryV01> list_vpm_templates(const VpmHome& home);

// The project name rule as a creation error (projectNameInvalid).
std::expected<void, VpmError> check_new_project_name(const std::string& name);

// Creates "<parent>/<name>" from the template (DEFAULT_TEMPLATE when none):
// checks the name, refuses an occupied place (projectExists), finds the
// template (templateMissing), copies it without its links, renames its
// productName, requires ProjectSettings/ProjectVersion.txt and sets it up as
// the work project "proj-<name>". The new project is made as a fresh folder
// in `parent` and every step acts in that folder as opened, never through
// its path. Errors are all qor.vpm.template_missing
// (corr-vpm-create), told apart by message key. `parent` is the folder the
// caller names, made when missing.
std::expected<WorkProjectMarker, VpmError> vpm_create_project_from_template(
    const VpmHome& home, const support::RootName& parent, const std::string& name,
    const std::optional<std::string>& template_name);

// A project made from a template: its marker and the new folder, open.
struct CreatedProject {
  WorkProjectMarker marker;
  support::BeneathDir folder;
};

// The same in the parent folder the caller has open.
std::expected<CreatedProject, VpmError> vpm_create_project_from_template(
    const VpmHome& home, const support::BeneathDir& parent, const std::string& name,
    const std::optional<std::string>& template_name);

// The change preview of `requests` for `project`. A project that already has
// ProjectSettings/ProjectVersion.txt is previewed as it stands; otherwise a
// copy of the template is made as "preview-project" in a fresh folder
// "qor-vpm-preview-<pid>-<ns since 1970>" under `temp_root`, previewed and
// removed with everything in it before returning. The given project is
// never touched.
std::expected<ChangePreviewV1, VpmError> vpm_preview_new_project(const VpmBackend& backend, const support::RootName& project,
                                                                 const std::vector<PackageRequestV1>& requests,
                                                                 const std::optional<std::string>& template_name,
                                                                 const support::RootName& temp_root);
// The same under the system's temporary folder (see temporary_root).
std::expected<ChangePreviewV1, VpmError> vpm_preview_new_project(const VpmBackend& backend, const support::RootName& project,
                                                                 const std::vector<PackageRequestV1>& requests,
                                                                 const std::optional<std::string>& template_name);

}  // namespace qor::pm::vpm
