#pragma once
// Moving a batch on by itself: the advance runs after every event of a task
// that works for a batch (from the host's event forwarders) and after every
// change the batch routes make. It starts the adoption task once every file
// has arrived, folds the adoption task's per-file reports into the
// checkpoint, settles what the adoption left unfinished, and completes the
// batch task with its status view. Also the cancellation of a batch.

#include <string>
#include <string_view>

#include "acquisition/library_download/service.h"

namespace qor::acquisition {

inline constexpr std::string_view ADOPT_BATCH_COMMAND_KIND = "library.adoptBatch";

// Advances the batch named by an event's correlation id. Ids that do not
// name a batch, and interrupted batches, are left alone at once. Takes
// download_mutations. Errors: "store_failed", "batch_not_found",
// "invalid_params"; what was written before an error stays.
BatchResult advance_download_batch(LibraryDownloadService& service, std::string_view correlation_id,
                                   RuntimeEvents& events);

// The advance from a checkpoint just read or written, for callers that
// already hold download_mutations. `checkpoint` is updated in place with
// what the advance wrote.
BatchResult advance_download_batch_locked(LibraryDownloadService& service, library_download::Checkpoint& checkpoint,
                                          RuntimeEvents& events);

// After a cancellation request was recorded on `task_id`: an interrupted
// batch is settled and ends cancelled at once; a running batch passes the
// request on to its adoption task (or leaves it to the next advance when it
// has none). Other ids are ignored. Takes download_mutations.
BatchResult propagate_batch_cancellation(LibraryDownloadService& service, std::string_view task_id,
                                         RuntimeEvents& events);

}  // namespace qor::acquisition
