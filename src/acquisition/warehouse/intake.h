#pragma once
// The intake of one import source, a folder or a single file, into a new
// "imported_material" item: checks, the item, the copies (streamed in the
// command forms, written with no name where the file system allows it and
// else under a temporary ".qor-import-" name; whole-file copies in the
// warehouse form), digests, store records, ZIP expansion (command forms) and
// the report. The source is walked before the item is made, so a source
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
#include <string_view>
#include <system_error>
#include <vector>

#include "support/fs/beneath_root.h"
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
  std::string relative_path;  // the names below the source, joined by backslashes
  std::string below;          // the same names as they are, joined by "/"; empty for a single-file source
};

// Imports one source. `command_form`: library.importFolders/importPaths;
// `paths_mode`: library.importPaths.
//
// The source is opened once by its name (links in it followed; in paths mode
// its own last name is judged without following it, and the folder opened
// must be the one judged), and everything in it is reached from there: the
// walk enters only real folders and skips links, FIFOs, devices and sockets;
// each listed file is then opened again below the opened source with no link
// followed on the way or at its name and never blocking, and its size and
// bytes come from that open file. A file that a link, a FIFO or a device
// replaced after the walk (or one behind a folder a link replaced) is
// skipped as a link is; a single-file source that is no longer a regular
// file fails as a link given as the source does. A hard link is an ordinary
// file: its bytes are copied, whatever other names it has.
//
// Copies are made durable and recorded in batches (at most 512 files or
// 64 MiB, and no more descriptors, for the files written and their
// destination folders held open, than the process's share for its writers
// of many files leaves: see DescriptorShare, shared by every intake and
// expansion running at once): each file is written (in the command forms
// with no name, else under its ".qor-import-" name), then the batch's files
// are flushed together, given their destinations' names (linked there, or
// renamed there; an entry that stands at the name is replaced), their
// folders flushed, and each name checked, while the file is still held open, to
// lead to the very file written (device and inode) with the size copied.
// The checked files of several batches (up to 4096) are recorded in one
// store transaction, right after each of their names, and the item
// folder's and the warehouse root's, are found to lead still to what was
// written and checked (a copy put in place of one since is a copy whose
// size check failed; an item folder or root no longer at its name is an
// I/O failure, recording none of them); only then come each file's
// expansion (a ZIP copy is recorded with its batch) and its progress
// report, in the order of the files. A file that reports progress while
// it is copied (16 MiB or more) has everything before it recorded and
// starts a new batch.
// So every copy the store records is complete on disk under its name, and
// its digest is of the bytes at that name, whenever the process or the
// machine stops; a file another program put in place of a temporary or of
// a copy is a copy whose size check failed: neither it nor any file after
// it is recorded. A cancellation or a failure still records the files
// copied before it. What a stop in between leaves: temporary files of the
// batch being written (none where the files had no name), and copies named
// but not recorded (as a copy whose size check failed is).
//
// Test builds hold (support/test_hold.h) at "warehouse-intake-walked"
// between the walk and the first copy, and in each batch's close at
// "warehouse-intake-batch-written" (files written, nothing flushed or
// named) and "warehouse-intake-batch-renamed" (flushed, named and checked,
// not recorded), and at each record at "warehouse-intake-batch-recorded"
// (recorded, not reported).
std::expected<WarehouseImportReport, WarehouseImportError> intake_warehouse_source(
    const WarehouseIntakeContext& context, const support::RootName& source, bool command_form, bool paths_mode,
    const CancelPoll& cancelled, const ExpansionProgress& progress);

// Test seam: asked, when set, before each wait for the disk that makes a
// batch durable: "file <relative path>" (each file's data, in order),
// "folder <folder below the item folder>" ("folder " alone is the item
// folder) and "warehouse root" (the item folder's entry). True makes that
// wait fail as a failing disk would (an I/O failure). Set it before the
// intake starts: a file's name for it is made as the file is written.
extern std::function<bool(std::string_view what)> intake_flush_fault;

// Test seam: when set, whether the command forms write each copy with no
// name (true) or under a temporary name (false), in place of trying once
// per intake whether the item folder's file system and /proc allow it.
extern std::optional<bool> intake_unnamed_files;

// Test seam: when set, whether the intake takes its file system for one
// whose fsync commits every earlier change in order (one folder fsync per
// batch after the files' pages are written) or not (an fdatasync per file,
// an fsync per folder changed), in place of asking the file system.
extern std::optional<bool> intake_ordered_journal;

// None when the file passes the size limit and the extension allow-list,
// else the reason.
std::optional<std::string> check_allow_list(const DeliveryIntakeConfig& config,
                                            const std::optional<std::string>& file_name,
                                            const std::filesystem::path& path, std::uint64_t size);

// Walks the open `folder`, which lies at `below` ("" for the source itself)
// below the source, into the files and the skipped links; a file whose path
// below the source is no UTF-8 ends the walk with an I/O failure. A listing
// of more than 2^20 entries in one folder is an I/O failure too. At any
// depth the walk holds at most one folder open besides `folder` (a folder it
// comes back to is opened again by its names and must be the one listed, or
// the walk fails as an I/O failure naming it).
std::expected<void, WarehouseImportError> collect_source_files(const support::BeneathDir& folder,
                                                               const std::string& below,
                                                               std::vector<ImportSourceFile>& files,
                                                               std::vector<SkippedSourceFile>& skipped,
                                                               const CancelPoll& cancelled);

}  // namespace qor::acquisition
