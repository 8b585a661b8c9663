#pragma once
// The body of a "library.adoptBatch" task: each file of the batch still in
// phase downloaded is stored by the staged-file runner and, when its copy is
// a ZIP archive, expanded. Every change of a file is reported as progress
// {"libraryFile": File}; the result is {"files": [...]} in checkpoint order.
// Failures are recorded on the files, never returned.

#include <cstdint>

#include "acquisition/library_download/service.h"
#include "acquisition/library_download/staged_file.h"

namespace qor::acquisition {

// The body over `request`, for LibraryDownloadService::adopt_body. `fault`
// reaches the runner (tests only).
orchestrator::TaskBody adopt_batch_body(AdoptBatchRequest request);
orchestrator::TaskBody adopt_batch_body_with_faults(AdoptBatchRequest request,
                                                    std::function<bool(std::string_view)> fault);

// Reports {"operation": "library.expandArchive", downloadableId, files, bytes}.
void report_expansion_progress(orchestrator::TaskContext& context, std::int64_t downloadable_id,
                               std::uint64_t files, std::uint64_t bytes);

// The body's work, run with the task's context.
support::json::Value run_adopt_batch(AdoptBatchRequest& request, orchestrator::TaskContext& context,
                                     const std::function<bool(std::string_view)>& fault = nullptr);

}  // namespace qor::acquisition
