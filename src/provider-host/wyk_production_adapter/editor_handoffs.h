#pragma once
// The two hand-offs of a finished line to an interactive editor, both
// through files in the work project's `.qor/bridge` folder that the editor
// package polls: opening the project for the SDK (`wyk-open.json`, answered
// by `wyk-open.result.json`) and uploading the avatar (`wyk-upload.json`,
// followed through `wyk-upload.progress.json` to `wyk-upload.result.json`,
// stopped by `wyk-upload.cancel`).
//
// Each starts the line's editor unless the project is open or the desktop
// shell opens it (QOR_WYK_HANDOFF_FROM_DESKTOP "1"), then polls every
// 250 ms on the caller's thread, by the host's clock and sleeper, until the
// editor answers, the task is cancelled or a time limit passes. Files the
// editor writes are read only as regular files within a size limit; an
// unreadable, oversized, foreign or half-written one counts as not there
// yet.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "orchestrator/wyk_production/port.h"
#include "provider-host/wyk_production_adapter/unity_host.h"
#include "support/json/json.h"

namespace qor::host {

// What a hand-off asks of its task: whether it may go on (else the task's
// cancellation error), and the publication of a progress payload.
struct HandOffTask {
  std::function<std::expected<void, orchestrator::AppErrorV1>()> check_cancelled;
  std::function<void(support::json::Value)> report_progress;
};

inline constexpr std::chrono::milliseconds HAND_OFF_POLL_INTERVAL{250};
inline constexpr std::chrono::seconds OPEN_WAIT_LIMIT{600};
inline constexpr std::chrono::seconds UPLOAD_FIRST_PROGRESS_LIMIT{600};
inline constexpr std::chrono::seconds UPLOAD_WAIT_LIMIT{5400};
inline constexpr std::chrono::seconds UPLOAD_CANCEL_ANSWER_LIMIT{30};
// The largest exchange document read (upload files), and the largest open
// receipt.
inline constexpr std::size_t UPLOAD_DOCUMENT_MAX_BYTES = 262'144;
inline constexpr std::size_t OPEN_RECEIPT_MAX_BYTES = 262'144;
// The most errors a receipt keeps, and the most characters of a status.
inline constexpr std::size_t UPLOAD_RECEIPT_ERRORS_MAX = 32;
inline constexpr std::size_t UPLOAD_STATUS_CHARS = 200;

// The avatar identity of the line's last result (`facts.avatarGlobalObjectId`,
// a non-empty text), else result_invalid "Result has no Avatar identity.".
std::expected<std::string, orchestrator::AppErrorV1> line_avatar_identity(const orchestrator::ProductionRun& line);

// Opens the work project for the SDK hand-off; the editor's whole receipt.
std::expected<support::json::Value, orchestrator::AppErrorV1> open_work_project_in_unity(
    const WykUnityHost& host, const orchestrator::ProductionRun& line, HandOffTask& task);

// Uploads the avatar through the SDK in the editor; the editor's receipt
// ("failed" and "cancelled" outcomes included).
std::expected<orchestrator::UploadReceipt, orchestrator::AppErrorV1> upload_avatar_through_editor(
    const WykUnityHost& host, const orchestrator::ProductionRun& line, const orchestrator::AvatarUploadRequest& request,
    const orchestrator::UploadProgressCallback& progress, HandOffTask& task);

// An upload exchange document of this run and upload (a regular file of at
// most 262,144 bytes at `relative` below `folder`, no link followed, JSON,
// schemaVersion "0.1", runId and uploadId equal), else none.
std::optional<support::json::Value> read_upload_document(const support::BeneathDir& folder, std::string_view relative,
                                                         std::string_view run_id, std::string_view upload_id);

// The progress report of a progress document: none for an unknown stage.
std::optional<orchestrator::UploadLine> upload_progress_line(const support::json::Value& document);

// The receipt of a result document whose outcome is known, else
// receipt_invalid "The Editor reported an unknown upload outcome.".
std::expected<orchestrator::UploadReceipt, orchestrator::AppErrorV1> upload_receipt_from(
    const support::json::Value& document);

// True for an SDK review of the shape the editor package writes (six keys,
// known words, bounded texts and lists).
bool is_valid_sdk_review(const support::json::Value& review);

}  // namespace qor::host
