/*
 * Creates a new Unity work project below the data folder and then installs its VPM packages. The
 * first stage claims a folder that must not exist yet and writes the Unity and VPM manifests, the
 * workspace and a run id file. The second stage works under the VPM environment lock: it prepares
 * the official source and the other repositories, checks for cancellation, previews the changes
 * and applies them. It opens the project that the first stage made, so the stages run in that
 * order. The run's package pins decide both the repositories and the requests.
 */
#include "provider-host/wyk_production_adapter/work_project_preparation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "orchestrator/io_error.h"
#include "project-manager/vpm/official_sdk_source.h"
#include "project-manager/vpm/vpm_changes.h"
#include "project-manager/work_project.h"
#include "provider-host/wyk_production_adapter/adapter_errors.h"
#include "provider-host/wyk_production_adapter/vpm_environment.h"
#include "provider-host/host/roots.h"
#include "support/fs/atomic_file.h"
#include "support/fs/beneath_root.h"

namespace qor::host {

namespace orch = orchestrator;
namespace vpm = pm::vpm;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModularAvatar = "Modular Avatar";
constexpr std::string_view kAvatarSdk = "com.vrchat.avatars";
constexpr std::string_view kEmptyVpmManifest = "{\"dependencies\":{},\"locked\":{}}\n";

// Joins operation, path and system error text, as in "write <path>: <reason>". `error_number` is
// an errno value, so it has to come from the failed call itself.
orch::AppErrorV1 preparation_failed(std::string_view operation, const fs::path& path, int error_number) {
  return host_wyk_production_error("project_failed", std::string(operation) + " " + path.string() + ": " +
                                                         orch::os_error_text(error_number));
}

// Replaces `relative` below the new project with `bytes` through a fresh
// file renamed into place; no name below the root is followed as a link.
std::expected<void, orch::AppErrorV1> write_preparation_file(const support::BeneathDir& root, std::string_view relative,
                                                             std::string_view bytes) {
  if (auto written = root.write_file(relative, bytes); !written) {
    return std::unexpected(preparation_failed("write", root.path() / relative, written.error().error_number));
  }
  return {};
}

// Finds the record by its exact display name, so renaming it in the table changes the result to
// null. Both callers handle null: one falls back to a fixed id, the other leaves the repository
// out.
const KnownPackage* modular_avatar_package() {
  for (const auto& record : known_packages()) {
    if (record.display_name == kModularAvatar) return &record;
  }
  return nullptr;
}

}  // namespace

// Assembles the JSON by hand without escaping, which works because the names and versions are
// plain literals; a value with a quotation mark or backslash would break the file.
std::string work_project_unity_manifest() {
  static constexpr std::string_view modules[] = {
      "ai",         "androidjni",       "animation",        "assetbundle",    "audio",
      "cloth",      "director",         "imageconversion",  "imgui",          "jsonserialize",
      "particlesystem", "physics",      "physics2d",        "screencapture",  "terrain",
      "terrainphysics", "tilemap",      "ui",               "uielements",     "umbra",
      "unityanalytics", "unitywebrequest", "unitywebrequestassetbundle", "unitywebrequestaudio",
      "unitywebrequesttexture", "unitywebrequestwww", "vehicles", "video", "vr", "wind", "xr"};
  std::vector<std::pair<std::string, std::string>> dependencies{{"com.unity.test-framework", "1.1.29"},
                                                                {"com.unity.textmeshpro", "2.1.6"}};
  // Each short name becomes a full package id with the same version: "ai" gives
  // "com.unity.modules.ai" at "1.0.0".
  for (std::string_view module : modules) dependencies.emplace_back("com.unity.modules." + std::string(module), "1.0.0");
  std::string out = "{\n  \"dependencies\": {\n";
  for (std::size_t i = 0; i < dependencies.size(); ++i) {
    out += "    \"" + dependencies[i].first + "\": \"" + dependencies[i].second + "\"";
    // JSON allows no comma after the last member, so only the earlier entries get one.
    out += i + 1 < dependencies.size() ? ",\n" : "\n";
  }
  return out + "  }\n}\n";
}

// Pins give one request each, in id order because the map is sorted. The two defaults are used
// only when there are no pins: a single pin is enough to leave both out, and they carry no
// version.
std::vector<vpm::PackageRequestV1> requested_vpm_packages(const std::map<std::string, std::string>& pins) {
  std::vector<vpm::PackageRequestV1> requests;
  for (const auto& [id, version] : pins) requests.push_back({id, version});
  if (requests.empty()) {
    requests.push_back({std::string(kAvatarSdk), std::nullopt});
    const KnownPackage* modular = modular_avatar_package();
    requests.push_back({modular ? modular->id : std::string("nadena.dev.modular-avatar"), std::nullopt});
  }
  return requests;
}

// The Modular Avatar repository comes first whether or not it is pinned, and it is looked up in
// known_packages(), not in `table`. If the pinned selection holds that record too, the repository
// appears twice, which only repeats the ensure step.
std::vector<PreparationRepository> preparation_repositories(std::span<const KnownPackage> table,
                                                            const std::map<std::string, std::string>& pins) {
  std::vector<PreparationRepository> repositories;
  if (const KnownPackage* modular = modular_avatar_package()) {
    repositories.push_back({std::string(kModularAvatar), modular->repository_index_url});
  }
  for (const auto& record : pinned_known_packages(table, pins)) {
    repositories.push_back({record.display_name, record.repository_index_url});
  }
  return repositories;
}

namespace {

// The folder that holds the project `root`, below the data folder (made when
// missing, no link followed); EINVAL when the project lies elsewhere.
std::expected<support::BeneathDir, support::BeneathError> open_project_parent(const support::RootName& data_folder,
                                                                              const fs::path& root, bool make) {
  // Only the `make` variant may create the data folder; the other one fails when it is missing.
  auto data = make ? support::open_or_make_root(data_folder) : support::BeneathDir::open_root(data_folder);
  if (!data) return data;
  auto relative = data->below(root.parent_path());
  if (!relative) return std::unexpected(std::move(relative.error()));
  // The project lies directly in the data folder, so that folder is the parent. With data folder
  // /d, /d/Work gives an empty path, while /d/line/Work gives "line".
  if (relative->empty()) return data;
  return make ? data->make_folders(*relative) : data->open_folder(*relative);
}

}  // namespace

std::expected<support::BeneathDir, support::BeneathError> open_work_project(const support::RootName& data_folder,
                                                                            const fs::path& project_root, bool make) {
  // Opening an existing project goes through the orchestrator's own function. The making path
  // below opens the parent first and then makes just the last path component in it.
  if (!make) return orch::open_work_project(data_folder, project_root.native());
  auto parent = open_project_parent(data_folder, project_root, make);
  if (!parent) return parent;
  const std::string name = project_root.filename().native();
  return make ? parent->make_folders(name) : parent->open_folder(name);
}

// Refuses an existing project and otherwise fills a new folder step by step. An error returns at
// once and leaves what was already written, so a second call for the same root then reports
// project_exists.
std::expected<void, orch::AppErrorV1> write_work_project_files(const support::RootName& data_folder,
                                                               const orch::ProductionRun& line) {
  const fs::path root(line.project_root);
  auto parent = open_project_parent(data_folder, root, true);
  if (!parent) return std::unexpected(preparation_failed("create folder", root.parent_path(), parent.error().error_number));
  // Anything at the root, a dangling link included, is an existing project.
  if (auto existing = parent->status(root.filename().native()); existing && *existing) {
    return std::unexpected(host_wyk_production_error_text("project_exists", wyk_detail::PROJECT_EXISTS));
  }
  // The status check above and this call are separate steps, so the name can appear in between.
  // Creating the folder fails with EEXIST then, which is reported in the same way as a project
  // found earlier.
  auto dir = parent->make_new_folder(root.filename().native());
  if (!dir && dir.error().error_number == EEXIST) {
    return std::unexpected(host_wyk_production_error_text("project_exists", wyk_detail::PROJECT_EXISTS));
  }
  if (!dir) return std::unexpected(preparation_failed("create folder", root, dir.error().error_number));
  // The folders come before the files because the files below are written into two of them.
  for (const char* folder : {"Assets", "Packages", "ProjectSettings"}) {
    if (auto made = dir->make_folders(folder); !made) {
      return std::unexpected(preparation_failed("create folder", root / folder, made.error().error_number));
    }
  }
  // The version file holds a single line: an editor version of "2022.3.22f1" gives
  // "m_EditorVersion: 2022.3.22f1".
  const std::pair<std::string_view, std::string> files[] = {
      {"ProjectSettings/ProjectVersion.txt", "m_EditorVersion: " + line.editor.version + "\n"},
      {"Packages/manifest.json", work_project_unity_manifest()},
      {"Packages/vpm-manifest.json", std::string(kEmptyVpmManifest)},
  };
  for (const auto& [relative, bytes] : files) {
    if (auto written = write_preparation_file(*dir, relative, bytes); !written) return written;
  }
  if (auto workspace = pm::ensure_project_workspace(*dir, {line.run_id, root}); !workspace) {
    return std::unexpected(host_wyk_production_error("project_failed", workspace.error().message));
  }
  // Written last, so the file is there only when all the earlier steps succeeded. It holds the
  // bare run id without a line break.
  return write_preparation_file(*dir, ".qor/wyk-run.txt", line.run_id);
}

// Empty braces keep the default limits; tests can pass their own limits and listing URL instead.
PreparationNetwork default_preparation_network() { return {{}, vpm::official_listing_url()}; }

std::expected<void, orch::AppErrorV1> install_work_project_packages(
    const support::RootName& data_folder, const orch::ProductionRun& line,
    const std::function<std::expected<void, orch::AppErrorV1>()>& check_cancelled,
    const PreparationNetwork& network) {
  // Held until the function returns, early returns included, so another install in this process
  // waits for the whole preparation.
  auto held = lock_vpm_environment();
  auto backend = open_vpm_environment(data_folder, network.limits);
  if (!backend) return std::unexpected(std::move(backend.error()));
  if (auto official = vpm::prepare_official_sdk_source(*backend, network.official_listing_url); !official) {
    return std::unexpected(std::move(official.error()));
  }
  // Runs before the preview so that the repositories of the requested packages are registered by
  // then. The first failure ends the preparation.
  for (const auto& repository : preparation_repositories(known_packages(), line.package_pins)) {
    if (auto ensured = ensure_known_repository(*backend, repository.index_url, repository.display_name); !ensured) {
      return ensured;
    }
  }
  // The one point where cancellation is seen: after the repository work and before the project is
  // opened. A later cancel does not interrupt the preview or the apply.
  if (auto go_on = check_cancelled(); !go_on) return go_on;
  const auto requests = requested_vpm_packages(line.package_pins);
  // The work project, opened below the data folder: no link on the way.
  auto opened = open_work_project(data_folder, line.project_root, false);
  if (!opened) return std::unexpected(production_error_from_io("project_failed", orch::io_error_from(opened.error())));
  const support::BeneathDir& project = *opened;
  auto preview = vpm::vpm_preview_changes(*backend, project, requests);
  if (!preview) return std::unexpected(std::move(preview.error()));
  // Nothing in the project has been applied yet, so a refusal here leaves its packages as they
  // were.
  if (preview->destructive || !preview->conflicts.empty()) {
    return std::unexpected(host_wyk_production_error(
        "dependencies_conflict",
        "Package preparation needs explicit conflict handling: " + quoted_text_list(preview->conflicts)));
  }
  // Passes the same requests and the preview's digest, so what is applied is bound to the preview
  // that passed the check above.
  auto applied = vpm::vpm_apply_changes(*backend, project, requests, preview->digest);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return {};
}

}  // namespace qor::host
