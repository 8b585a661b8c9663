/*
 * Deletes the planned files of a removal one at a time, and afterwards reads or settles its
 * outcome from the task store. run_remove_files takes the copy-writes lock for each file and hands
 * the file to remove_one, which checks the stored row, the location and the bytes before the name
 * is unlinked; the outcome goes out as a progress event. RemovalRowCache carries the stored rows
 * from file to file. removal_status turns the task row and those events into the status document,
 * and resolve_removal works from that document, so it settles just the files whose phase is still
 * pending.
 */
#include "acquisition/library_maintenance/removal_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "acquisition/library_view/copy_state.h"
#include "support/fs/foreign_files.h"
#include "acquisition/library_view/maintenance_helpers.h"
#include "acquisition/warehouse/fs_checks.h"
#include "bdl-store/change_stamp.h"
#include "bdl-store/library_evidence.h"
#include "orchestrator/task_runtime/task_context.h"
#include "orchestrator/task_store/task_rows.h"
#include "support/fs/beneath_root.h"
#include "support/digest.h"

namespace qor::acquisition {

std::function<void(const PlannedFile&)> removal_before_unlink_hook;

namespace {

namespace oc = orchestrator;
namespace fs = std::filesystem;
using support::json::Value;

const std::string TASK_STORE_FAILED = "store_failed";

// The folder a descriptor refers to now.
std::optional<fs::path> descriptor_path(int fd) {
  // The kernel keeps this link pointed at the open folder, so after a rename from `sub` to
  // `sub-old` it reads `sub-old`, whatever now stands at the old name.
  auto target = support::read_foreign_link("/proc/self/fd/" + std::to_string(fd));
  if (!target) return std::nullopt;
  return fs::path(*target);
}

// The phase of one file ("removed", "already_missing") or its failure word.
struct FileOutcome {
  // Can also be "failed", which failed() sets together with `error`. run_remove_files counts by
  // `error` alone, so "already_missing" counts as a success.
  std::string phase;
  std::optional<std::string> error;
};

FileOutcome failed(std::string word) { return {"failed", std::move(word)}; }

// The stored-copy rows and their location keys, kept across the files of
// one task run. Before each file the store's change stamp is compared with
// the one taken before the rows were read: the rows are read again only when
// a write was committed in between, through any connection. The keys are
// taken again only when the rows read differ from those they were built
// from, and the keys that led to a file this run deleted are taken again
// after the deletion, since only they change with it.
class RemovalRowCache {
 public:
  // Brings the rows up to date; false when the store cannot be read.
  bool refresh(bdl::BdlStore& store) {
    // Taken before the rows: a write that lands between the two reads leaves an older stamp beside
    // newer rows, which costs one more read next time. The other order could pair a new stamp with
    // old rows and hide the write.
    auto stamp = bdl::read_store_change_stamp(store);
    if (!stamp) return false;
    if (stamp_ && *stamp_ == *stamp) return true;
    // Cleared first, so that a failed row read below leaves no stamp and the next call reads again
    // instead of keeping the old rows.
    stamp_.reset();
    auto rows = bdl::list_library_evidence(store);
    if (!rows) return false;
    // Compared before rows_ is replaced. The comparison goes by position because rows_at_ holds
    // indexes, so rows that merely changed places need new keys too.
    const bool same_locations = keys_built_ && same_paths_and_digests(*rows);
    rows_ = std::move(*rows);
    by_copy_.clear();
    for (std::size_t i = 0; i < rows_.size(); ++i) by_copy_.emplace(rows_[i].copy_id, i);
    if (!same_locations) build_keys();
    stamp_ = *stamp;
    return true;
  }

  // The first row of the copy, or null.
  const bdl::LibraryCopyEvidence* row(const std::string& copy_id) const {
    const auto found = by_copy_.find(copy_id);
    return found == by_copy_.end() ? nullptr : &rows_[found->second];
  }

  // True when a row other than those recording `sha` lies at `key`.
  bool other_content_at(const fs::path& key, const std::string& sha) const {
    const auto found = rows_at_.find(key_components(key));
    if (found == rows_at_.end()) return false;
    for (std::size_t i : found->second) {
      // Copies that share the digest do not stand in the way: with "bbbb" planned, a second row
      // for "bbbb" at the same key is passed over, while one for "BBBB" answers true.
      if (rows_[i].artifact_sha256 != sha) return true;
    }
    return false;
  }

  // The file at the canonical path `removed` is gone: the rows whose key was
  // that path now have the key of a missing file.
  void removed(const fs::path& removed) {
    const auto found = rows_at_.find(key_components(removed));
    if (found == rows_at_.end()) return;
    // The list is taken out and its entry erased before anything is added, because an insertion
    // can rehash the map and invalidate `found`. The keys are computed after the deletion, so a
    // row whose path was a link to the deleted file can move to another file's key.
    const std::vector<std::size_t> moved = std::move(found->second);
    rows_at_.erase(found);
    for (std::size_t i : moved) rows_at_[key_components(removal_path_key(rows_[i].stored_path))].push_back(i);
  }

 private:
  // Keys are equal when their components are, as paths compare.
  static std::string key_components(const fs::path& key) {
    // A NUL cannot occur in a file name, so it separates the names without ambiguity: /a/b and
    // /a//b give the same text, while /ab gives another.
    std::string text;
    for (const auto& part : key) {
      text += part.native();
      text += '\0';
    }
    return text;
  }

  bool same_paths_and_digests(const std::vector<bdl::LibraryCopyEvidence>& rows) const {
    if (rows.size() != rows_.size()) return false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].stored_path != rows_[i].stored_path || rows[i].artifact_sha256 != rows_[i].artifact_sha256) {
        return false;
      }
    }
    return true;
  }

  void build_keys() {
    rows_at_.clear();
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      rows_at_[key_components(removal_path_key(rows_[i].stored_path))].push_back(i);
    }
    keys_built_ = true;
  }

  std::optional<bdl::StoreChangeStamp> stamp_;  // taken before rows_ were read
  std::vector<bdl::LibraryCopyEvidence> rows_;
  std::unordered_map<std::string, std::size_t> by_copy_;                 // copy id -> first index into rows_
  std::unordered_map<std::string, std::vector<std::size_t>> rows_at_;  // key components -> indexes into rows_
  bool keys_built_ = false;
};

FileOutcome remove_one(const RemoveFilesInputs& in, const PlannedFile& file, RemovalRowCache& stored) {
  if (!stored.refresh(*in.bdl)) return failed(TASK_STORE_FAILED);
  const bdl::LibraryCopyEvidence* row = stored.row(file.copy_id);
  if (!row || row->stored_path != file.stored_path || row->warehouse_item_id != file.entry_id ||
      row->artifact_sha256 != file.artifact_sha256 || row->size_bytes != file.size_bytes) {
    return failed("copy_changed");
  }
  if (stored.other_content_at(removal_path_key(file.stored_path), file.artifact_sha256)) {
    return failed("copy_changed");
  }
  // The file is looked at below the warehouse root by its stored path's
  // names, none followed as a link; from the look on it is reached only
  // through its folder's descriptor, so a folder swapped for a link cannot
  // redirect the check or the deletion.
  auto opened_root = support::BeneathDir::open_root(in.warehouse_root);
  if (!opened_root) return failed("file_unreadable");
  const auto relative = stored_below(*opened_root, file.stored_path);
  // A stored path that is the root itself has no file name to remove.
  if (!relative || relative->empty() || *relative == ".") return failed("outside_managed_root");
  const auto status = opened_root->status(*relative);
  if (!status) return failed(status.error().is_link() ? "outside_managed_root" : "file_unreadable");
  if (!*status) return FileOutcome{"already_missing", std::nullopt};
  const struct stat& st = **status;
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != file.size_bytes) return failed("file_changed");
  // descriptor_path gives a path with its links resolved, so the root it is compared with has to
  // be canonical too.
  const auto root = canonical_path(in.warehouse_root.path());
  if (!root) return failed("file_unreadable");
  // With "w1/sub/e.bin" the folder is "w1/sub" and the name "e.bin"; with no slash the folder is
  // the root itself, given as "".
  const auto slash = relative->rfind('/');
  auto opened_folder = opened_root->open_folder(slash == std::string::npos ? "" : relative->substr(0, slash));
  if (!opened_folder) return failed(opened_folder.error().is_link() ? "outside_managed_root" : "file_unreadable");
  const support::BeneathDir& folder = *opened_folder;
  auto where = descriptor_path(folder.fd());
  if (!where || !path_within(*where, *root)) return failed("outside_managed_root");
  const std::string name = slash == std::string::npos ? *relative : relative->substr(slash + 1);
  // Anything but a regular file at the name (a link, a folder, a FIFO) is a
  // changed file; it is never opened.
  auto handle = folder.open_for_reading(name);
  if (!handle) {
    const int error = handle.error().error_number;
    return failed(error == ELOOP || error == EINVAL || error == EISDIR ? "file_changed" : "file_unreadable");
  }
  struct stat opened {};
  if (::fstat(handle->get(), &opened) != 0) return failed("file_unreadable");
  if (!S_ISREG(opened.st_mode) || static_cast<std::uint64_t>(opened.st_size) != file.size_bytes) {
    return failed("file_changed");
  }
  support::Hasher hasher;
  std::vector<char> buffer(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    auto n = read_some(handle->get(), buffer.data(), buffer.size());
    if (!n) return failed("file_unreadable");
    if (*n == 0) break;
    hasher.update(buffer.data(), *n);
    total += *n;
  }
  if (total != file.size_bytes || "sha256:" + hasher.finish_hex() != file.artifact_sha256) {
    return failed("file_changed");
  }
  if (removal_before_unlink_hook) removal_before_unlink_hook(file);
  const auto named = folder.status(name);
  if (!named) return failed("file_unreadable");
  if (!*named) return failed("file_changed");
  const struct stat& now = **named;
  // Device and inode identify the file that was hashed: another file renamed to this name fails
  // even with equal bytes, because the digest was not taken from it.
  if (now.st_dev != opened.st_dev || now.st_ino != opened.st_ino) return failed("file_changed");
  where = descriptor_path(folder.fd());
  // The folder may have been renamed since it was opened. Inside the root the deletion goes on at
  // its new place; if it was moved out of the root, the file is left alone.
  if (!where || !path_within(*where, *root)) return failed("outside_managed_root");
  if (auto removed = folder.remove_entry(name); !removed) return failed("file_remove_failed");
  stored.removed(*where / name);
  return {"removed", std::nullopt};
}

oc::TaskBodyResult run_remove_files(const RemoveFilesInputs& in, oc::TaskContext& context) {
  // An empty result stands for a cancelled run.
  if (oc::is_task_cancel_requested(context)) return std::optional<Value>();
  std::uint64_t effective = 0, failures = 0;
  RemovalRowCache stored;
  for (const auto& file : in.files) {
    // Held for one file at a time and released at the end of the pass, so that other holders of
    // this lock can get in between files. Their changes are one reason why remove_one refreshes
    // the rows each time.
    auto held = in.copy_writes->lock();
    // Asked again, as the request may have arrived while the lock was awaited. The next check
    // comes with the next file, so a file once begun is carried through.
    if (oc::is_task_cancel_requested(context)) return std::optional<Value>();
    const FileOutcome outcome = remove_one(in, file, stored);
    if (outcome.error) {
      ++failures;
    } else {
      ++effective;
    }
    Value event = Value::object();
    event["operation"] = REMOVE_FILES_KIND;
    event["copyId"] = file.copy_id;
    event["phase"] = outcome.phase;
    event["errorCode"] = outcome.error ? Value(*outcome.error) : Value(nullptr);
    oc::report_task_progress(context, std::move(event));
  }
  if (failures > 0) {
    oc::mark_task_warning(context);
    // One effective file is enough for a result with a warning: three removed or missing and three
    // failed give effectiveCount 3 and failedCount 3. Failures alone end in the error, and an
    // empty plan succeeds with both counts 0.
    if (effective == 0) {
      return std::unexpected(oc::app_error_new("qor.library.removal_failed", oc::ErrorCategory::validation,
                                               "errors.library.removalFailed", context.task_id));
    }
  }
  Value outcome = Value::object();
  outcome["operation"] = REMOVE_FILES_KIND;
  outcome["effectiveCount"] = effective;
  outcome["failedCount"] = failures;
  return std::optional<Value>(std::move(outcome));
}

std::string_view state_word(oc::TaskState s) {
  switch (s) {
    case oc::TaskState::succeeded: return "succeeded";
    case oc::TaskState::succeeded_with_warnings: return "succeeded_with_warnings";
    case oc::TaskState::failed: return "failed";
    case oc::TaskState::cancelled: return "cancelled";
    default: return "running";
  }
}

}  // namespace

oc::TaskBody box_remove_files_task(RemoveFilesInputs inputs) {
  return [in = std::move(inputs)](oc::TaskContext& context) { return run_remove_files(in, context); };
}

std::expected<Value, std::string> removal_status(LibraryDownloadService& service, const std::string& task_id,
                                                 const RemovalPlan& plan) {
  auto row = oc::task_store_get_task(*service.task_store, task_id);
  if (!row || !*row) return std::unexpected(TASK_STORE_FAILED);
  auto events = oc::task_store_events_after(*service.task_store, task_id, 0);
  if (!events) return std::unexpected(TASK_STORE_FAILED);
  const oc::StoredTask& task = **row;
  const Value* resolution = nullptr;
  if (task.result && task.result->is_object()) {
    const Value& op = codec::member_or_null(*task.result, "operation");
    const Value& resolved = codec::member_or_null(*task.result, "inspectionResolved");
    // The result of an ordinary run carries the same operation but no inspectionResolved, so it is
    // not taken for a resolution.
    if (op.is_string() && op.get_ref<const std::string&>() == REMOVE_FILES_KIND && resolved.is_boolean() &&
        resolved.get<bool>()) {
      // Points into `row`, which has to outlive the uses below.
      resolution = &*task.result;
    }
  }
  std::string_view recovery = "none";
  std::string_view state = state_word(task.state);
  if (!resolution) {
    const auto live = oc::get_task(*service.runtime, task_id);
    // Without a resolution, a task that the runtime does not hold, or holds with stop_requested,
    // needs inspection. Its state becomes unconfirmed only if the stored one is not final, and
    // that word is what resolve_removal requires.
    if (!live || live->stop_requested) {
      recovery = "inspect_required";
      if (!oc::task_state_is_terminal(task.state)) state = "unconfirmed";
    }
  }
  Value doc = Value::object();
  doc["schemaVersion"] = "0.1";
  doc["removalId"] = plan.request.removal_id;
  doc["target"] = codec::encode(plan.request.target);
  doc["taskId"] = task_id;
  doc["taskState"] = codec::encode(task.state);
  doc["revision"] = task.revision;
  doc["cancelRequested"] = task.cancel_requested;
  doc["recoveryDisposition"] = recovery;
  doc["state"] = state;
  doc["files"] = Value::array();
  for (auto& f : removal_file_progress(plan.files, resolution, *events, task.revision)) doc["files"].push_back(std::move(f));
  if (resolution) doc["inspectionResolved"] = true;
  return doc;
}

std::expected<Value, std::string> resolve_removal(LibraryDownloadService& service, const std::string& removal_id,
                                                  std::uint64_t observed_revision) {
  // Taken before the removal is looked up and held to the end, so that no other holder of this
  // lock changes copies between the inspection and the recording of its findings.
  auto held = service.copy_writes->lock();
  auto found = find_removal(*service.task_store, removal_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(std::string("removal_not_found"));
  const FoundRemoval& removal = **found;
  auto status = removal_status(service, removal.task_id, removal.plan);
  if (!status) return status;
  // Tested before the state and the revision, so repeating a resolve that already went through
  // answers its status even with the old revision.
  if (status->contains("inspectionResolved")) return status;
  if ((*status)["state"] != "unconfirmed") return std::unexpected(std::string("inspection_not_required"));
  // The findings apply to the revision the caller saw. It is compared here and passed on to
  // resolve_interrupted_task, which can still answer with a conflict.
  if (!(*status)["revision"].is_number_unsigned() || (*status)["revision"].get<std::uint64_t>() != observed_revision) {
    return std::unexpected(std::string("removal_conflict"));
  }
  auto rows = bdl::list_library_evidence(*service.bdl);
  if (!rows) return std::unexpected(TASK_STORE_FAILED);
  Value files = (*status)["files"];
  if (!files.is_array()) return std::unexpected(TASK_STORE_FAILED);
  for (auto& entry : files) {
    if (entry["phase"] != "pending") continue;
    const Value& copy = codec::member_or_null(entry, "copyId");
    const PlannedFile* planned = nullptr;
    for (const auto& f : removal.plan.files) {
      if (copy.is_string() && f.copy_id == copy.get_ref<const std::string&>()) {
        planned = &f;
        break;
      }
    }
    if (!planned) return std::unexpected(TASK_STORE_FAILED);
    const bdl::LibraryCopyEvidence* row = nullptr;
    for (const auto& r : *rows) {
      if (r.copy_id == planned->copy_id) {
        row = &r;
        break;
      }
    }
    if (!row || row->stored_path != planned->stored_path || row->warehouse_item_id != planned->entry_id ||
        row->artifact_sha256 != planned->artifact_sha256 || row->size_bytes != planned->size_bytes) {
      entry["phase"] = "failed";
      entry["errorCode"] = "copy_changed";
      continue;
    }
    const std::string_view state = observe_stored_copy_state(service.warehouse_root, *row);
    if (state == COPY_PRESENT) {
      entry["phase"] = "kept";
      entry["errorCode"] = nullptr;
    } else if (state == COPY_MISSING) {
      // Kept apart from "removed", since no progress event shows that the task deleted this file.
      entry["phase"] = "missing_after_inspection";
      entry["errorCode"] = nullptr;
    } else {
      entry["phase"] = "failed";
      entry["errorCode"] = state == COPY_CHANGED ? "file_changed" : "file_unreadable";
    }
  }
  Value resolution = Value::object();
  resolution["operation"] = REMOVE_FILES_KIND;
  resolution["inspectionResolved"] = true;
  resolution["files"] = std::move(files);
  auto finished = oc::resolve_interrupted_task(*service.runtime, removal.task_id, observed_revision, resolution);
  if (!finished) {
    return std::unexpected(finished.error().category == oc::ErrorCategory::conflict ? std::string("removal_conflict")
                                                                                      : TASK_STORE_FAILED);
  }
  return removal_status(service, removal.task_id, removal.plan);
}

}  // namespace qor::acquisition
