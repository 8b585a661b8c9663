#pragma once
// Small pure helpers that pick or derive records from lists of stored tasks,
// production documents, project files and inspection facts: the overlay's
// task cards and download rows, the latest plan and plan build record, the
// file descriptions of the cached project fingerprint and the face-tracking
// menu a patch may run. None keeps state; only stat_tree_files touches the
// file system, and only for metadata.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "orchestrator/production_docs/face_tracking_facts.h"
#include "orchestrator/production_docs/run_sources.h"
#include "orchestrator/task_store/task_rows.h"
#include "support/codec/codec.h"

namespace qor::orchestrator {

// One stored task as the overlay lists it.
struct OverlayTaskCard {
  std::string task_id;
  std::string state;  // the task state's word
  std::string correlation_id;
  bool operator==(const OverlayTaskCard&) const = default;
};

// One active download as the overlay's download card lists it.
struct OverlayDownloadProgress {
  std::string download_id;  // the task's correlation id
  std::string state;        // the task state's word
  std::string updated_at;   // as stored
  bool operator==(const OverlayDownloadProgress&) const = default;
};

// One project file as the cached project fingerprint describes it.
struct TreeFileStat {
  std::string path;  // relative to the project root, `/` separated, valid UTF-8
  std::uint64_t size = 0;
  std::chrono::sys_time<std::chrono::nanoseconds> modified;  // last modification
  bool operator==(const TreeFileStat&) const = default;
};

// One card per task, in list order, whatever the task's state.
std::vector<OverlayTaskCard> to_overlay_task_cards(const std::vector<StoredTask>& tasks);

// One row per download task ("dl-" id prefix, exact case) that has not
// ended (queued, preparing, running, waiting_for_input, paused), in order.
std::vector<OverlayDownloadProgress> to_active_download_progress(const std::vector<StoredTask>& tasks);

// The document whose `createdAt` text is greatest by bytes; among equal
// texts the later one wins. A missing or non-text `createdAt`, or a document
// that is no object, counts as the empty text. None for an empty list.
std::optional<codec::Value> latest_by_created_at(std::vector<codec::Value> documents);

// The same choice by `finishedAt`, over plan build records.
std::optional<codec::Value> latest_by_finished_at(std::vector<codec::Value> records);

// Describes each of `relative_paths` below the open folder `tree`, in order, from the
// metadata of the path itself (a symbolic link is described as the link).
// Each entry's path is the relative path made valid UTF-8 (U+FFFD for
// ill-formed bytes) with every backslash turned into "/". Fails with the
// first metadata error, looking at no later path.
std::expected<std::vector<TreeFileStat>, std::error_code> stat_tree_files(
    const support::BeneathDir& tree, const std::vector<std::string>& relative_paths);

// The first menu whose `id` is `menu_id` and whose script was imported by
// its own source: a source with the menu's `sourceId` whose `assetPaths`
// hold the menu's `scriptPath`. Exact, case-sensitive texts throughout.
std::optional<FaceTrackingMenu> find_face_tracking_candidate(const std::vector<FaceTrackingMenu>& menus,
                                                             std::string_view menu_id,
                                                             const std::vector<PreparedSource>& sources);

}  // namespace qor::orchestrator
