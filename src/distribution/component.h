#pragma once
// Putting a component's files in place (from what is already there, the
// installed version, a local pack, ranges of the pack's sources, or the whole
// pack downloaded once) and the resumable download of a whole pack.

#include <filesystem>
#include <optional>
#include <vector>

#include "distribution/documents.h"
#include "distribution/error.h"
#include "distribution/transfer.h"
#include "support/fs/beneath_root.h"

namespace qor::dist {

// Leaves a verified copy of `pack` at `destination` (which the caller joined
// safely). A destination that verifies already is reused without a request.
// Otherwise the sources are tried in order, resuming the partial file beside
// the destination (extension replaced by "partial"); a source that fails
// moves on to the next. Errors: "cancelled", "sources_failed_retry_or_offline",
// or the final rename's text. The destination only ever receives a verified
// file. `destination` lies below the opened root `tree`, through which every
// file is written (a new file renamed into place, never one opened where it
// stands).
Result<void> download_pack(TransferContext& ctx, const support::BeneathDir& tree, const Pack& pack,
                           const std::filesystem::path& destination);

// A pack file the user gave (an install's input, a stage's --pack), opened
// by the caller from its root name; `path` names it in messages.
struct SuppliedPack {
  support::OwnedFd fd;
  std::filesystem::path path;
};

// Puts every file of `files` below `staging` and proves it by size and
// digest, cheapest source first: the file in place, the same file in
// `previous`, `supplied_pack` (null: none; used only when it verifies), a range of the
// pack's sources, and last the whole pack downloaded to `pack_cache`.
// Reports "staging" after each file. Errors: "cancelled", the safe join's
// codes, "invalid_release_path", "incomplete_release_pack",
// "component_integrity_failed", download_pack's errors and file-system texts.
// Files written stay after a failure. `staging`, `previous` and `pack_cache`
// lie below the opened root `tree`; every file is written through it as a
// new file that takes its name by a rename, so a damaged file that shares
// its data with another name (a hard link) is replaced, never written into.
Result<void> stage_component(TransferContext& ctx, const support::BeneathDir& tree,
                             const std::vector<FileObject>& files, const Pack& pack,
                             const std::filesystem::path& staging,
                             const std::optional<std::filesystem::path>& previous,
                             const SuppliedPack* supplied_pack,
                             const std::filesystem::path& pack_cache);

}  // namespace qor::dist
