/*
 * Maps each warehouse record to its JSON keys, one members() table per type. A table pairs a key
 * with a member pointer and marks it required, optional or defaulted, and the codec reads records
 * through these tables. Records nest: a task result holds reports or adoptions, these hold an
 * entry, and an entry holds its artifacts, so a changed key shows in every result that contains
 * that record. The order of the calls inside a table is the key order on the wire.
 */
#include "acquisition/warehouse/wire_records.h"

namespace qor::codec {

using namespace acquisition;
using bdl::CompletedDownloadRow;
using bdl::WarehouseArtifactFact;
using bdl::WarehouseArtifactRef;
using bdl::WarehouseEntryCard;
using bdl::WarehouseEntryDetail;

const Members<WarehouseArtifactRef>& Record<WarehouseArtifactRef>::members() {
  using T = WarehouseArtifactRef;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. C++ makes this first initialisation thread-safe.
  static const auto m = codec::members<T>(required("relativePath", &T::relative_path),
                                          required("artifactSha256", &T::artifact_sha256),
                                          required("state", &T::state), required("sizeBytes", &T::size_bytes, u64),
                                          required("role", &T::role));
  return m;
}

const Members<WarehouseArtifactFact>& Record<WarehouseArtifactFact>::members() {
  using T = WarehouseArtifactFact;
  // Holds the five keys of the plain reference and adds what is known of the file's source and
  // inspection. The role stays last here too, so the added keys sit before it.
  static const auto m = codec::members<T>(
      required("relativePath", &T::relative_path), required("artifactSha256", &T::artifact_sha256),
      required("state", &T::state), required("sizeBytes", &T::size_bytes, u64),
      optional("suggestedFileName", &T::suggested_file_name), optional("inspectedAt", &T::inspected_at),
      optional("rejectionReason", &T::rejection_reason), required("sourceCorrelated", &T::source_correlated),
      required("mappedProductIds", &T::mapped_product_ids), required("role", &T::role));
  return m;
}

// One table serves both the card and the detail, so their keys can't drift apart. The pointers
// come from T: both types need fields of these names, though a field such as artifacts may have a
// different type in each.
template <class T>
static Members<T> entry_members() {
  // artifactMode may be absent and is then null, while effectiveArtifactMode is required, so a
  // reader finds a mode there even when none is set on the entry.
  return codec::members<T>(required("warehouseItemId", &T::warehouse_item_id), required("folderName", &T::folder_name),
                           required("displayName", &T::display_name), required("kind", &T::kind),
                           optional("artifactMode", &T::artifact_mode),
                           required("effectiveArtifactMode", &T::effective_artifact_mode),
                           required("createdAt", &T::created_at), required("artifacts", &T::artifacts));
}

const Members<WarehouseEntryCard>& Record<WarehouseEntryCard>::members() {
  // The helper returns its table by value; this static keeps it alive for the reference handed out
  // below.
  static const auto m = entry_members<WarehouseEntryCard>();
  return m;
}

const Members<WarehouseEntryDetail>& Record<WarehouseEntryDetail>::members() {
  static const auto m = entry_members<WarehouseEntryDetail>();
  return m;
}

const Members<CompletedDownloadRow>& Record<CompletedDownloadRow>::members() {
  using T = CompletedDownloadRow;
  // Only the suggested name may be missing; a row without one still carries its key, with null.
  static const auto m = codec::members<T>(
      required("downloadId", &T::download_id), required("sourceUrl", &T::source_url),
      optional("suggestedFileName", &T::suggested_file_name), required("receivedBytes", &T::received_bytes, u64),
      required("completedAt", &T::completed_at), required("adoptedWarehouseItemIds", &T::adopted_warehouse_item_ids));
  return m;
}

const Members<ImportedArtifact>& Record<ImportedArtifact>::members() {
  using T = ImportedArtifact;
  static const auto m = codec::members<T>(required("relativePath", &T::relative_path),
                                          required("artifactSha256", &T::artifact_sha256),
                                          required("sizeBytes", &T::size_bytes, u64));
  return m;
}

const Members<SkippedSourceFile>& Record<SkippedSourceFile>::members() {
  using T = SkippedSourceFile;
  // An absent size is written as null, not 0, which keeps an unknown size apart from an empty
  // file.
  static const auto m = codec::members<T>(required("relativePath", &T::relative_path),
                                          optional("sizeBytes", &T::size_bytes, u64), required("reason", &T::reason));
  return m;
}

const Members<WarehouseImportReport>& Record<WarehouseImportReport>::members() {
  using T = WarehouseImportReport;
  // An import without expansions has no expansions key at all, whereas imported and skipped carry
  // no such rule. A reader must take the missing key as an empty list.
  static const auto m = codec::members<T>(required("entry", &T::entry), required("imported", &T::imported),
                                          required("skipped", &T::skipped),
                                          defaulted("expansions", &T::expansions, omit_when_empty));
  return m;
}

const Members<WarehouseImportTaskResult>& Record<WarehouseImportTaskResult>::members() {
  using T = WarehouseImportTaskResult;
  // Both counts are read from their own fields and not worked out from reports, so the code that
  // fills the struct has to keep them in step.
  static const auto m = codec::members<T>(
      required("correlationId", &T::correlation_id), required("foldersRequested", &T::folders_requested, u64),
      required("foldersImported", &T::folders_imported, u64), required("reports", &T::reports));
  return m;
}

const Members<AdoptedDownload>& Record<AdoptedDownload>::members() {
  using T = AdoptedDownload;
  static const auto m = codec::members<T>(required("downloadId", &T::download_id), required("entry", &T::entry),
                                          required("fileName", &T::file_name),
                                          required("artifactSha256", &T::artifact_sha256),
                                          required("sizeBytes", &T::size_bytes, u64));
  return m;
}

const Members<WarehouseDownloadAdoptTaskResult>& Record<WarehouseDownloadAdoptTaskResult>::members() {
  using T = WarehouseDownloadAdoptTaskResult;
  static const auto m = codec::members<T>(
      required("correlationId", &T::correlation_id), required("downloadsRequested", &T::downloads_requested, u64),
      required("downloadsAdopted", &T::downloads_adopted, u64), required("adopted", &T::adopted));
  return m;
}

const Members<GenerateVpmResult>& Record<GenerateVpmResult>::members() {
  using T = GenerateVpmResult;
  // importCorrelationId is left out when there is none, unlike the other optional keys in these
  // tables, which become null.
  static const auto m = codec::members<T>(
      required("correlationId", &T::correlation_id), required("warehouseItemId", &T::warehouse_item_id),
      required("packageId", &T::package_id), required("archiveRelativePath", &T::archive_relative_path),
      required("archiveSha256", &T::archive_sha256),
      optional("importCorrelationId", &T::import_correlation_id, omit_when_none));
  return m;
}

const Members<DeleteOriginalsResult>& Record<DeleteOriginalsResult>::members() {
  using T = DeleteOriginalsResult;
  // deletedCount is written as stored, independent of the length of deletedRelativePaths.
  // keptGeneratedSha256 is null when it holds no value.
  static const auto m = codec::members<T>(
      required("correlationId", &T::correlation_id), required("warehouseItemId", &T::warehouse_item_id),
      required("deletedCount", &T::deleted_count, u64),
      required("deletedRelativePaths", &T::deleted_relative_paths),
      optional("keptGeneratedSha256", &T::kept_generated_sha256));
  return m;
}

}  // namespace qor::codec
