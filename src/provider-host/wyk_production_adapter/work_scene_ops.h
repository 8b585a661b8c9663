#pragma once
// The work-project operations that need no editor: removing the work scene,
// the two project fingerprints, and taking, restoring and pruning project
// snapshots. Each applies the open-project refusal first where the port
// says so, and turns the file routines' failures into production errors.
// Each takes the work project as opened below the data folder (its path
// names it to the snapshot and fingerprint routines). Caller's thread, no
// lock of their own.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/task_contract.h"
#include "support/fs/beneath_root.h"

namespace qor::host {

// The parts of a work project that snapshots and fingerprints cover.
const std::vector<std::string>& work_project_scopes();

// The prefix of the snapshot ids the port makes.
inline constexpr std::string_view PORT_SNAPSHOT_PREFIX = "n3-";

// The open-project refusal: project_open "Close this project's Unity
// Editor, then reinspect before production." while an editor holds it.
std::expected<void, orchestrator::AppErrorV1> refuse_open_work_project(const support::BeneathDir& project);

// Removes Assets/QOR (when it is a folder; a link there as a name) and
// Assets/QOR.meta (failures of the latter ignored), names resolved below the
// project without following links. project_open; rebuild_failed with the
// I/O text (a link at Assets: ELOOP, nothing removed).
std::expected<void, orchestrator::AppErrorV1> reset_work_scene_at(const support::BeneathDir& project);

// The fingerprint of the project's scopes in the current (cached) form or
// the older one. project_open; project_missing "Work project is missing.";
// project_unreadable with the I/O text.
std::expected<std::string, orchestrator::AppErrorV1> work_project_fingerprint(const support::BeneathDir& project,
                                                                              bool older_form);

// A new snapshot "n3-<time-ordered id>" of the scopes; its id. project_open;
// snapshot_failed with the I/O text.
std::expected<std::string, orchestrator::AppErrorV1> protect_work_project(const support::BeneathDir& project);

// Restores `.qor/snapshots/<snapshot_id>`. project_open; restore_failed
// "invalid identifier" (nothing touched) or with the restore's I/O text (the
// project then as the restore found it). Only a restore that succeeded
// starts the pruning of older put-back copies.
std::expected<void, orchestrator::AppErrorV1> restore_work_project(const support::BeneathDir& project,
                                                                   std::string_view snapshot_id);

// Removes every snapshot but `keep`; the pruning's report lines. Never
// fails, and an open project is pruned too.
std::vector<std::string> prune_work_project_snapshots(const support::BeneathDir& project, std::string_view keep);

}  // namespace qor::host
