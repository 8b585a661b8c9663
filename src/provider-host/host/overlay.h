#pragma once
// The overlay snapshot: every stored task as a card, the download tasks still
// in progress, and the newest approved plan and build record. Read only.

#include <expected>
#include <filesystem>
#include <string>

#include "orchestrator/task_store/sqlite_task_store.h"
#include "orchestrator/task_store/task_rows.h"
#include "support/json/json.h"
#include "orchestrator/store_folder.h"

namespace qor::host {

// {taskId, state, correlationId} per stored task, in journal order.
orchestrator::TaskStoreResult<support::json::Value> collect_overlay_task_cards(orchestrator::SqliteTaskStore& store);

// {downloadId (the correlation id), state, updatedAt} per unfinished task
// whose id begins with "dl-", in journal order.
orchestrator::TaskStoreResult<support::json::Value> collect_overlay_download_progress(
    orchestrator::SqliteTaskStore& store);

// {currentPlan, latestRecord}: the plan with the greatest `createdAt` text and
// the record with the greatest `finishedAt` text (the later one in list order
// among equals), summarised, or null when the folder holds none. The folders
// are read through the plan and build record stores; a listing that fails
// fails the card with its text.
std::expected<support::json::Value, std::string> build_overlay_production_card(
    const orchestrator::StoreFolder& plans, const orchestrator::StoreFolder& records);

}  // namespace qor::host
