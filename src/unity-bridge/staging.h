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
// destructor (or release()) removes the folder and everything below it,
// ignoring any error of that removal.
class StagingProject {
 public:
  explicit StagingProject(std::filesystem::path root) : root_(std::move(root)) {}
  StagingProject(StagingProject&& other) noexcept : root_(std::move(other.root_)) { other.root_.clear(); }
  StagingProject& operator=(StagingProject&& other) noexcept;
  StagingProject(const StagingProject&) = delete;
  StagingProject& operator=(const StagingProject&) = delete;
  ~StagingProject() { release(); }

  const std::filesystem::path& root() const { return root_; }
  // Removes the folder now; later calls do nothing.
  void release() noexcept;

 private:
  std::filesystem::path root_;  // empty once released or moved from
};

// The project folder of `session_id` under `staging_root`. The id must be 1
// to 128 bytes of ASCII letters, digits, "-" and "_"; otherwise an
// invalid_input error "invalid staging session id (len N)", N its byte
// length. Creates nothing.
std::expected<std::filesystem::path, IoError> staging_project_path(const std::filesystem::path& staging_root,
                                                                   std::string_view session_id);

// Creates (or rewrites in place) the skeleton: Assets, ProjectSettings with
// ProjectVersion.txt, Packages with manifest.json and the editor package,
// .qor with the marker holding exactly `marker` (no line feed added). The
// first failure is returned as it stands.
std::expected<StagingProject, IoError> create_staging_project(const std::filesystem::path& staging_root,
                                                              std::string_view session_id, std::string_view marker,
                                                              std::string_view registry_url);

// Copies `template_folder` into the project folder and writes the marker.
std::expected<StagingProject, IoError> create_staging_project_from_template(const std::filesystem::path& template_folder,
                                                                            const std::filesystem::path& staging_root,
                                                                            std::string_view session_id,
                                                                            std::string_view marker);

}  // namespace qor::bridge
