/*
 * Guards and carries out changes to a work project on disk while no Unity editor holds it.
 * Resetting, fingerprinting, protecting and restoring begin with the same open-project check and
 * return its error unchanged; pruning skips it. Fingerprints and new snapshots cover one shared
 * list of scopes, so both speak about the same folders. The check is made once at the start and no
 * lock is kept, so a caller must see to it that no editor starts meanwhile.
 */
#include "provider-host/wyk_production_adapter/work_scene_ops.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "orchestrator/identifier.h"
#include "orchestrator/io_error.h"
#include "orchestrator/project_fingerprint.h"
#include "orchestrator/project_snapshot.h"
#include "orchestrator/recovery_copies.h"
#include "provider-host/wyk_production_adapter/adapter.h"
#include "provider-host/wyk_production_adapter/adapter_errors.h"
#include "support/fs/beneath_root.h"
#include "support/ids.h"

namespace qor::host {

namespace fs = std::filesystem;
namespace orch = orchestrator;

std::expected<void, AppErrorV1> refuse_open_work_project(const support::BeneathDir& project) {
  if (is_unity_project_open(project))
    return std::unexpected(host_wyk_production_error_text("project_open", wyk_detail::PROJECT_OPEN));
  return {};
}

const std::vector<std::string>& work_project_scopes() {
  // Built at the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<std::string> scopes = {"Assets", "Packages", "ProjectSettings"};
  return scopes;
}

std::expected<void, AppErrorV1> reset_work_scene_at(const support::BeneathDir& project) {
  if (auto closed = refuse_open_work_project(project); !closed) return closed;
  // Every name below the project is resolved without following links: a
  // link at `Assets` is refused, and one in the place of the scene folder is
  // removed as a name, never what it leads to.
  const auto failed = [](const support::BeneathError& error) {
    return std::unexpected(host_wyk_production_error("rebuild_failed", orch::io_error_from(error).message));
  };
  // Two answers are kept apart: an error means the name could not be looked up, as with a link at
  // `Assets`, while an empty value means nothing is there, which is fine.
  auto scene = project.status("Assets/QOR");
  if (!scene) return failed(scene.error());
  if (scene->has_value()) {
    // A folder goes with its content and a link only as a name. Anything else, such as a plain
    // file, counts as success and stays.
    const mode_t mode = (*scene)->st_mode;
    auto removed = S_ISDIR(mode)   ? project.remove_tree("Assets/QOR")
                   : S_ISLNK(mode) ? project.remove_entry("Assets/QOR")
                                   : std::expected<void, support::BeneathError>{};
    if (!removed) return failed(removed.error());
  }
  (void)project.remove_entry("Assets/QOR.meta");
  return {};
}

std::expected<std::string, AppErrorV1> work_project_fingerprint(const support::BeneathDir& project, bool older_form) {
  if (auto closed = refuse_open_work_project(project); !closed) return std::unexpected(std::move(closed.error()));
  const orch::FingerprintOutcome computed = older_form
                                                ? orch::project_tree_fingerprint_v1(project, work_project_scopes())
                                                : orch::cached_project_fingerprint(project, work_project_scopes());
  if (!computed) return std::unexpected(production_error_from_io("project_unreadable", computed.error()));
  // The outer layer holds I/O errors, the inner one is empty when there is no project, hence the
  // two checks before the double dereference.
  if (!*computed) return std::unexpected(host_wyk_production_error_text("project_missing", wyk_detail::PROJECT_MISSING));
  return **computed;
}

std::expected<std::string, AppErrorV1> protect_work_project(const support::BeneathDir& project) {
  if (auto closed = refuse_open_work_project(project); !closed) return std::unexpected(std::move(closed.error()));
  std::string id = std::string(PORT_SNAPSHOT_PREFIX) + support::new_time_ordered_id();
  auto stored = orch::create_project_snapshot(project, id, work_project_scopes());
  if (!stored) return std::unexpected(production_error_from_io("snapshot_failed", std::move(stored.error())));
  return id;
}

std::expected<void, AppErrorV1> restore_work_project(const support::BeneathDir& project, std::string_view snapshot_id) {
  const fs::path& root = project.path();
  if (auto closed = refuse_open_work_project(project); !closed) return closed;
  // The id becomes a path component below, so it is checked first: "../x" would otherwise name a
  // folder outside `snapshots`.
  if (auto valid = orch::validate_identifier(snapshot_id); !valid)
    return std::unexpected(production_error_from_io("restore_failed", std::move(valid.error())));
  const orch::SnapshotRef snapshot{std::string(snapshot_id), root / ".qor" / "snapshots" / std::string(snapshot_id)};
  if (auto restored = orch::restore_project_snapshot(project, snapshot); !restored)
    return std::unexpected(production_error_from_io("restore_failed", std::move(restored.error())));
  // Comes last, because after a failed restore the older copies may still be needed.
  orch::start_recovery_copies_prune(project);
  return {};
}

std::vector<std::string> prune_work_project_snapshots(const support::BeneathDir& project, std::string_view keep) {
  return orch::prune_project_snapshots(project, keep);
}

}  // namespace qor::host
