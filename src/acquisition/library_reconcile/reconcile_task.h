#pragma once
// The library reconcile task ("library.reconcileSources"): re-checks stored
// copies against their files and keeps a proof per checked copy, in memory
// (the service's proof map) and as the "proof" member of the task's
// progress events, from which the map is rebuilt at start-up.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acquisition/library_reconcile/records.h"
#include "acquisition/library_view/copy_state.h"
#include "support/fs/beneath_root.h"
#include "bdl-store/library_evidence.h"
#include "bdl-store/store.h"
#include "orchestrator/task_runtime/task_submission.h"
#include "orchestrator/task_store/sqlite_task_store.h"
#include "orchestrator/task_store/task_store_error.h"
#include "support/guarded.h"
#include <variant>

namespace qor::acquisition {

inline constexpr std::string_view RECONCILE_COMMAND_KIND = "library.reconcileSources";

// Rebuilds copy id -> proof from the progress events of every task started
// under the reconcile command kind: events in occurred-at, task id, revision
// order, a later proof replacing an earlier one. Payloads without a proof
// that reads are skipped; only a journal failure fails.
orchestrator::TaskStoreResult<std::map<std::string, ReconcileProof>> restore_reconcile_proofs(
    orchestrator::SqliteTaskStore& store);

// The identity of the stored file of `row` now, read below the open
// warehouse root with no link followed on the way or at the name: none when
// its stored path is not below the root, its metadata cannot be read or it is
// a folder or a link. `created` is the birth time when the file system
// reports one. A file time before 1970 gives no stamp (it has no wire form).
std::optional<ReconcileStamp> take_reconcile_stamp(const support::BeneathDir& warehouse,
                                                   const bdl::LibraryCopyEvidence& row);

// Reads the whole file at `path` and answers "sha256:" and its digest, or
// none when it cannot be opened or a read fails; `stop()` is asked before
// every read and ends the hashing with ReconcileHashStopped.
struct ReconcileHashStopped {};
using ReconcileDigest = std::function<std::expected<std::optional<std::string>, ReconcileHashStopped>(
    const support::BeneathDir& warehouse, const std::string& path, const std::function<bool()>& stop)>;
// The digest over 1 MiB reads.
std::expected<std::optional<std::string>, ReconcileHashStopped> reconcile_file_digest(
    const support::BeneathDir& warehouse, const std::string& path, const std::function<bool()>& stop);

struct ReconcileTaskInputs {
  std::vector<bdl::LibraryCopyEvidence> rows;
  std::string correlation_id;
  support::RootName warehouse_root;
  std::shared_ptr<bdl::BdlStore> bdl;
  std::shared_ptr<support::Guarded<std::monostate>> copy_writes;
  std::shared_ptr<support::Guarded<std::map<std::string, ReconcileProof>>> proofs;
  ReconcileDigest digest = reconcile_file_digest;
};

// Packs the inputs into a task body; takes no lock and does no work.
orchestrator::TaskBody box_reconcile_sources_task(ReconcileTaskInputs inputs);

}  // namespace qor::acquisition
