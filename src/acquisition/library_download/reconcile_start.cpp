/*
 * Picks the unmanaged copies that duplicate managed content and submits them as one background
 * task. Under the mutation lock, a command id that already has a receipt is answered with its
 * task; otherwise the store is read, the rows are filtered, and the task is submitted together
 * with an idempotency key. Nothing is submitted when no row qualifies, so no receipt is left and
 * the same command id selects afresh next time.
 */
#include "acquisition/library_download/reconcile_start.h"

#include <set>
#include <unordered_set>

#include "acquisition/library_reconcile/reconcile_task.h"
#include "bdl-store/library_cards.h"
#include "orchestrator/task_store/command_idempotency.h"

namespace qor::acquisition {

namespace oc = orchestrator;
using bdl::LibraryCopyEvidence;

namespace {

bool is_original(const LibraryCopyEvidence& r) { return r.role == bdl::ArtifactRole::original; }

bool library_managed(const LibraryCopyEvidence& r) {
  if (!is_original(r)) return false;
  if (r.managed_downloadable_id) return true;
  return r.archive_parent_downloadable_id && r.member_of_current_parent;
}

// Not the exact opposite of library_managed: an original with an archive parent that is no longer
// a member of the current parent is neither. Such a row does not lend its digest to others and is
// not selected itself.
bool unmanaged(const LibraryCopyEvidence& r) {
  return is_original(r) && !r.managed_downloadable_id && !r.archive_parent_downloadable_id;
}

}  // namespace

std::vector<LibraryCopyEvidence> select_reconcile_rows(const std::vector<LibraryCopyEvidence>& rows,
                                                       const std::unordered_set<std::string>& removed_items) {
  // Removed items are dropped before digests are gathered, so a removed managed copy cannot make
  // others qualify. The pointers refer into rows, which outlives them.
  std::vector<const LibraryCopyEvidence*> kept;
  for (const auto& r : rows) {
    if (!removed_items.contains(r.warehouse_item_id)) kept.push_back(&r);
  }
  std::set<std::string> managed_digests;
  // Needs its own pass because an unmanaged row may come before its managed twin. With rows A
  // (unmanaged, digest d1), B (managed, d1) and C (unmanaged, d2), only A is selected.
  for (const auto* r : kept) {
    if (library_managed(*r)) managed_digests.insert(r->artifact_sha256);
  }
  std::vector<LibraryCopyEvidence> selected;
  for (const auto* r : kept) {
    if (unmanaged(*r) && managed_digests.contains(r->artifact_sha256)) selected.push_back(*r);
  }
  return selected;
}

BatchValue<std::optional<std::string>> start_reconcile_sources(LibraryDownloadService& service,
                                                               std::string_view command_id) {
  // Held until return, so the receipt check, the selection and the submission are one step to
  // other holders of this lock.
  auto held = service.download_mutations.lock();
  auto receipts = oc::task_store_list_idempotency_keys(*service.task_store, RECONCILE_COMMAND_KIND);
  if (!receipts) return std::unexpected(std::string("store_failed"));
  // Checked before selecting, since the library may have changed since the first call and a new
  // selection would give the same key a different fingerprint.
  for (const auto& r : *receipts) {
    if (r.idempotency_key == command_id) return std::optional<std::string>(r.task_id);
  }
  auto removed = bdl::list_removed_entry_ids(*service.bdl);
  if (!removed) return std::unexpected(std::string("store_failed"));
  // Only the copies sharing managed content can be picked or make others
  // pickable: a large import of other files is not read.
  auto rows = bdl::list_originals_sharing_managed_content(*service.bdl);
  if (!rows) return std::unexpected(std::string("store_failed"));
  auto selected = select_reconcile_rows(*rows, *removed);
  if (selected.empty()) return std::optional<std::string>();

  // The fingerprint is the JSON text of copy and digest pairs in row order, such as
  // [["c1","d1"],["c2","d2"]]. It has to be built before selected is moved into the task inputs
  // below.
  support::json::Value pairs = support::json::Value::array();
  for (const auto& r : selected) pairs.push_back(support::json::Value::array({r.copy_id, r.artifact_sha256}));
  std::string fingerprint;
  fingerprint.reserve(128);
  support::json::write_compact(pairs, fingerprint);

  const std::string correlation_id = "library-reconcile:" + std::string(command_id);
  auto body = box_reconcile_sources_task(ReconcileTaskInputs{std::move(selected), correlation_id,
                                                             service.warehouse_root, service.bdl,
                                                             service.copy_writes, service.proofs});
  auto receipt = oc::submit_task_idempotent(
      service.runtime, oc::TaskSpec{correlation_id, std::move(body)},
      oc::CommandIdempotency{std::string(RECONCILE_COMMAND_KIND), std::string(command_id), std::move(fingerprint)});
  if (!receipt) return std::unexpected(std::string("store_failed"));
  return std::optional<std::string>(receipt->task_id);
}

}  // namespace qor::acquisition
