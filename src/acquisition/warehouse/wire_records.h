/*
 * Declares the plain structs that warehouse tasks fill, and the codec specialisations that turn
 * them and the store's own types into JSON. Words gives the texts of an enum, Record gives a type
 * its name and its member table. The structs own their data by value, so a result can outlive the
 * store rows it was built from. The tables are defined in the source file, where a new field must
 * also be listed to reach the wire.
 */
#pragma once
// The JSON forms of the warehouse: entries in list and detail form over the
// store's records, the reports of an import, the results of the four long
// warehouse tasks, and the completed-download rows. All are written only,
// keys in wire order, absent optional values as null unless said otherwise.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "acquisition/library_download/records.h"
#include "bdl-store/completed_downloads.h"
#include "bdl-store/warehouse.h"
#include "support/codec/codec.h"

namespace qor::acquisition {

struct ImportedArtifact {
  std::string relative_path;
  std::string artifact_sha256;
  std::uint64_t size_bytes = 0;
};

struct SkippedSourceFile {
  std::string relative_path;
  // Empty when the size is not known; 0 is a real size.
  std::optional<std::uint64_t> size_bytes;
  std::string reason;
};

struct WarehouseImportReport {
  bdl::WarehouseEntryDetail entry;
  std::vector<ImportedArtifact> imported;
  std::vector<SkippedSourceFile> skipped;
  std::vector<ExpansionReport> expansions;  // left out when empty
};

struct WarehouseImportTaskResult {
  std::string correlation_id;
  std::uint64_t folders_requested = 0;
  // Kept apart from folders_requested, so a result can show that fewer folders were imported than
  // asked for.
  std::uint64_t folders_imported = 0;
  std::vector<WarehouseImportReport> reports;
};

struct AdoptedDownload {
  std::string download_id;
  bdl::WarehouseEntryDetail entry;
  std::string file_name;
  std::string artifact_sha256;
  std::uint64_t size_bytes = 0;
};

struct WarehouseDownloadAdoptTaskResult {
  std::string correlation_id;
  std::uint64_t downloads_requested = 0;
  std::uint64_t downloads_adopted = 0;
  std::vector<AdoptedDownload> adopted;
};

struct GenerateVpmResult {
  std::string correlation_id;
  std::string warehouse_item_id;
  std::string package_id;
  std::string archive_relative_path;
  std::string archive_sha256;
  std::optional<std::string> import_correlation_id;  // left out when none
};

struct DeleteOriginalsResult {
  std::string correlation_id;
  std::string warehouse_item_id;
  // Set by whoever fills the struct; nothing here ties it to the size of the list below.
  std::uint64_t deleted_count = 0;
  std::vector<std::string> deleted_relative_paths;
  std::optional<std::string> kept_generated_sha256;
};

}  // namespace qor::acquisition

namespace qor::codec {

template <>
struct Words<bdl::ArtifactMode> {
  // The array holds texts without their enumerators, so only position can link the two. Keep the
  // order in step with the enum's declaration, and add a text whenever an enumerator is added.
  static constexpr std::string_view names[] = {"use_original_unitypackage", "generate_vpm"};
};
template <>
struct Words<bdl::ArtifactRole> {
  static constexpr std::string_view names[] = {"original", "generated_vpm"};
};
template <>
struct Words<bdl::WarehouseArtifactState> {
  // These words go out as the state of an artifact, so changing one changes the JSON that readers
  // match on.
  static constexpr std::string_view names[] = {"pending", "clean", "quarantined"};
};

// Declares a Record specialisation and leaves members() to be defined elsewhere; a type listed
// below without that definition fails at link time once it is used. The expansion ends in its own
// semicolon, so the uses have none.
#define QOR_WAREHOUSE_RECORD(Type, Name)           \
  template <>                                      \
  struct Record<Type> {                            \
    static constexpr std::string_view name = Name; \
    static const Members<Type>& members();         \
  };
QOR_WAREHOUSE_RECORD(bdl::WarehouseArtifactRef, "WarehouseArtifactRef")
QOR_WAREHOUSE_RECORD(bdl::WarehouseArtifactFact, "WarehouseArtifactFact")
QOR_WAREHOUSE_RECORD(bdl::WarehouseEntryCard, "WarehouseEntryCard")
QOR_WAREHOUSE_RECORD(bdl::WarehouseEntryDetail, "WarehouseEntryDetail")
QOR_WAREHOUSE_RECORD(bdl::CompletedDownloadRow, "CompletedDownloadRow")
QOR_WAREHOUSE_RECORD(acquisition::ImportedArtifact, "ImportedArtifact")
QOR_WAREHOUSE_RECORD(acquisition::SkippedSourceFile, "SkippedSourceFile")
QOR_WAREHOUSE_RECORD(acquisition::WarehouseImportReport, "WarehouseImportReport")
QOR_WAREHOUSE_RECORD(acquisition::WarehouseImportTaskResult, "WarehouseImportTaskResult")
QOR_WAREHOUSE_RECORD(acquisition::AdoptedDownload, "AdoptedDownload")
QOR_WAREHOUSE_RECORD(acquisition::WarehouseDownloadAdoptTaskResult, "WarehouseDownloadAdoptTaskResult")
QOR_WAREHOUSE_RECORD(acquisition::GenerateVpmResult, "GenerateVpmResult")
QOR_WAREHOUSE_RECORD(acquisition::DeleteOriginalsResult, "DeleteOriginalsResult")
#undef QOR_WAREHOUSE_RECORD

}  // namespace qor::codec
