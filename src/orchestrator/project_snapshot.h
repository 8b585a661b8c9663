#pragma once
// Project snapshots: copies of chosen parts (scopes) of a Unity project kept
// inside it under `.qor/snapshots/<snapshotId>/`, with a `manifest.json` that
// lists every copied file and its size and names the project by its identity.
// Restoring first moves the project's current scopes aside into
// `.qor/recovery/<snapshotId>/`, so nothing the user had is destroyed; this
// module never removes a quarantine that holds anything of the user's.
//
// No operation takes a lock: callers keep other writers (the Unity editor,
// material intake) away from the project meanwhile. Symbolic links, FIFOs,
// sockets and devices inside a scope are neither copied, listed nor
// restored. Files keep their permission bits and modification times.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/directory_tree.h"
#include "orchestrator/io_error.h"
#include "orchestrator/production_docs/snapshot_manifest.h"
#include "platform/disk_space.h"
#include "support/fs/beneath_root.h"

namespace qor::orchestrator {

// A snapshot as created: its folder, the scopes asked for and the files found.
struct StoredSnapshot {
  std::string snapshot_id;
  std::filesystem::path directory;  // <root>/.qor/snapshots/<snapshot_id>
  std::vector<std::string> scopes;  // as asked, those missing from the project included
  std::vector<SnapshotManifestEntry> entries;
  bool operator==(const StoredSnapshot&) const = default;
};

// The snapshot a restore is asked for.
struct SnapshotRef {
  std::string snapshot_id;
  std::filesystem::path directory;
  // The identity of the project it must belong to: the one a run holding
  // the project took when it began. Absent: the open project folder's own
  // (held_project_identity), never what its name leads to.
  std::optional<std::string> project_identity = std::nullopt;
};

// Copies each scope of the open project `project` into a new snapshot
// folder, lists and checks every copied file and writes the manifest last.
// Refusals before anything is made: "invalid identifier", "snapshot needs at
// least one scope", "invalid snapshot scope" (invalid_input) and "snapshot
// already exists" (already_exists, the folder left untouched). Any later
// failure ("snapshot verification failed", the project identity's text, or
// the system's error) removes the snapshot folder again, so a folder with a
// manifest always holds a whole, checked snapshot that restore accepts.
// Every name below the project root is resolved without following links: a
// scope that is a link, or a link on the way to a scope or to the snapshot
// folder, is the system's error ELOOP and nothing outside the project is
// read into the snapshot or written. The manifest names the project by
// `project_identity` when given (the identity a run holding the project
// took when it began), else by the open folder's own identity
// (held_project_identity): never by what the folder's name leads to.
std::expected<StoredSnapshot, IoError> create_project_snapshot(
    const support::BeneathDir& project, std::string_view snapshot_id, const std::vector<std::string>& scopes,
    const std::optional<std::string>& project_identity = std::nullopt);

// Milliseconds since 1970 by the system clock (0 before it).
std::uint64_t system_millis_now();

// What a restore takes from around it, so that tests can name it: the free
// space and the free files (inodes) of the project's disk, and the clock that names a quarantine moved
// aside.
struct RestoreSurroundings {
  platform::DiskSpaceProbe disk_space = platform::available_disk_bytes;
  platform::DiskSpaceProbe free_inodes = platform::available_disk_inodes;
  std::function<std::uint64_t()> now_millis = system_millis_now;
};

// Checks the snapshot against its manifest and this project (every check
// before any change: "snapshot is outside this project", "snapshot id does
// not match its directory", "snapshot manifest is missing", the manifest
// parser's message, "unknown snapshot manifest version", "snapshot was never
// verified", "snapshot belongs to another project" (its identity is not the
// snapshot ref's project_identity, or the open folder's own), "snapshot manifest
// belongs to another snapshot", "snapshot manifest has no scopes", "invalid
// snapshot scope", "snapshot does not match its manifest"), then that the
// snapshot's files fit on the project's disk: what their copies take (each
// file's size, or its blocks where they are more: a sparse file's copy is
// written out in full) with DISK_HEADROOM_BYTES to spare, and a free inode for each file and folder
// the copy makes (else "not enough disk space to restore the snapshot: …",
// errno ENOSPC, nothing touched). An earlier quarantine of the same snapshot
// is moved aside as with supersede_recovery_quarantine. Then for each scope
// in order the live copy is moved into the quarantine and the snapshot's is
// copied back into a folder made afresh; a scope absent from the snapshot
// stays absent. What is copied back is what the manifest lists, and the
// project's package manifest "Packages/manifest.json", which the listing
// leaves out by rule; any other file found in the snapshot folder (another
// "manifest.json" at any depth included) stays there. Folders are recreated as the
// snapshot holds them.
//
// When a step of that loop fails, the scopes are put back as they were,
// last first (the partial copy removed, the quarantined copy renamed back),
// the emptied quarantine goes, and the step's error is returned: a failed
// restore leaves the project as it found it. Only when putting back fails
// too does the quarantine stay, marked with RECOVERY_FAILED_MARKER so that
// no prune of recovery copies takes it. Moves and copies resolve every name
// below the root without following links (a link on the way is ELOOP), so
// nothing outside the project is moved or written.
std::expected<void, IoError> restore_project_snapshot(const support::BeneathDir& project,
                                                      const SnapshotRef& snapshot,
                                                      const RestoreSurroundings& surroundings = {});

// Moves whatever stands at `.qor/recovery/<snapshot_id>` below `root` aside
// to `<snapshot_id>.superseded-<ms>` in the same folder (the first of ms,
// ms+1, … that is free), so that a restore of that snapshot can run again
// without losing the earlier put-back copy. Answers the new name, or nothing
// when there was no quarantine. Names are resolved without following links:
// a link at `.qor` or `.qor/recovery` is ELOOP and nothing is moved.
std::expected<std::optional<std::string>, IoError> supersede_recovery_quarantine(const support::BeneathDir& root,
                                                                                 std::string_view snapshot_id,
                                                                                 std::uint64_t ms);

// Removes every snapshot folder of the project except `keep` and reports one
// line per entry it did not simply skip ("snapshot <name> pruned", "... left
// in place", "snapshot <name> could not be pruned: <error>"), in listing
// order. Never fails: no `.qor/snapshots` gives no lines. The folder is
// listed and its entries removed through descriptors from the project root,
// so a link at `.qor` or `.qor/snapshots` makes it unreadable (one line)
// and nothing it points at is removed. `remove` is the recursive removal
// handed to remove_directory_tree.
std::vector<std::string> prune_project_snapshots(const support::BeneathDir& project, std::string_view keep,
                                                 const RecursiveRemoval& remove = remove_tree_recursively);

// One regular file of a snapshot folder.
struct SnapshotFile {
  std::string relative;         // the bytes of its names below the folder, "/" between them
  SnapshotManifestEntry entry;  // as the manifest lists it: that path as text (U+FFFD for bad UTF-8), its size
  std::uint64_t allocated = 0;  // the bytes of the blocks it takes on its disk (st_blocks * 512)
};

// Appends to `files` every regular file below the open folder `base`, in the
// order the walk meets them; folders are walked without following links.
// Links, FIFOs, sockets and devices are skipped, and so is every file named
// "manifest.json". The first failure to open, list or examine is returned.
std::expected<void, IoError> list_snapshot_files(const support::BeneathDir& base, std::vector<SnapshotFile>& files);

// The rule for a manifest entry's path: relative, "/" between names, no
// empty, "." or ".." name (a name that merely holds dots, a backslash or a colon is
// fine, as a folder listing can give them). A refusal is the invalid_input
// error "invalid snapshot scope".
std::expected<void, IoError> validate_snapshot_entry_path(std::string_view path);

}  // namespace qor::orchestrator
