/*
 * Defines how download batch records map to JSON, along with a few helpers on them. Each members()
 * function returns a table pairing JSON keys with struct fields and stating which may be absent;
 * the codec uses these tables, for instance when a checkpoint is turned into text. The tables are
 * function-local statics, built once on first use and then shared. Key names are a stored and
 * exchanged format, so renaming one affects checkpoints already written as well as callers.
 */
#include "acquisition/library_download/records.h"

#include <algorithm>

namespace qor::acquisition {

// Relies on the declaration order of FilePhase: stored and everything after it counts as settled.
// A new phase must be placed on the correct side of stored.
bool file_phase_settled(FilePhase phase) { return phase >= FilePhase::stored; }

namespace library_download {

// The limit applies to the part after the prefix: 1 to 100 characters pass, while an empty rest or
// 101 characters fail. The ranges are spelled out instead of using isalnum, so the locale has no
// influence and bytes outside ASCII are refused. Quotes, slashes and spaces are refused too.
bool is_batch_id(std::string_view text) {
  if (!text.starts_with(BATCH_ID_PREFIX)) return false;
  const auto rest = text.substr(BATCH_ID_PREFIX.size());
  if (rest.empty() || rest.size() > 100) return false;
  return std::ranges::all_of(rest, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
           c == ':' || c == '_';
  });
}

// Order counts: the same files in a different sequence compare as unequal.
bool files_equal(const std::vector<File>& a, const std::vector<File>& b) { return a == b; }

std::string download_checkpoint_to_json_bytes(const Checkpoint& checkpoint) {
  std::string out;
  // Only a starting capacity; longer checkpoints grow the string.
  out.reserve(128);
  codec::encode_text(checkpoint, out);
  return out;
}

}  // namespace library_download

DownloadBatchFileView file_view(const library_download::File& f) {
  // Filled by position, so the order must follow the field declarations of DownloadBatchFileView;
  // swapping two fields of the same type would still compile. expected_sha256 is not passed on.
  return DownloadBatchFileView{f.downloadable_id, f.file_name, f.phase,   f.download_id,    f.error_code,
                               f.entry_id,        f.copy_id,   f.artifact_sha256, f.replaced};
}

}  // namespace qor::acquisition

namespace qor::codec {

using acquisition::DownloadBatchFileView;
using acquisition::DownloadBatchStatus;
using acquisition::ExpansionReport;
using acquisition::library_download::Begin;
using acquisition::library_download::Checkpoint;
using acquisition::library_download::File;
using acquisition::library_download::Observe;
using acquisition::library_download::Status;
using acquisition::library_download::Target;

// Optional entries are the values a file may not have yet, such as a downloadId before a download
// is known. expectedSha256 appears here but not in the view's table, so it stays out of the status
// files.
const Members<File>& Record<File>::members() {
  static const auto m = codec::members<File>(
      required("downloadableId", &File::downloadable_id, i64), required("fileName", &File::file_name),
      required("phase", &File::phase), optional("downloadId", &File::download_id),
      optional("errorCode", &File::error_code), optional("entryId", &File::entry_id),
      optional("copyId", &File::copy_id), optional("expectedSha256", &File::expected_sha256),
      optional("artifactSha256", &File::artifact_sha256), required("replaced", &File::replaced));
  return m;
}

// adoptionTaskId is the only member that may be absent, so a checkpoint can be written before an
// adoption task exists.
const Members<Checkpoint>& Record<Checkpoint>::members() {
  static const auto m = codec::members<Checkpoint>(
      required("schemaVersion", &Checkpoint::schema_version), required("operation", &Checkpoint::operation),
      required("batchId", &Checkpoint::batch_id), required("productId", &Checkpoint::product_id),
      required("files", &Checkpoint::files), optional("adoptionTaskId", &Checkpoint::adoption_task_id));
  return m;
}

const Members<Target>& Record<Target>::members() {
  static const auto m = codec::members<Target>(required("downloadableId", &Target::downloadable_id, i64),
                                               required("copyId", &Target::copy_id));
  return m;
}

// replacementTargets is defaulted, so a request may omit it, as the test fixture's begin() does.
// The other four members must be present.
const Members<Begin>& Record<Begin>::members() {
  static const auto m = codec::members<Begin>(
      required("schemaVersion", &Begin::schema_version), required("batchId", &Begin::batch_id),
      required("productId", &Begin::product_id), required("downloadableIds", &Begin::downloadable_ids, i64),
      defaulted("replacementTargets", &Begin::replacement_targets));
  return m;
}

// downloadId may be missing because an outcome can be observed without a download to name.
const Members<Observe>& Record<Observe>::members() {
  static const auto m = codec::members<Observe>(
      required("schemaVersion", &Observe::schema_version), required("batchId", &Observe::batch_id),
      required("downloadableId", &Observe::downloadable_id, i64), required("outcome", &Observe::outcome),
      optional("downloadId", &Observe::download_id));
  return m;
}

const Members<Status>& Record<Status>::members() {
  static const auto m = codec::members<Status>(required("schemaVersion", &Status::schema_version),
                                               required("batchId", &Status::batch_id));
  return m;
}

// Repeats the keys of the File table except expectedSha256. A field added to File reaches callers
// only if it is also added to the view, to file_view() and here.
const Members<DownloadBatchFileView>& Record<DownloadBatchFileView>::members() {
  using V = DownloadBatchFileView;
  static const auto m = codec::members<V>(
      required("downloadableId", &V::downloadable_id, i64), required("fileName", &V::file_name),
      required("phase", &V::phase), optional("downloadId", &V::download_id), optional("errorCode", &V::error_code),
      optional("entryId", &V::entry_id), optional("copyId", &V::copy_id),
      optional("artifactSha256", &V::artifact_sha256), required("replaced", &V::replaced));
  return m;
}

// All nine members are required, so a reader need not handle an absent key. revision goes through
// the unsigned 64-bit adapter, unlike the signed one used for downloadable ids.
const Members<DownloadBatchStatus>& Record<DownloadBatchStatus>::members() {
  using V = DownloadBatchStatus;
  static const auto m = codec::members<V>(
      required("schemaVersion", &V::schema_version), required("batchId", &V::batch_id),
      required("taskId", &V::task_id), required("productId", &V::product_id),
      required("revision", &V::revision, u64), required("state", &V::state),
      required("cancellationRequested", &V::cancellation_requested),
      required("recoveryDisposition", &V::recovery_disposition), required("files", &V::files));
  return m;
}

// Both counts are required even when an errorCode is present, so a failed expansion still has to
// carry numbers.
const Members<ExpansionReport>& Record<ExpansionReport>::members() {
  using V = ExpansionReport;
  static const auto m = codec::members<V>(
      required("archiveCopyId", &V::archive_copy_id), required("state", &V::state),
      required("files", &V::files, u64), required("unitypackageCandidates", &V::unitypackage_candidates, u64),
      optional("errorCode", &V::error_code));
  return m;
}

}  // namespace qor::codec
