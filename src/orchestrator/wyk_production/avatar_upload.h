#pragma once
// The avatar upload task: checks the line may be uploaded, opens an upload
// record in the line's release record, hands the work to the port (which
// calls back with progress while the Unity side runs) and judges the receipt
// into the record's end state and the task's result. The release record
// keeps at most MAX_RELEASE_UPLOADS records, oldest dropped first.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orchestrator/production_docs/release_record.h"
#include "orchestrator/wyk_production/line_task.h"
#include "orchestrator/wyk_production/port.h"
#include "orchestrator/wyk_production/service.h"

namespace qor::orchestrator {

inline constexpr std::size_t MAX_RELEASE_UPLOADS = 20;

// avatar_name_invalid "Give the Avatar a name of 1 to 64 characters." unless
// the name is untrimmed-equal to its White_Space trim, 1 to 64 characters
// and free of control characters.
std::expected<void, AppErrorV1> validate_avatar_name(std::string_view name);

// "avtr_" and five hex groups of 8-4-4-4-12 digits, either case.
bool is_valid_blueprint_id(std::string_view text);

// "upload-" and the task id's ASCII letters, digits and "-", at most 80 kept.
std::string upload_id_for_task(std::string_view task_id);

// Receipt filters: the value when it is known, else none.
std::optional<std::string> keep_known_upload_reason(const std::optional<std::string>& reason);
std::optional<std::string> keep_known_sdk_sign_in(const std::optional<std::string>& sign_in);
std::optional<std::string> keep_valid_blueprint_id(const std::optional<std::string>& id);
std::optional<codec::Value> keep_checked_sdk_review(const std::optional<codec::Value>& review);

// Readiness, the name, the editor (editor_drift "The selected Editor identity
// changed."), and, unless Unity holds the project open, the fingerprint
// (project_drift "The work project changed since its last check. Check it
// again before uploading.").
std::expected<void, AppErrorV1> check_upload_preconditions(WykProductionService& service, std::string_view run_id,
                                                           std::string_view name);

// What record_upload_progress keeps between calls.
struct UploadProgressContext {
  WykProductionService& service;
  std::string run_id;
  std::string upload_id;
  LineTask& task;
  std::optional<UploadLine> last;  // the last line acted on
};

// Mirrors one progress line into the upload record and a task progress
// event; lines of an unknown stage and repeats of the last line are ignored.
// Never fails.
void record_upload_progress(UploadProgressContext& context, const UploadLine& line);

// The task body of an upload.
std::expected<void, AppErrorV1> run_avatar_upload(WykProductionService& service, std::string_view run_id,
                                                  std::string_view name, LineTask& task);

}  // namespace qor::orchestrator
