#pragma once
// The staged-file runner: turns one delivered file of a library download
// batch into a stored copy inside the warehouse. A file without a
// replacement target becomes a new downloaded item (folder, copy, binding);
// a file with one replaces the bytes of that earlier copy in place.
//
// The staged download is never moved: it is copied to ".qor-new-<batch>-<id>"
// beside the target, checked, the previous bytes are backed up to
// ".qor-old-<batch>-<id>", the prepared swap is reported as progress, the
// copy is renamed over the target and the store is told; a refusal of the
// store rolls the swap back. The caller holds the service's copy_writes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "acquisition/library_download/records.h"
#include "bdl-store/warehouse.h"
#include "support/fs/root_name.h"
#include "support/json/json.h"

namespace qor::acquisition {

// What the runner asks of its task. `fault` is a test seam: a named step
// ("swap", "store", "restore", "remove_old", "clean_staged") fails when it
// answers true; production leaves it empty.
struct RunnerHooks {
  std::function<bool()> cancelled;
  std::function<void(support::json::Value)> progress;
  std::function<bool(std::string_view step)> fault;
  bool fails(std::string_view step) const { return fault && fault(step); }
};

struct StagedFileOutcome {
  bdl::ArtifactCopy copy;
  std::optional<std::string> warning;  // "qor.library.staging_cleanup_failed"
};

// Runs every step for one file; a failure is one short code such as
// "source_changed", "file_io_failed" or "replacement_recovery_required".
std::expected<StagedFileOutcome, std::string> run_staged_file(bdl::BdlStore& store,
                                                              const support::RootName& warehouse_root,
                                                              const support::RootName& staging_root,
                                                              const std::string& batch_id,
                                                              const std::string& product_id,
                                                              const library_download::File& file,
                                                              const RunnerHooks& hooks);

// "whi-" + the current nanoseconds since 1970 in lowercase hex, at least 16
// digits.
std::string new_warehouse_item_id();

// The file name of a new stored copy: the last component of the suggested
// name when it is a safe Windows file name, else "file-<id>.bin".
std::string stored_file_name(std::string_view suggested, std::int64_t downloadable_id);

// The copy a replacement file names: none without a copyId, else the
// entry's original copy with that id and the expected digest;
// "replacement_target_conflict" or "store_failed" otherwise.
std::expected<std::optional<bdl::ArtifactCopy>, std::string> find_replacement_target(
    bdl::BdlStore& store, const library_download::File& file);

// Deletes the staged download when it is a plain file below the staging
// root (no name on its way a link), not the target, and still holds
// `artifact_sha256`; true when it went.
bool clean_staged_download(const support::RootName& staging_root, const std::filesystem::path& staged,
                           const std::filesystem::path& target, const std::string& artifact_sha256);

}  // namespace qor::acquisition
