#pragma once
// The package cache and the source drift check. Whatever needs a local
// input's bytes (the import, recipe hashes, the drift check before an
// assembly) asks materialize_source_package for a plain .unitypackage file:
// a standalone package is used where it lies; a package inside a ZIP archive
// is extracted into `<production data>/package-cache` under a name made of
// the source id and the archive's content, so two sources never share a file
// and new archive content gets new names.
//
// Extractions of every line and operation are serialised by one
// process-wide lock ("WYK package cache"); the standalone case takes none.
// The cache is never trusted: every call extracts again and replaces the
// cached file through a ".pending" sibling and a rename, so a failed
// extraction leaves the earlier file of that name as it was.

#include <cstdint>
#include <expected>

#include <filesystem>
#include <vector>

#include "bdl-store/store.h"
#include "orchestrator/task_contract.h"
#include "provider-host/wyk_production_adapter/local_inputs.h"
#include "orchestrator/wyk_production/port.h"
#include "support/digest.h"
#include "support/fs/beneath_root.h"

namespace qor::host {

// The most decompressed bytes one embedded package may have (8 GiB).
inline constexpr std::uint64_t PACKAGE_INTAKE_LIMIT = 8589934592ULL;

// The cache file name of an embedded source: SHA-256 hex of `source_id`,
// "-", the first 24 hex digits of the SHA-256 of `archive_sha256` (the
// archive's own 64-digit digest text) and ".unitypackage".
std::string cached_package_name(std::string_view source_id, std::string_view archive_sha256);

// The package file of `input`: its own path when standalone, else the
// freshly extracted cache file. Errors: source_unreadable (archive hash,
// cache folder, archive open, temporary file, flush, rename), source_invalid
// (ZIP reader, entry lookup, copy), source_too_large (declared or streamed
// content above `limit`). No ".pending" file is left behind on failure.
// `limit` is the intake limit; tests pass a small one.
std::expected<std::filesystem::path, orchestrator::AppErrorV1> materialize_source_package(
    const ProductionTrees& trees, const orchestrator::ProductionSource& input,
    std::uint64_t limit = PACKAGE_INTAKE_LIMIT);

// The SHA-256 (hex) of `file`, a package where it lies in the warehouse or
// one in the data folder's package cache, read below the tree that holds
// it: no link on the way is followed. A file in neither tree is EINVAL.
std::expected<std::string, support::DigestError> package_sha256(const ProductionTrees& trees,
                                                                const std::filesystem::path& file);

// The folder holding `file`, opened the same way.
std::expected<support::BeneathDir, support::BeneathError> open_package_folder(const ProductionTrees& trees,
                                                                              const std::filesystem::path& file);

// Proves that every prepared source is still offered with the content it was
// prepared with, in the run's order: source_missing for the first one gone,
// source_drift ("<item name> changed after preparation. ...") for the first
// whose package digest differs; the inventory's and the extraction's errors
// as they come.
std::expected<void, orchestrator::AppErrorV1> check_source_drift(
    bdl::BdlStore& store, const ProductionTrees& trees,
    const std::vector<orchestrator::PreparedSource>& prepared);

}  // namespace qor::host
