/*
 * Re-hashes stored library copies below the warehouse root and records a proof for those whose
 * file held still meanwhile. For each row the task looks at the copy under the copy-write lock,
 * hashes it with the lock released, then takes the lock again to confirm that file and record are
 * unchanged before it publishes. A stamp of path, expected digest, size and times, taken before
 * and after the read, ties the digest to one state of the file. An empty task result means
 * cancelled; store errors end the task.
 */
#include "acquisition/library_reconcile/reconcile_task.h"

#include "acquisition/warehouse/fs_checks.h"
#include "support/fs/entry_statx.h"
#include "support/fs/untrusted_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "bdl-store/warehouse.h"
#include "orchestrator/task_runtime/task_context.h"
#include "support/digest.h"

namespace qor::acquisition {

namespace oc = orchestrator;
using bdl::LibraryCopyEvidence;
using support::json::Value;

namespace {

constexpr std::size_t READ_BUFFER = 1048576;
constexpr std::int64_t TICKS_PER_SECOND = 10000000;

// None for a time before 1970, which a stamp cannot carry.
std::optional<SystemTime> ticks_of(const struct statx_timestamp& t) {
  if (t.tv_sec < 0) return std::nullopt;
  // Ticks are 100 ns long, so the division drops the remainder: 1 s and 250 ns gives 10000000 + 2
  // ticks past the epoch.
  return SystemTime{UNIX_EPOCH_TICKS + t.tv_sec * TICKS_PER_SECOND + t.tv_nsec / 100};
}

// Rows that end without a proof still count as checked, so of three rows with one changed the task
// ends at checked 3, matched 2, total 3.
struct Counters {
  std::uint32_t checked = 0;
  std::uint32_t matched = 0;
  std::uint32_t total = 0;
};

Value progress(const Counters& c) {
  Value v = Value::object();
  v["operation"] = RECONCILE_COMMAND_KIND;
  v["checked"] = c.checked;
  v["matched"] = c.matched;
  v["total"] = c.total;
  return v;
}

oc::AppErrorV1 store_failed(const std::string& correlation_id) {
  return oc::app_error_new("qor.library.store_failed", oc::ErrorCategory::internal,
                            "errors.library.reconciliationFailed", correlation_id);
}

// Whether the row's item still lists a copy with its id, digest, stored path
// and role.
std::expected<bool, oc::AppErrorV1> copy_still_recorded(bdl::BdlStore& store, const LibraryCopyEvidence& row,
                                                        const std::string& correlation_id) {
  // A failed listing is an error, not a "no": the caller ends the task on it instead of treating
  // the copy as gone.
  auto copies = bdl::list_artifact_copies(store, row.warehouse_item_id);
  if (!copies) return std::unexpected(store_failed(correlation_id));
  for (const auto& c : *copies) {
    if (c.copy_id == row.copy_id && c.artifact_sha256 == row.artifact_sha256 && c.stored_path == row.stored_path &&
        c.role == row.role) {
      return true;
    }
  }
  return false;
}

oc::TaskBodyResult run_reconcile_sources(ReconcileTaskInputs& in, oc::TaskContext& context) {
  Counters counters{0, 0, static_cast<std::uint32_t>(in.rows.size())};
  oc::report_task_progress(context, progress(counters));
  const auto stop = [&context] { return oc::is_task_cancel_requested(context); };
  // Without its root no copy is present, so nothing is read.
  auto opened = support::BeneathDir::open_root(in.warehouse_root);
  for (const auto& row : in.rows) {
    if (stop()) return std::nullopt;
    std::optional<ReconcileProof> proof;
    bool present = false;
    {
      // Held only to the end of this block, so that the record and the file state are seen with no
      // copy write between them.
      auto held = in.copy_writes->lock();
      auto recorded = copy_still_recorded(*in.bdl, row, in.correlation_id);
      if (!recorded) return std::unexpected(recorded.error());
      present = opened && *recorded && observe_stored_copy_state(in.warehouse_root, row) == "present";
    }
    {
      // The content is read without the lock: replacements may go on.
      if (present) {
        if (auto before = take_reconcile_stamp(*opened, row)) {
          auto digest = in.digest(*opened, row.stored_path, stop);
          if (!digest) return std::nullopt;
          // Whole strings are compared, so the "sha256:" prefix counts too. A failed read still
          // yields a proof, with the outcome "unreadable".
          std::string outcome = !*digest                          ? "unreadable"
                                : **digest == before->expected ? "present"
                                                                  : "changed";
          auto after = take_reconcile_stamp(*opened, row);
          // If the stamp moved during the read, the digest may mix two contents, so no proof is
          // made and the row ends with a warning.
          if (after && *after == *before) proof = ReconcileProof{row.copy_id, *before, std::move(outcome)};
        }
      }
    }
    if (stop()) return std::nullopt;
    // Held to the end of this pass, so no copy write can slip in between the last checks and the
    // proof entering the map. The map's own lock is taken inside this one; keep that order.
    auto held = in.copy_writes->lock();
    ++counters.checked;
    bool fresh = true;
    if (proof) {
      // The file may have been replaced after the hashing, before the lock was regained. A row
      // without a proof skips this and stays "fresh", then gets its warning below.
      auto now = opened ? take_reconcile_stamp(*opened, row) : std::nullopt;
      fresh = now && *now == proof->stamp;
    }
    if (!fresh) {
      proof.reset();
      oc::mark_task_warning(context);
    } else {
      auto recorded = copy_still_recorded(*in.bdl, row, in.correlation_id);
      if (!recorded) return std::unexpected(recorded.error());
      // The copy may have been dropped from its item or given another digest, path or role during
      // the read; its proof would then describe a record that no longer exists.
      if (!*recorded) {
        proof.reset();
        oc::mark_task_warning(context);
      } else if (proof && proof->outcome == "present") {
        ++counters.matched;
      } else {
        oc::mark_task_warning(context);
      }
    }
    Value payload = progress(counters);
    // Null tells a listener that this row was checked without a proof. The first and last reports
    // carry no such member at all.
    payload["proof"] = nullptr;
    if (proof) {
      // A proof always encodes: its stamp's times were taken at or after 1970.
      if (auto encoded = serialize_reconcile_proof(*proof)) payload["proof"] = std::move(*encoded);
    }
    oc::report_task_progress(context, std::move(payload));
    if (stop()) return std::nullopt;
    if (proof) in.proofs->lock()->insert_or_assign(proof->copy_id, *proof);
  }
  return std::optional<Value>(progress(counters));
}

}  // namespace

std::optional<ReconcileStamp> take_reconcile_stamp(const support::BeneathDir& warehouse,
                                                   const LibraryCopyEvidence& row) {
  auto relative = stored_below(warehouse, row.stored_path);
  if (!relative) return std::nullopt;
  const auto slash = relative->rfind('/');
  // Splits at the last slash: "a/b.bin" opens folder "a" and looks up "b.bin", while a bare
  // "b.bin" opens the empty relative path.
  auto folder = warehouse.open_folder(slash == std::string::npos ? std::string() : relative->substr(0, slash));
  if (!folder) return std::nullopt;
  const auto found = support::entry_statx(*folder, slash == std::string::npos ? *relative : relative->substr(slash + 1));
  if (!found) return std::nullopt;
  const struct statx& st = *found;
  if (S_ISDIR(st.stx_mode) || S_ISLNK(st.stx_mode)) return std::nullopt;
  auto modified = ticks_of(st.stx_mtime);
  if (!modified) return std::nullopt;
  ReconcileStamp stamp{support::sha256_hex(row.stored_path), row.artifact_sha256, st.stx_size, *modified,
                       std::nullopt};
  // The mask bit says whether the file system supplied a birth time; without it `created` stays
  // empty instead of holding a meaningless value.
  if (st.stx_mask & STATX_BTIME) {
    auto created = ticks_of(st.stx_btime);
    if (!created) return std::nullopt;
    stamp.created = created;
  }
  return stamp;
}

std::expected<std::optional<std::string>, ReconcileHashStopped> reconcile_file_digest(
    const support::BeneathDir& warehouse, const std::string& path, const std::function<bool()>& stop) {
  // Read below the warehouse root: a path outside it, a link on the way or
  // at the name, a FIFO or a device there is unreadable: never followed,
  // never blocking, never read.
  auto relative = stored_below(warehouse, path);
  if (!relative) return std::optional<std::string>();
  auto file = support::UntrustedFile::open_beneath(warehouse, *relative);
  if (!file) return std::optional<std::string>();
  const int fd = file->fd();
  std::vector<char> buffer(READ_BUFFER, 0);
  support::Hasher hasher;
  for (;;) {
    // Asked again after an interrupted read too, since the retry below returns to the top of the
    // loop. An empty file leaves at the first read with the digest of no bytes.
    if (stop()) return std::unexpected(ReconcileHashStopped{});
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::optional<std::string>();
    }
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return std::optional<std::string>("sha256:" + hasher.finish_hex());
}

oc::TaskBody box_reconcile_sources_task(ReconcileTaskInputs inputs) {
  // The closure owns the inputs for as long as the task body lives, and is mutable because the run
  // takes them by non-const reference.
  return [in = std::move(inputs)](oc::TaskContext& context) mutable { return run_reconcile_sources(in, context); };
}

}  // namespace qor::acquisition
