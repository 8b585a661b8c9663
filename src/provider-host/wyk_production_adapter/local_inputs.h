#pragma once
// The local input inventory: the .unitypackage files of the library that
// production can use right now. Every original copy of a warehouse item that
// is a package file of its own, and every package entry inside an original
// ZIP archive copy, is one ProductionSource. The list is read from the store
// and the disk on every call; nothing is cached, nothing is decompressed (a
// ZIP archive is read through its central directory and each entry's local
// header only).
//
// Runs on the caller's thread and takes no lock of its own; several calls
// may run at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bdl-store/store.h"
#include "orchestrator/task_contract.h"
#include "orchestrator/wyk_production/port.h"
#include "support/fs/beneath_root.h"
#include "support/fs/root_name.h"

namespace qor::host {

// More entries than this in one archive: archive_too_large.
inline constexpr std::uint64_t MAX_INSPECTED_ARCHIVE_ENTRIES = 100000;
// More inputs than this in the whole inventory: library_too_large.
inline constexpr std::size_t MAX_LOCAL_INPUTS = 4096;

// The trees production reads its inputs from and keeps its files in: the
// production data folder (work projects, the package cache, the VPM
// environment) and the warehouse that holds every copy the store lists.
struct ProductionTrees {
  support::RootName data_folder;
  support::RootName warehouse;
};

// The id of a package inside an archive copy: the copy's id, "-" and the
// first 24 lowercase hexadecimal digits of the SHA-256 of the entry name's
// UTF-8 bytes (the name as decoded, before any "\" is replaced).
std::string embedded_source_id(std::string_view copy_id, std::string_view entry_name);

// The inventory over `store`, ordered by item name, then name, then id (as
// bytes). Errors (the whole call fails, no partial list): library_failed for
// a store read; source_unreadable for a copy whose metadata or archive
// cannot be read; archive_too_large; source_invalid for an entry whose local
// header is missing or does not match the directory; library_too_large.
// Missing files, links, other file types, generated copies, removed items
// and files that are no ZIP archive simply offer nothing. Every copy is
// looked at below the warehouse root, no name on the way followed as a link:
// a copy stored elsewhere or reached through a link offers nothing either. A
// warehouse that cannot be opened is source_unreadable.
std::expected<std::vector<orchestrator::ProductionSource>, orchestrator::AppErrorV1> list_local_inputs(
    bdl::BdlStore& store, const support::RootName& warehouse);

// The inventory by source id; a later input of one id replaces an earlier.
std::unordered_map<std::string, orchestrator::ProductionSource> map_local_inputs_by_key(
    std::vector<orchestrator::ProductionSource> inputs);

// One entry of an archive as the inventory names it.
struct InspectedEntry {
  std::size_t index = 0;  // position in central-directory order (the ZIP reader's entries())
  std::string name;       // decoded: UTF-8 with flag bit 11, else code page 437
};

// Walks the central directory of the archive open on `fd` (borrowed, read
// with pread only) with `entries` entries, checking every local header, and
// hands each entry to `visit` in directory order; `visit` returning false
// stops the walk early. A local header that is missing or disagrees with the
// directory is source_invalid with a text naming `label` and the entry.
std::expected<void, orchestrator::AppErrorV1> walk_archive_entries(
    int fd, std::uint64_t entries, std::string_view label, const std::function<bool(const InspectedEntry&)>& visit);

}  // namespace qor::host
