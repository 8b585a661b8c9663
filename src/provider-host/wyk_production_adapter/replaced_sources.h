#pragma once
// What a change of a line's chosen packages removes from its work project
// before the new import copies: the asset files (and their .meta files) that
// earlier imports brought and the new import does not write again, the
// folders below Assets/ that this leaves empty (with their .meta files), and
// the line's work-scene folder. Runs on the caller's thread; nothing is
// rolled back.

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "orchestrator/io_error.h"
#include "orchestrator/production_docs/run_sources.h"
#include "orchestrator/task_contract.h"
#include "support/fs/beneath_root.h"

namespace qor::host {

// Removes the opened project's `Assets/QOR` with everything in it when it is
// a folder (its failure is returned, and nothing else happens), then deletes
// `Assets/QOR.meta`, ignoring any failure.
std::expected<void, orchestrator::IoError> remove_work_scene_folder(const support::BeneathDir& project);

// For every replaced source's safe asset path X (and X + ".meta") outside
// `keep`: deletes the file at root/X when it is a regular file (links
// followed); then removes, deepest first, each emptied folder strictly below
// Assets/ above a deleted path, with its ".meta" (failures there ignored);
// then the work-scene folder. import_failed with the I/O error's text when a
// file deletion or the work-scene removal fails; unsafe paths and paths that
// are no file are passed over.
std::expected<void, orchestrator::AppErrorV1> remove_replaced_sources(
    const support::BeneathDir& project, const std::vector<orchestrator::PreparedSource>& replaced,
    const std::set<std::string>& keep);

}  // namespace qor::host
