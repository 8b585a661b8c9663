#pragma once
// Settling stored-copy swaps that a process left half done, and sweeping the
// temporary files and folders that no running work owns.
//
// The staged-file runner journals every prepared swap as a
// "library.replacePrepared" progress record of the adoption task before it
// renames the new bytes over the target and tells the store. A process that
// ends between the rename and the store write leaves the target holding the
// new bytes while the store still names the previous digest, with the
// previous bytes only in ".qor-old-<batch>-<id>": every later replacement
// and removal of that copy would be refused. Settling reads the record back
// and makes the store and the disk agree again:
//  - disk and store already agree (the process ended before the rename or
//    after the store write): only the temporary files go;
//  - the target holds exactly the inspected delivery (the record's new
//    digest) and the store the previous one: the new bytes are recorded as
//    the runner would have recorded them;
//  - otherwise, or when the store refuses, the previous bytes are put back
//    from the backup when it still holds the digest the store names.
// A batch that is not finished says what happened: its file first becomes
// "unconfirmed" ("qor.library.replacement_recovery_required"), then
// "stored" (new bytes recorded) or "failed" with
// "qor.library.replacement_interrupted" (previous bytes kept); a swap that
// cannot be settled stays "unconfirmed" with its backup kept.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "acquisition/library_download/service.h"

namespace qor::acquisition {

// What became of the prepared swaps, each named "<batch id>-<downloadable
// id>" as its temporary files are.
struct SwapSettlement {
  std::set<std::string> settled;     // disk and store agree: the temporary files may go
  std::set<std::string> unresolved;  // could not be settled: the backup stays
};

// Settles every prepared swap of `only_batch` (every batch when absent) that
// no final report of its file follows, or whose file ended with
// "qor.library.replacement_recovery_required". Runs only where no adoption
// task of those batches is running: at start, and for batches interrupted
// by an earlier process. The caller holds download_mutations; copy_writes is
// taken here. Store and journal failures leave a swap unresolved.
SwapSettlement settle_prepared_swaps(LibraryDownloadService& service, RuntimeEvents& events,
                                     std::optional<std::string_view> only_batch = std::nullopt);

// Removes the temporary files and folders that no running work owns, below
// the warehouse root, never following links: ".qor-new-<batch>-<id>" files
// unless their swap is unresolved, ".qor-old-<batch>-<id>" files of settled
// swaps, ".qor-import-<hex>" files, and ".qor-expand-<digits>" folders in an
// item's "expanded" folder. Nothing inside an expansion target
// ("expanded/<copy id>/"), and no path the store holds as a copy, is
// touched. Runs at start, before any task can write into the warehouse.
void sweep_warehouse_leftovers(LibraryDownloadService& service, const SwapSettlement& swaps);

// Both, at provider start: takes download_mutations, settles every batch,
// then sweeps.
void recover_library_downloads(LibraryDownloadService& service, RuntimeEvents& events);

}  // namespace qor::acquisition
