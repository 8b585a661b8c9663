/*
 * Turns begin, observe and status requests into checks against the task store and the BDL store,
 * and answers the batch's view or a reason word. The batch's state is a checkpoint carried in its
 * task's events: begin builds it and writes it with the task's first state changes, observe edits
 * one file in it and persists it, status loads it. Observe and status then pass that checkpoint to
 * the advance, which may write more, before the view is made. The lock order is download_mutations
 * first, then copy_writes, which begin alone takes.
 */
#include "acquisition/library_download/batch_routes.h"

#include <algorithm>
#include <set>

#include "acquisition/library_download/batch_advance.h"
#include "acquisition/library_download/swap_recovery.h"
#include "bdl-store/download_events.h"
#include "bdl-store/managed_files.h"
#include "bdl-store/products.h"
#include "orchestrator/task_store/command_idempotency.h"
#include "orchestrator/task_store/task_transitions.h"

namespace qor::acquisition {

namespace oc = orchestrator;
namespace ld = library_download;
using support::json::Value;
using Answer = std::expected<Value, std::string>;

namespace {

// Above this a double can no longer tell neighbouring integers apart: 9007199254740991 passes the
// range check in begin_params_valid and 9007199254740992 is refused.
constexpr std::int64_t MAX_DOWNLOADABLE_ID = 9007199254740991;  // 2^53 - 1

Answer refuse(std::string word) { return std::unexpected(std::move(word)); }

// Every successful route ends here. Callers that ran the advance pass the checkpoint it updated in
// place, so the view shows what the advance just wrote.
Answer status_answer(LibraryDownloadService& service, const ld::Checkpoint& checkpoint) {
  auto view = download_batch_status(service, checkpoint);
  if (!view) return refuse(view.error());
  return codec::encode(*view);
}

std::string now_text(const LibraryDownloadService& service) {
  return service.runtime ? service.runtime->clock->now_text() : support::utc_now_text_millis();
}

// Despite its name this can write: it may settle a swap of an interrupted batch, and it advances a
// batch that is not interrupted.
Answer status(LibraryDownloadService& service, const Value& params, RuntimeEvents& events) {
  auto p = codec::decode<ld::Status>(params);
  if (!p || p->schema_version != "0.1" || !ld::is_batch_id(p->batch_id)) return refuse("invalid_params");
  if (service.interrupted_batches.contains(p->batch_id)) {
    // A swap an earlier process left half done is settled when its batch is
    // looked at (it normally was at start).
    (void)settle_prepared_swaps(service, events, p->batch_id);
  }
  // Loaded after the settling, so that anything the settling wrote to this batch is in the view.
  auto checkpoint = load_download_batch_checkpoint(service, p->batch_id);
  if (!checkpoint) return refuse(checkpoint.error());
  if (!service.interrupted_batches.contains(p->batch_id)) {
    if (auto r = advance_download_batch_locked(service, *checkpoint, events); !r) return refuse(r.error());
  }
  return status_answer(service, *checkpoint);
}

// The shell's report of a started or settled download, checked against the
// download's recorded events; changes `file` or answers a word.
std::expected<void, std::string> check_delivery(LibraryDownloadService& service, ld::File& file,
                                                const std::string& download_id, ld::Observation outcome,
                                                bool cancel_requested) {
  // A download is tied to a downloadable by its address, so a report with the id of some other
  // file's download is refused.
  const std::string address =
      bdl::downloadables_address(service.marketplace_host, static_cast<std::uint64_t>(file.downloadable_id));
  auto history = bdl::load_download_history(*service.bdl, download_id);
  if (!history) return std::unexpected(std::string("store_failed"));
  if (history->empty()) return std::unexpected(std::string("delivery_not_persisted"));
  // The address may be the source itself or any link of the recorded redirect chain; the chain is
  // optional and is tested before it is read.
  const bool names_address = std::ranges::any_of(*history, [&](const bdl::StoredDownloadEvent& e) {
    if (e.source_url == address) return true;
    return e.url_chain && std::ranges::find(*e.url_chain, address) != e.url_chain->end();
  });
  if (!names_address) return std::unexpected(std::string("delivery_not_persisted"));
  auto state = bdl::get_download_state(*service.bdl, download_id);
  if (!state || !*state) return std::unexpected(std::string("delivery_not_persisted"));
  // Set before the phase is known to be acceptable. A refusal below leaves it set, which does no
  // harm because observe passes a working copy and drops it on refusal.
  file.download_id = download_id;
  switch ((*state)->phase) {
    case bdl::DownloadPhase::queued:
      return std::unexpected(std::string("delivery_not_settled"));
    // An interrupted transfer counts as still running, not as ended: "started" is accepted for it
    // and "settled" is refused.
    case bdl::DownloadPhase::downloading:
    case bdl::DownloadPhase::interrupted:
      if (outcome == ld::Observation::settled) return std::unexpected(std::string("delivery_not_settled"));
      file.phase = FilePhase::downloading;
      return {};
    // The recorded phase decides, not the reported outcome: "started" for a transfer that has
    // already finished gives downloaded at once. With a cancellation request on the task the
    // finished file ends as cancelled instead.
    case bdl::DownloadPhase::transfer_done:
      file.phase = cancel_requested ? FilePhase::cancelled : FilePhase::downloaded;
      return {};
    case bdl::DownloadPhase::cancelled:
      file.phase = FilePhase::cancelled;
      return {};
    case bdl::DownloadPhase::failed:
      file.phase = FilePhase::failed;
      file.error_code = "qor.library.transfer_failed";
      return {};
  }
  return std::unexpected(std::string("delivery_not_settled"));
}

// Records one report of the shell. The parameters are checked first, then the batch, then the
// file, and the checkpoint is changed last, so a refusal before the write leaves the stored batch
// as it was.
Answer observe(LibraryDownloadService& service, const Value& params, RuntimeEvents& events) {
  // An explicit null is looked for in the raw JSON, because after decoding into an optional it
  // could look the same as an absent id.
  if (params.is_object()) {
    auto d = params.find("downloadId");
    if (d != params.end() && d->is_null()) return refuse("invalid_params");
  }
  auto p = codec::decode<ld::Observe>(params);
  if (!p || p->schema_version != "0.1" || !ld::is_batch_id(p->batch_id)) return refuse("invalid_params");
  // The id is required for started and settled and forbidden for the other outcomes, so a mismatch
  // in either direction is refused.
  const bool needs_download =
      p->outcome == ld::Observation::started || p->outcome == ld::Observation::settled;
  if (needs_download != p->download_id.has_value()) return refuse("invalid_params");
  if (p->download_id && (p->download_id->empty() || p->download_id->size() > 200)) return refuse("invalid_params");

  auto checkpoint = load_download_batch_checkpoint(service, p->batch_id);
  if (!checkpoint) return refuse(checkpoint.error());
  // An interrupted batch takes no observations; its view can still be read through status.
  if (service.interrupted_batches.contains(p->batch_id)) return refuse("inspect_required");
  auto row = oc::task_store_get_task(*service.task_store, p->batch_id);
  if (!row) return refuse("store_failed");
  if (!*row) return refuse("batch_not_found");
  auto file = std::ranges::find(checkpoint->files, p->downloadable_id, &ld::File::downloadable_id);
  if (file == checkpoint->files.end()) return refuse("file_not_selected");
  // Once a file is bound to a download, a report naming another one is refused. Reports without an
  // id pass on to the phase checks.
  if (file->download_id && p->download_id && *file->download_id != *p->download_id) {
    return refuse("delivery_conflict");
  }
  // Relies on the order of FilePhase: everything from downloaded on takes no more observations. A
  // repeated report therefore writes nothing itself and gets the view, while the advance still has
  // its chance to run.
  if (file->phase >= FilePhase::downloaded) {
    if (auto r = advance_download_batch_locked(service, *checkpoint, events); !r) return refuse(r.error());
    return status_answer(service, *checkpoint);
  }
  // Placed after the settled-file branch, so that a late report about a settled file in a finished
  // batch still gets the view instead of this refusal.
  if (oc::task_state_is_terminal((*row)->state)) return refuse("batch_terminal");

  // Work on a copy: the refusals inside the switch must not leave the checkpoint half changed.
  ld::File changed = *file;
  switch (p->outcome) {
    case ld::Observation::initiation_failed:
      changed.phase = FilePhase::failed;
      changed.error_code = "qor.library.initiation_failed";
      break;
    case ld::Observation::unconfirmed:
      changed.phase = FilePhase::unconfirmed;
      changed.error_code = "qor.library.delivery_unconfirmed";
      break;
    case ld::Observation::cancelled:
      // A file with a running download can't be cancelled by word alone. Its end has to be
      // reported as settled, where the recorded events are checked.
      if (changed.phase == FilePhase::downloading) return refuse("delivery_not_settled");
      changed.phase = FilePhase::cancelled;
      break;
    case ld::Observation::started:
    case ld::Observation::settled:
      if (auto r = check_delivery(service, changed, *p->download_id, p->outcome, (*row)->cancel_requested); !r) {
        return refuse(r.error());
      }
      break;
  }
  *file = std::move(changed);
  // Persisted before the advance, so the observation is kept even if the advance then fails.
  if (auto r = persist_download_checkpoint(service, *checkpoint, events); !r) return refuse(r.error());
  if (auto r = advance_download_batch_locked(service, *checkpoint, events); !r) return refuse(r.error());
  return status_answer(service, *checkpoint);
}

// Needs at least one digit after the prefix: "booth:7" passes, "booth:" does not.
bool is_product_id(std::string_view id) {
  constexpr std::string_view prefix = "booth:";
  if (!id.starts_with(prefix) || id.size() == prefix.size()) return false;
  return std::ranges::all_of(id.substr(prefix.size()), [](char c) { return c >= '0' && c <= '9'; });
}

// Takes 1 to 200 distinct ids. Each replacement target must name one of them, at most once, and
// have a copy id.
bool begin_params_valid(const ld::Begin& p) {
  if (!is_product_id(p.product_id)) return false;
  const auto& ids = p.downloadable_ids;
  if (ids.empty() || ids.size() > 200) return false;
  std::set<std::int64_t> seen;
  for (auto id : ids) {
    // insert reports false for an id already seen, so [41, 41] fails at its second entry.
    if (id < 1 || id > MAX_DOWNLOADABLE_ID || !seen.insert(id).second) return false;
  }
  std::set<std::int64_t> targeted;
  for (const auto& t : p.replacement_targets) {
    if (!seen.contains(t.downloadable_id) || t.copy_id.empty() || !targeted.insert(t.downloadable_id).second) {
      return false;
    }
  }
  return true;
}

// A repeated begin answers the stored batch when it asks for the same thing.
Answer repeat_begin(LibraryDownloadService& service, const ld::Begin& p) {
  auto checkpoint = load_download_batch_checkpoint(service, p.batch_id);
  if (!checkpoint) return refuse(checkpoint.error());
  // The sizes are compared first, which keeps the index in the loop below in range. Order counts
  // too: a batch stored as [41, 42] is not repeated by [42, 41].
  bool same = checkpoint->product_id == p.product_id && checkpoint->files.size() == p.downloadable_ids.size();
  for (std::size_t i = 0; same && i < p.downloadable_ids.size(); ++i) {
    same = checkpoint->files[i].downloadable_id == p.downloadable_ids[i];
  }
  // Just the targets given are compared; a repeat that leaves a target out still matches the
  // stored batch.
  for (const auto& t : p.replacement_targets) {
    if (!same) break;
    auto f = std::ranges::find(checkpoint->files, t.downloadable_id, &ld::File::downloadable_id);
    same = f != checkpoint->files.end() && f->copy_id == t.copy_id;
  }
  if (!same) return refuse("batch_conflict");
  return status_answer(service, *checkpoint);
}

// The copy as it stood when the batch began. Begin stores these as the file's copy_id, entry_id
// and expected_sha256.
struct ReplacedCopy {
  std::string copy_id;
  std::string entry_id;
  std::string sha256;
};

// Which stored copy the downloadable's new download replaces, if any.
std::expected<std::optional<ReplacedCopy>, std::string> choose_replaced_copy(
    LibraryDownloadService& service, std::int64_t id, const std::optional<std::string>& target) {
  // A managed binding decides alone: a target may confirm it but can't choose another copy.
  auto managed = bdl::get_managed_library_file(*service.bdl, static_cast<std::uint64_t>(id));
  if (!managed) return std::unexpected(std::string("store_failed"));
  if (*managed) {
    const auto& m = **managed;
    if (target && *target != m.copy_id) return std::unexpected(std::string("replacement_target_conflict"));
    return ReplacedCopy{m.copy_id, m.warehouse_item_id, m.artifact_sha256};
  }
  // Without a binding the copies linked to the downloadable are candidates. A target must be one
  // of them; with no target, none means nothing is replaced, one is taken, and two or more are
  // refused rather than guessed at.
  auto candidates =
      bdl::find_copies_for_downloadable(*service.bdl, service.marketplace_host, static_cast<std::uint64_t>(id));
  if (!candidates) return std::unexpected(std::string("store_failed"));
  if (target) {
    auto c = std::ranges::find(*candidates, *target, &bdl::ArtifactCopy::copy_id);
    if (c == candidates->end()) return std::unexpected(std::string("replacement_target_conflict"));
    return ReplacedCopy{c->copy_id, c->warehouse_item_id, c->artifact_sha256};
  }
  if (candidates->empty()) return std::nullopt;
  if (candidates->size() > 1) return std::unexpected(std::string("replacement_ambiguous"));
  const auto& c = candidates->front();
  return ReplacedCopy{c.copy_id, c.warehouse_item_id, c.artifact_sha256};
}

// Refuses with "file_busy" while an unfinished removal conflicts with the planned copies or the
// product.
std::expected<void, std::string> check_pending_removals(LibraryDownloadService& service,
                                                        const ld::Checkpoint& checkpoint) {
  // The check is a hook; when it is not set, begin goes on without it.
  if (!service.pending_removal_conflicts) return {};
  auto receipts = oc::task_store_list_idempotency_keys(*service.task_store, "library.removeFiles");
  if (!receipts) return std::unexpected(std::string("store_failed"));
  std::vector<std::string> copy_ids;
  for (const auto& f : checkpoint.files) {
    if (f.copy_id) copy_ids.push_back(*f.copy_id);
  }
  for (const auto& r : *receipts) {
    auto task = oc::task_store_get_task(*service.task_store, r.task_id);
    if (!task) return std::unexpected(std::string("store_failed"));
    // A receipt outlives its task's work, so those whose task is gone or has ended no longer
    // block.
    if (!*task || oc::task_state_is_terminal((*task)->state)) continue;
    auto conflict = service.pending_removal_conflicts(r.request_fingerprint, copy_ids, checkpoint.product_id);
    if (!conflict) return std::unexpected(conflict.error());
    if (*conflict) return std::unexpected(std::string("file_busy"));
  }
  return {};
}

// One state change of the new batch task carrying the checkpoint.
std::expected<void, std::string> move_batch_task(LibraryDownloadService& service, const ld::Checkpoint& checkpoint,
                                                 oc::TaskState to, RuntimeEvents& events) {
  // The row is read anew for each move because the change is applied against the current revision,
  // and the move before it has raised that.
  auto row = oc::task_store_get_task(*service.task_store, checkpoint.batch_id);
  if (!row) return std::unexpected(std::string("store_failed"));
  if (!*row) return std::unexpected(std::string("batch_not_found"));
  oc::TaskChange change{oc::TaskChange::StateChanged{codec::encode(checkpoint), to}};
  auto event =
      oc::task_store_apply_change(*service.task_store, checkpoint.batch_id, (*row)->revision, now_text(service), change);
  if (!event) return std::unexpected(std::string("store_failed"));
  // The store may apply the change without giving an event, so there may be nothing to queue.
  if (*event) events.lock()->push_back(std::move(**event));
  return {};
}

Answer begin(LibraryDownloadService& service, const Value& params, RuntimeEvents& events) {
  // Held until the end, so that the copies chosen below can't be changed by another holder of this
  // lock before the batch is recorded.
  auto copies_held = service.copy_writes->lock();
  auto p = codec::decode<ld::Begin>(params);
  if (!p || p->schema_version != "0.1" || !ld::is_batch_id(p->batch_id)) return refuse("invalid_params");
  if (!begin_params_valid(*p)) return refuse("invalid_params");

  auto existing = oc::task_store_get_task(*service.task_store, p->batch_id);
  if (!existing) return refuse("store_failed");
  // Any existing task with this id, finished or not, makes this a repeat; a batch id can't be used
  // again for other files.
  if (*existing) return repeat_begin(service, *p);

  auto rows = oc::task_store_list_tasks(*service.task_store);
  if (!rows) return refuse("store_failed");
  for (const auto& row : *rows) {
    if (!is_batch_task_id(row.task_id) || oc::task_state_is_terminal(row.state)) continue;
    auto other = find_download_batch_checkpoint(service, row.task_id);
    if (!other) {
      // A batch that never got a readable checkpoint holds no file.
      if (other.error() != CheckpointLoadError::journal) continue;
      return refuse(checkpoint_load_word(other.error()));
    }
    // One shared file is enough: while a batch holds 41 and 42, a begin for [43, 42] is refused.
    for (const auto& f : other->files) {
      if (std::ranges::find(p->downloadable_ids, f.downloadable_id) != p->downloadable_ids.end()) {
        return refuse("file_busy");
      }
    }
  }

  auto downloadables = bdl::list_product_downloadables(*service.bdl, p->product_id);
  if (!downloadables) return refuse("store_failed");
  ld::Checkpoint checkpoint;
  checkpoint.batch_id = p->batch_id;
  checkpoint.product_id = p->product_id;
  for (auto id : p->downloadable_ids) {
    auto d = std::ranges::find(*downloadables, id, &bdl::DownloadableRow::downloadable_id);
    if (d == downloadables->end()) return refuse("file_not_captured");
    std::optional<std::string> target;
    auto t = std::ranges::find(p->replacement_targets, id, &ld::Target::downloadable_id);
    if (t != p->replacement_targets.end()) target = t->copy_id;
    auto replaced = choose_replaced_copy(service, id, target);
    if (!replaced) return refuse(replaced.error());
    ld::File file;
    file.downloadable_id = id;
    file.file_name = d->anchor_text;
    // With nothing to replace the three fields stay empty.
    if (*replaced) {
      file.entry_id = (*replaced)->entry_id;
      file.copy_id = (*replaced)->copy_id;
      file.expected_sha256 = (*replaced)->sha256;
    }
    checkpoint.files.push_back(std::move(file));
  }
  // Needs the copy ids planned above, and runs before the insert so that a refusal leaves no task
  // behind.
  if (auto r = check_pending_removals(service, checkpoint); !r) return refuse(r.error());

  auto inserted = oc::task_store_insert_task(*service.task_store,
                                             oc::NewTask{p->batch_id, p->batch_id, now_text(service)});
  if (!inserted) return refuse("store_failed");
  events.lock()->push_back(std::move(inserted->second));
  // The insert makes revision 1 and the two moves 2 and 3. The insert carries no checkpoint; if
  // the first move fails, the task is one of those the loop above skips.
  for (auto to : {oc::TaskState::preparing, oc::TaskState::running}) {
    if (auto r = move_batch_task(service, checkpoint, to, events); !r) return refuse(r.error());
  }
  return status_answer(service, checkpoint);
}

}  // namespace

// One lock spans the whole operation, so the advance run by the event forwarders can't come
// between reading a checkpoint and writing it. That is also why the routes call the _locked
// advance: the other one would take the lock a second time.
Answer handle_library_download(LibraryDownloadService& service, std::string_view method, const Value& params,
                               RuntimeEvents& events) {
  auto held = service.download_mutations.lock();
  if (method == "library.beginDownload") return begin(service, params, events);
  if (method == "library.observeDownload") return observe(service, params, events);
  if (method == "library.downloadStatus") return status(service, params, events);
  return refuse("invalid_params");
}

}  // namespace qor::acquisition
