#pragma once
// The release record of a line (`releases/<runId>.json` in the production
// data folder): the last baked turntable and the upload attempts. Also the
// readiness rule bake and upload share, their small step helpers, and the
// release state the shell reads. Every write replaces the whole file by a
// rename; no lock is taken.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/production_docs/release_record.h"
#include "orchestrator/wyk_production/service.h"
#include "support/json/json.h"

namespace qor::orchestrator {

inline constexpr std::size_t LISTED_RELEASE_UPLOADS = 10;

// `releases/<runId>.json`, or run_invalid for a bad line identity.
std::expected<std::filesystem::path, AppErrorV1> release_record_path(const std::filesystem::path& data_folder,
                                                                     std::string_view run_id);

// The stored record, or an empty one when the file does not exist. Errors:
// run_invalid, store_failed (read or parse text), release_invalid "The
// release record belongs to another run." (another version or runId). The
// record is read below the data folder: a link at `releases` is store_failed.
std::expected<ReleaseRecord, AppErrorV1> load_release_record(const support::RootName& data_folder,
                                                             std::string_view run_id);

// Writes `record` whole under its own runId; store_failed on failure (a link
// at `releases` or at the record's name among them).
std::expected<void, AppErrorV1> save_release_record(const support::RootName& data_folder,
                                                    const ReleaseRecord& record);

// The line, when it is in phase "succeeded" (else result_not_ready "Assemble
// the Avatar before releasing it.") and names its Avatar in
// `result.facts.avatarGlobalObjectId` (else result_invalid "The result has no
// Avatar identity. Check it again."). Load errors pass.
std::expected<ProductionRun, AppErrorV1> load_releasable_line(const WykProductionService& service,
                                                              std::string_view run_id);

// Sets the last step's state and detail when it is running (its end time
// unchanged).
void finish_running_step(std::vector<ProductionStep>& steps, std::string_view state, std::string_view detail);

// The error's text `detail` parameter, else its code.
std::string error_detail_or_code(const AppErrorV1& error);

// finish_running_step with "succeeded" and no detail, or "failed" and
// "<code> — <error_detail_or_code>".
void finish_release_step(std::vector<ProductionStep>& steps, const std::expected<void, AppErrorV1>& outcome);

// {schemaVersion, runId, turntable (null or {frames, size, bakedAt,
// current}), uploads (the 10 newest, newest first), editorOpen}.
std::expected<support::json::Value, AppErrorV1> read_release_state(WykProductionService& service,
                                                                   std::string_view run_id);

}  // namespace qor::orchestrator
