#pragma once
// The removal task ("library.removeFiles"), the status document every
// removal route answers, and the resolution of a removal that a restart
// interrupted.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/library_download/service.h"
#include "acquisition/library_maintenance/removal_records.h"
#include "orchestrator/task_runtime/task_submission.h"
#include "support/json/json.h"

namespace qor::acquisition {

struct RemoveFilesInputs {
  support::RootName warehouse_root;
  std::vector<PlannedFile> files;
  std::shared_ptr<bdl::BdlStore> bdl;
  std::shared_ptr<Mutation> copy_writes;
};

// The body: for each planned file, under the copy-writes lock, proves the
// file is still the reviewed stored copy and deletes it, reporting one
// {"operation", "copyId", "phase", "errorCode"} progress event per file.
// The file is opened through its canonical folder without following links,
// hashed from that descriptor, and its name unlinked from that folder only
// while it is still the same file.
orchestrator::TaskBody box_remove_files_task(RemoveFilesInputs inputs);

// Called, when set, just before a file's name is unlinked; tests use it to
// change the tree at that moment.
extern std::function<void(const PlannedFile&)> removal_before_unlink_hook;

// The RemovalStatusDocument of the removal task `task_id` with its plan, or
// "store_failed".
std::expected<support::json::Value, std::string> removal_status(LibraryDownloadService& service,
                                                                const std::string& task_id, const RemovalPlan& plan);

// Inspects the files an interrupted removal left pending and closes its
// task as cancelled with the findings; answers the new status or
// "store_failed", "removal_not_found", "inspection_not_required",
// "removal_conflict".
std::expected<support::json::Value, std::string> resolve_removal(LibraryDownloadService& service,
                                                                 const std::string& removal_id,
                                                                 std::uint64_t observed_revision);

}  // namespace qor::acquisition
