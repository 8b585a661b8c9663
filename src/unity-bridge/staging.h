#pragma once
// Staging projects: throw-away Unity projects directly under a staging root
// ("QOR_Staging_<session id>"), in which the material pipeline imports one
// source and lets the editor package turn it into a local VPM package. A
// project is created from a fixed skeleton (or as a copy of a template
// folder) and carries the staging marker `.qor/staging.json`, which the
// editor package checks against a command's staging token before it runs a
// staging-only operation. The handle owns the folder and removes it when
// released.
//
// Nothing here is guarded against two operations on one session id at once;
// callers use one id per attempt. A failed create returns no handle and
// leaves what it made; a later create of the same id reuses it in place.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <optional>

#include "support/fs/beneath_root.h"
#include "support/fs/root_name.h"
#include "unity-bridge/io_error.h"

namespace qor::bridge {

inline constexpr std::string_view STAGING_FOLDER_PREFIX = "QOR_Staging_";
inline constexpr std::string_view STAGING_MARKER_NAME = "staging.json";
inline constexpr std::size_t STAGING_SESSION_ID_MAX_BYTES = 128;
// The editor version every staging skeleton names.
inline constexpr std::string_view STAGING_PROJECT_VERSION = "m_EditorVersion: 2022.3.22f1\n";

// The fixed package manifest of a skeleton, naming the package registry at
// `registry_url` (the VPM package service origin of the build).
std::string staging_manifest_json(std::string_view registry_url);

// The owner of one staging project folder. Movable, not copyable; the
// destructor (or release()) removes the folder and everything below it, as
// a name of its staging root (a link in its place is removed, never
// followed), ignoring any error of that removal.
class StagingProject {
 public:
  // `project`, the folder `name` of the open `staging_root`.
  StagingProject(support::BeneathDir staging_root, std::string name, support::BeneathDir project)
      : staging_(std::move(staging_root)), name_(std::move(name)), root_(project.path()), project_(std::move(project)) {}
  StagingProject(StagingProject&& other) noexcept
      : staging_(std::move(other.staging_)),
        name_(std::move(other.name_)),
        root_(std::move(other.root_)),
        project_(std::move(other.project_)) {
    other.staging_.reset();
    other.root_.clear();
    other.project_.reset();
  }
  StagingProject& operator=(StagingProject&& other) noexcept;
  StagingProject(const StagingProject&) = delete;
  StagingProject& operator=(const StagingProject&) = delete;
  ~StagingProject() { release(); }

  // The project's path (for the editor and for messages); empty once
  // released or moved from.
  const std::filesystem::path& root() const { return root_; }
  // The project, open: everything in it is reached below this. Only while
  // the handle holds the project.
  const support::BeneathDir& folder() const { return *project_; }
  // Removes the folder now; later calls do nothing.
  void release() noexcept;

 private:
  std::optional<support::BeneathDir> staging_;  // the staging root; none once released or moved from
  std::string name_;                            // the project's name in it
  std::filesystem::path root_;                  // the project's path; empty once released or moved from
  std::optional<support::BeneathDir> project_;  // the project, open
};

// The project folder of `session_id` under `staging_root`. The id must be 1
// to 128 bytes of ASCII letters, digits, "-" and "_"; otherwise an
// invalid_input error "invalid staging session id (len N)", N its byte
// length. Creates nothing.
std::expected<std::filesystem::path, IoError> staging_project_path(const std::filesystem::path& staging_root,
                                                                   std::string_view session_id);

// Creates (or rewrites in place) the skeleton: Assets, ProjectSettings with
// ProjectVersion.txt, Packages with manifest.json and the editor package,
// .qor with the marker holding exactly `marker` (no line feed added), in the
// folder of `session_id` of the open `staging_root` (the caller opens or
// makes it below the tree that holds it). Nothing below the staging root is
// followed as a link. The first failure is returned as it stands.
std::expected<StagingProject, IoError> create_staging_project(const support::BeneathDir& staging_root,
                                                              std::string_view session_id, std::string_view marker,
                                                              std::string_view registry_url);

// Copies `template_folder` into the project folder and writes the marker.
// The template is the caller's own folder, named as a root: links in it are
// followed, as a root's are.
std::expected<StagingProject, IoError> create_staging_project_from_template(const support::RootName& template_folder,
                                                                            const support::BeneathDir& staging_root,
                                                                            std::string_view session_id,
                                                                            std::string_view marker);

}  // namespace qor::bridge
