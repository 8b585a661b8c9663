#pragma once
// LibraryDownloadService: the one library download service of a provider,
// shared by the library routes (host main thread), the host's event
// forwarders and the batch and reconcile tasks (their own threads).
//
// A batch has no table of its own: it is the task whose task id and
// correlation id are the batch id, and its state is the newest checkpoint
// written as the payload of one of its events. This header is the
// persistence layer (building the service, writing and finding checkpoints,
// the status view, the listing and the removal guard); batch_routes.h,
// batch_advance.h and the reconcile headers use it.
//
// Locks, in this order: download_mutations, then copy_writes, then the
// task runtime's and the stores' own locks, then the runtime-events queue;
// copy_writes before the proof map. Every change of a batch is a
// read–change–write under download_mutations.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "acquisition/library_download/records.h"
#include "acquisition/library_reconcile/records.h"
#include "bdl-store/store.h"
#include "orchestrator/task_runtime/task_submission.h"
#include "orchestrator/task_store/sqlite_task_store.h"
#include "orchestrator/task_store/task_rows.h"
#include "support/fs/root_name.h"
#include "support/guarded.h"
#include "support/waking_queue.h"

namespace qor::acquisition {

// The host's queue of task events waiting to be written as event frames
// ("runtime events"); putting one in wakes the host loop.
using RuntimeEvents = support::WakingQueue<std::vector<orchestrator::TaskEvent>>;
// A lock over no data.
using Mutation = support::Guarded<std::monostate>;
// Copy id -> the newest proof of that copy ("library checks").
using ReconcileProofMap = support::Guarded<std::map<std::string, ReconcileProof>>;

// What the adoption task of a batch is given.
struct AdoptBatchRequest {
  std::string batch_id;
  std::string product_id;
  std::vector<library_download::File> files;
  support::RootName warehouse_root;
  support::RootName staging;
  std::shared_ptr<Mutation> copy_writes;
  std::shared_ptr<bdl::BdlStore> bdl;
};
// Builds the body of a "library.adoptBatch" task. The body reports each
// changed file as progress {"libraryFile": File} and, on success, a result
// with a "files" list.
using AdoptBatchBodyFactory = std::function<orchestrator::TaskBody(AdoptBatchRequest)>;

// Whether one pending library.removeFiles command (its request fingerprint)
// names the product or one of the copies a new batch would replace; a
// reason word on failure.
using PendingRemovalCheck = std::function<std::expected<bool, std::string>(
    const std::string& fingerprint, const std::vector<std::string>& copy_ids, const std::string& product_id)>;

class LibraryViewCache;  // acquisition/library_view/library_query.h

struct LibraryDownloadService {
  // Both named by the provider's configuration; every file in them is
  // reached below their open roots.
  support::RootName warehouse_root;
  support::RootName staging;  // "downloads-staging" beside the warehouse root
  std::shared_ptr<orchestrator::SqliteTaskStore> task_store;
  std::shared_ptr<bdl::BdlStore> bdl;
  orchestrator::TaskRuntimeHandle runtime;
  // Batches that were not terminal when the service was built; fixed after.
  std::set<std::string> interrupted_batches;
  std::shared_ptr<Mutation> copy_writes = std::make_shared<Mutation>("copy writes");
  std::shared_ptr<ReconcileProofMap> proofs = std::make_shared<ReconcileProofMap>("library checks");
  // The library view's last read of `bdl`, kept while the file is unchanged;
  // made by new_library_download_service (null: every list reads the store).
  std::shared_ptr<LibraryViewCache> library_view;
  Mutation download_mutations{"library download mutations"};
  // The marketplace host of downloadable addresses (the store matches
  // copies to downloadables with the same host).
  std::string marketplace_host;
  // Set once at start-up, before any route runs; absent ones act as below.
  AdoptBatchBodyFactory adopt_body;              // absent: the adoption fails at once
  PendingRemovalCheck pending_removal_conflicts;  // absent: no pending removal conflicts
};

// Builds the service: every library-download task that is not terminal
// becomes an interrupted batch, and the proof map is restored from the
// journal. Fails with the task store's error.
std::expected<std::shared_ptr<LibraryDownloadService>, orchestrator::TaskStoreError> new_library_download_service(
    std::shared_ptr<orchestrator::SqliteTaskStore> task_store, std::shared_ptr<bdl::BdlStore> bdl,
    orchestrator::TaskRuntimeHandle runtime, support::RootName warehouse_root, support::RootName staging);

// One change written to a batch task: a progress payload (a checkpoint), or
// its completion.
struct BatchTaskUpdate {
  struct Progress {
    support::json::Value payload;
  };
  struct Completion {
    orchestrator::TaskState state = orchestrator::TaskState::succeeded;
    std::optional<support::json::Value> result;
    std::optional<orchestrator::AppErrorV1> error;
  };
  std::variant<Progress, Completion> value;
};

// What a failure word of a library request is to the route that answers
// it: the store failure is the system's fault, every other word a refusal.
enum class LibraryFailureKind { refused, internal };
LibraryFailureKind library_failure_kind(std::string_view word);

// Error words: "store_failed", "batch_not_found", "invalid_params", …
using BatchResult = std::expected<void, std::string>;
template <class T>
using BatchValue = std::expected<T, std::string>;

// Applies the update at the batch task's current revision with the current
// time and appends the new event to `events` (not to the runtime's
// subscribers). "batch_not_found" without a row, "store_failed" otherwise.
BatchResult write_batch_task_update(LibraryDownloadService& service, const std::string& batch_id,
                                    const BatchTaskUpdate& update, RuntimeEvents& events);

// Writes the checkpoint as a progress event of its batch task.
BatchResult persist_download_checkpoint(LibraryDownloadService& service,
                                        const library_download::Checkpoint& checkpoint, RuntimeEvents& events);

// Why the current checkpoint of a task could not be found.
enum class CheckpointLoadError { journal, missing, undecodable };
// "store_failed" for journal and undecodable, "batch_not_found" for missing.
std::string checkpoint_load_word(CheckpointLoadError e);

// The newest event payload whose "operation" is exactly "library.download",
// read as a checkpoint (older ones are never tried).
std::expected<library_download::Checkpoint, CheckpointLoadError> find_download_batch_checkpoint(
    LibraryDownloadService& service, std::string_view task_id);
// find_download_batch_checkpoint with its error as a word.
BatchValue<library_download::Checkpoint> load_download_batch_checkpoint(LibraryDownloadService& service,
                                                                        std::string_view task_id);

// The view of the checkpoint's batch from its task row.
BatchValue<DownloadBatchStatus> download_batch_status(LibraryDownloadService& service,
                                                      const library_download::Checkpoint& checkpoint);
// The same from a task row already read.
DownloadBatchStatus download_batch_status_of(const LibraryDownloadService& service,
                                             const library_download::Checkpoint& checkpoint,
                                             const orchestrator::StoredTask& row);

// The views of every batch, by creation time then task id. A batch task
// without a readable checkpoint is left out; a journal failure fails.
BatchValue<std::vector<DownloadBatchStatus>> list_library_download_batches(LibraryDownloadService& service);

// True when an unfinished batch downloads for one of the products or plans
// to replace one of the copies. Batch tasks without a readable checkpoint
// are passed over.
BatchValue<bool> active_download_conflicts(LibraryDownloadService& service, const std::vector<std::string>& copy_ids,
                                           const std::vector<std::string>& product_ids);

// True for a task id that names a batch ("library-download-" and more).
bool is_batch_task_id(std::string_view task_id);

}  // namespace qor::acquisition
