/*
 * Stores the downloaded files of a batch in the warehouse one after another, expands those that
 * are ZIP archives, and reports progress along the way. The task body owns its request and works
 * on copies of the files, so results leave through the progress reports and the returned array. A
 * failure or cancellation is written to the file concerned and marks the task with a warning, and
 * the loop goes on to the next file.
 */
#include "acquisition/library_download/adopt_batch.h"

#include "acquisition/warehouse/zip_intake.h"
#include "orchestrator/task_runtime/task_context.h"
#include "support/time.h"

namespace qor::acquisition {

namespace oc = orchestrator;
using library_download::File;
using support::json::Value;

namespace {

// The "libraryFile" key is what fold_adoption looks for; progress without it, such as the
// expansion counts, doesn't change the checkpoint.
void report_file(oc::TaskContext& context, const File& file) {
  Value v = Value::object();
  v["libraryFile"] = codec::encode(file);
  oc::report_task_progress(context, std::move(v));
}

}  // namespace

void report_expansion_progress(oc::TaskContext& context, std::int64_t downloadable_id, std::uint64_t files,
                               std::uint64_t bytes) {
  Value v = Value::object();
  v["operation"] = "library.expandArchive";
  v["downloadableId"] = downloadable_id;
  v["files"] = files;
  v["bytes"] = bytes;
  oc::report_task_progress(context, std::move(v));
}

Value run_adopt_batch(AdoptBatchRequest& request, oc::TaskContext& context,
                      const std::function<bool(std::string_view)>& fault) {
  Value processed = Value::array();
  const auto cancelled = [&context] { return oc::is_task_cancel_requested(context); };
  for (File file : request.files) {
    if (file.phase != FilePhase::downloaded) continue;
    if (cancelled()) {
      file.phase = FilePhase::cancelled;
      oc::mark_task_warning(context);
    } else {
      // Held for this file from inspection through expansion and released before the final report,
      // so the lock is free between files.
      auto lock = request.copy_writes->lock();
      file.phase = FilePhase::inspecting;
      report_file(context, file);
      RunnerHooks hooks{cancelled, [&context](Value v) { oc::report_task_progress(context, std::move(v)); }, fault};
      auto outcome = run_staged_file(*request.bdl, request.warehouse_root, request.staging, request.batch_id,
                                     request.product_id, file, hooks);
      if (!outcome) {
        // The runner's error word picks the phase and also becomes the code: "source_changed"
        // gives failed with "qor.library.source_changed". A file cancelled before its turn has no
        // code added, whereas one cancelled inside the runner gets "qor.library.cancelled".
        file.phase = outcome.error() == "cancelled"                       ? FilePhase::cancelled
                     : outcome.error() == "replacement_recovery_required" ? FilePhase::unconfirmed
                                                                          : FilePhase::failed;
        file.error_code = "qor.library." + outcome.error();
      } else {
        file.phase = FilePhase::stored;
        file.error_code = outcome->warning;
        const bdl::ArtifactCopy& copy = outcome->copy;
        if (is_zip_extension(copy.relative_path)) {
          const std::int64_t id = file.downloadable_id;
          auto report = expand_archive(*request.bdl, request.warehouse_root, copy, support::utc_now_text_millis(),
                                       cancelled, [&context, id](std::uint64_t files, std::uint64_t bytes) {
                                         report_expansion_progress(context, id, files, bytes);
                                       });
          // An expansion error replaces the runner's warning but leaves the file stored, since the
          // copy itself is already in the warehouse.
          if (report.error_code) file.error_code = report.error_code;
          Value v = Value::object();
          v["operation"] = "library.archiveExpanded";
          v["downloadableId"] = id;
          v["expansion"] = codec::encode(report);
          oc::report_task_progress(context, std::move(v));
        }
        // Must be read before copy_id is overwritten below: on entry it names the copy to replace,
        // if there is one.
        file.replaced = file.copy_id.has_value();
        file.entry_id = copy.warehouse_item_id;
        file.copy_id = copy.copy_id;
        file.artifact_sha256 = copy.artifact_sha256;
      }
    }
    if (file.phase != FilePhase::stored || file.error_code) oc::mark_task_warning(context);
    report_file(context, file);
    processed.push_back(codec::encode(file));
  }
  Value result = Value::object();
  result["files"] = std::move(processed);
  return result;
}

oc::TaskBody adopt_batch_body_with_faults(AdoptBatchRequest request, std::function<bool(std::string_view)> fault) {
  return [request = std::move(request), fault = std::move(fault)](oc::TaskContext& context) mutable
         -> oc::TaskBodyResult { return run_adopt_batch(request, context, fault); };
}

oc::TaskBody adopt_batch_body(AdoptBatchRequest request) {
  return adopt_batch_body_with_faults(std::move(request), nullptr);
}

}  // namespace qor::acquisition
