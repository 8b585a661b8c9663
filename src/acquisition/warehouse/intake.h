#pragma once
// The intake of one import source, a folder or a single file, into a new
// "imported_material" item: checks, the item, the copies (streamed with a
// temporary ".qor-import-" name in the command forms, whole-file copies in
// the warehouse form), digests, store records, ZIP expansion (command forms)
// and the report. The source is walked before the item is made, so a source
// refused by the walk leaves nothing behind; what was done after that before
// a failure or a cancellation stays.
//
// Relative paths are the source's components joined by backslashes; files
// are taken in byte order of those texts. A name holding a backslash cannot
// be told apart from a sub-folder and is skipped ("name holds a backslash").
// A file whose path below the source is no UTF-8 cannot be recorded (the
// store keeps paths as text) and refuses the whole source as an I/O failure,
// so two such names never merge into one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/fs/root_name.h"
#include "acquisition/warehouse/artifact_inspection.h"
#include "acquisition/warehouse/wire_records.h"
#include "acquisition/warehouse/zip_intake.h"

namespace qor::acquisition {

struct WarehouseIntakeContext {
  support::RootName warehouse_root;
  DeliveryIntakeConfig config;
};

struct WarehouseImportError {
  enum class Kind { store, io, no_name, inside_root, size_mismatch, cancelled };
  Kind kind = Kind::io;
  std::string text;  // format_warehouse_import_error's text
};

struct ImportSourceFile {
  std::string relative_path;
  std::filesystem::path source;
};

// Imports one source. `command_form`: library.importFolders/importPaths;
// `paths_mode`: library.importPaths.
std::expected<WarehouseImportReport, WarehouseImportError> intake_warehouse_source(
    const WarehouseIntakeContext& context, const std::filesystem::path& source, bool command_form, bool paths_mode,
    const CancelPoll& cancelled, const ExpansionProgress& progress);

// None when the file passes the size limit and the extension allow-list,
// else the reason.
std::optional<std::string> check_allow_list(const DeliveryIntakeConfig& config,
                                            const std::optional<std::string>& file_name,
                                            const std::filesystem::path& path, std::uint64_t size);

// Walks `folder` below `root` into the files and the skipped links; a file
// whose path below `root` is no UTF-8 ends the walk with an I/O failure.
std::expected<void, WarehouseImportError> collect_source_files(const std::filesystem::path& root,
                                                               const std::filesystem::path& folder,
                                                               std::vector<ImportSourceFile>& files,
                                                               std::vector<SkippedSourceFile>& skipped,
                                                               const CancelPoll& cancelled);

}  // namespace qor::acquisition
