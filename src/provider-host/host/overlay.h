#pragma once
// The overlay snapshot: every stored task as a card, the download tasks still
// in progress, and the newest approved plan and build record. Read only.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "orchestrator/task_store/sqlite_task_store.h"
#include "orchestrator/task_store/task_rows.h"
#include "support/json/json.h"

namespace qor::host {

// The plan or build record documents of one production folder: every
// "<id>.json" whose id is 1 to 128 characters of A-Z, a-z, 0-9, "_" and "-",
// parsed, in ascending id order. A missing folder gives an empty list; a file
// that vanished after listing is skipped. Failing to list the folder, to read
// a listed document or to parse it fails the whole list with a text.
std::expected<std::vector<support::json::Value>, std::string> list_production_documents(
    const std::filesystem::path& folder);

// {taskId, state, correlationId} per stored task, in journal order.
orchestrator::TaskStoreResult<support::json::Value> collect_overlay_task_cards(orchestrator::SqliteTaskStore& store);

// {downloadId (the correlation id), state, updatedAt} per unfinished task
// whose id begins with "dl-", in journal order.
orchestrator::TaskStoreResult<support::json::Value> collect_overlay_download_progress(
    orchestrator::SqliteTaskStore& store);

// {currentPlan, latestRecord}: the plan with the greatest `createdAt` text and
// the record with the greatest `finishedAt` text (the later one in list order
// among equals), summarised, or null when the folder holds none.
std::expected<support::json::Value, std::string> build_overlay_production_card(
    const std::filesystem::path& plans, const std::filesystem::path& records);

}  // namespace qor::host
