/*
 * Rebuilds the newest proof per copy id by replaying the task events held in the store. The
 * receipts name the tasks, their events are pooled into one list and sorted by time, and each
 * readable proof then overwrites the one before it. A store error ends the whole rebuild, while an
 * event of another shape is passed over.
 */
#include <algorithm>

#include "acquisition/library_reconcile/reconcile_task.h"
#include "orchestrator/task_store/command_idempotency.h"
#include "orchestrator/task_store/task_rows.h"

namespace qor::acquisition {

namespace oc = orchestrator;

oc::TaskStoreResult<std::map<std::string, ReconcileProof>> restore_reconcile_proofs(oc::SqliteTaskStore& store) {
  auto receipts = oc::task_store_list_idempotency_keys(store, RECONCILE_COMMAND_KIND);
  if (!receipts) return std::unexpected(receipts.error());
  std::vector<oc::TaskEvent> events;
  for (const auto& r : *receipts) {
    auto task_events = oc::task_store_events_after(store, r.task_id, 0);
    if (!task_events) return std::unexpected(task_events.error());
    for (auto& e : *task_events) events.push_back(std::move(e));
  }
  // Events arrive grouped by task, so overlapping tasks would replay out of order without this
  // sort. Task id and revision settle equal times.
  std::ranges::stable_sort(events, [](const oc::TaskEvent& a, const oc::TaskEvent& b) {
    if (a.occurred_at != b.occurred_at) return a.occurred_at < b.occurred_at;
    if (a.task_id != b.task_id) return a.task_id < b.task_id;
    return a.revision < b.revision;
  });
  std::map<std::string, ReconcileProof> proofs;
  for (const auto& e : events) {
    if (!e.payload.is_object()) continue;
    auto op = e.payload.find("operation");
    if (op == e.payload.end() || !op->is_string() || op->get_ref<const std::string&>() != RECONCILE_COMMAND_KIND) {
      continue;
    }
    auto proof_value = e.payload.find("proof");
    if (proof_value == e.payload.end()) continue;
    auto proof = deserialize_reconcile_proof(*proof_value);
    if (!proof) continue;
    proofs.insert_or_assign(proof->copy_id, std::move(*proof));
  }
  return proofs;
}

}  // namespace qor::acquisition
