#pragma once
// Project tree fingerprints: one text that changes whenever the bytes, the
// size or the relative path of any file under chosen parts (scopes) of a
// Unity project change. Production lines store it for a work project and
// compare it before they act, so that changes made behind the system's back
// are noticed.
//
// Version 1 streams every file's bytes into one SHA-256 ("sha256:<hex>").
// Version 2 hashes each file on its own and keeps the per-file digests in
// `<root>/.qor/fingerprint-cache.json`, reused while a file's size and
// modification time stay the same ("qor-project-tree-v2:<hex>"). The prefix
// says which version recomputes a stored value.
//
// Both walk the scopes without following links: a symbolic link anywhere
// under a scope, or a scope that is one, refuses the whole computation, and
// so does a FIFO, socket or device (they have no bytes to read and may block
// a reader). Both run to completion on the caller's thread and take no lock;
// version 2 hashes the files its cache cannot vouch for on a few threads of
// its own, joined before it returns. FingerprintPasses (fingerprint_passes.h)
// runs remembered version 1 ahead of a caller on a helper thread.
//
// The walk and every read go below the project root opened once, one name
// at a time without following a link (support/beneath_root.h), so what is
// hashed is the tree that the system's writers reach below that root.

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/io_error.h"
#include "support/fs/beneath_root.h"
#include "support/fs/root_name.h"

namespace qor::orchestrator {

// The message of a refused scope.
inline constexpr std::string_view INVALID_SNAPSHOT_SCOPE = "invalid snapshot scope";
// The message when a link is met under a scope.
inline constexpr std::string_view FINGERPRINT_REFUSES_LINKS = "project fingerprint refuses symbolic links";
// The message when a FIFO, socket or device is met under a scope.
inline constexpr std::string_view FINGERPRINT_REFUSES_SPECIAL_FILES = "project fingerprint refuses special files";

// The scope rule of fingerprints and snapshots: a scope is a folder or file
// relative to the project root, neither empty, nor beginning with "/" or
// "\", nor holding "\", "..", or ":", nor ending with "/". Refusal is
// invalid_input "invalid snapshot scope". Pure.
std::expected<void, IoError> validate_snapshot_scope(std::string_view scope);

// The outcome of a fingerprint: the text, or none when the project root
// cannot be examined (a missing project is no error), or the I/O error that
// ended the walk or a read. No partial fingerprint is ever returned.
using FingerprintOutcome = std::expected<std::optional<std::string>, IoError>;

// Version 1 over `scopes` (in any order: files are sorted by path, a folder
// name ranking as the path up to it followed by a byte below all others).
// Scopes that do not exist are skipped; overlapping scopes hash shared files
// twice. Neither reads nor writes the cache.
// The project is named by its root (opened as it stands, its own names
// followed: none when nothing is there, no files when it is a file) or handed
// in open; every name below the root is resolved without following a link.
FingerprintOutcome project_tree_fingerprint_v1(const support::RootName& project_root,
                                               const std::vector<std::string>& scopes);
FingerprintOutcome project_tree_fingerprint_v1(const support::BeneathDir& project,
                                               const std::vector<std::string>& scopes);

// How many projects remembered version 1 keeps.
inline constexpr std::size_t REMEMBERED_V1_PROJECTS = 4;

// Version 1 as above, remembered for the last few projects with what the
// walk saw of every file (path, size, modification and change times,
// inode): while all of that is unchanged the remembered text is returned
// without reading a file again, so a caller that others wait on pays one
// walk. Same outcomes as project_tree_fingerprint_v1; thread-safe (the
// memory is locked only to look up and to store). With `cancel` given, the
// computation looks at it before every folder and file and every 64 KiB it
// reads, and once it is raised ends with the error other/ECANCELED
// "cancelled"; a cancelled computation remembers nothing.
FingerprintOutcome remembered_project_tree_fingerprint_v1(const support::RootName& project_root,
                                                          const std::vector<std::string>& scopes,
                                                          const std::atomic<bool>* cancel = nullptr);
FingerprintOutcome remembered_project_tree_fingerprint_v1(const support::BeneathDir& project,
                                                          const std::vector<std::string>& scopes,
                                                          const std::atomic<bool>* cancel = nullptr);

// Version 2 over `scopes`: files sorted by path text as plain bytes; a cached
// digest is reused only under exactly the file's path text, size and stamp
// and when it is 64 lowercase hex digits. Replaces the cache with exactly the
// files of this computation; failing to write it does not change the result.
// The cache is read and written below the project root without following a
// link: one at `.qor` is neither read nor written through.
FingerprintOutcome cached_project_fingerprint(const support::RootName& project_root,
                                              const std::vector<std::string>& scopes);
FingerprintOutcome cached_project_fingerprint(const support::BeneathDir& project,
                                              const std::vector<std::string>& scopes);

// Test seam: told, when set, of each step of the threads that hash files for
// cached_project_fingerprint (file k is the k-th it hashes, in its order);
// tests use it to change the tree and to hold a thread at that moment. Set
// it only while no fingerprint is being computed. The steps of one file:
//   taken     right after the thread took k from the shared counter, before
//             it looks at anything else (k may be past the last file); held
//             there, a thread has claimed a file it has not yet begun;
//   claimed   the file is the thread's to hash, just before it is opened;
//   finished  its result (a digest or an error) is in.
enum class HashingStep { taken, claimed, finished };
extern std::function<void(std::size_t file, HashingStep step)> project_fingerprint_hashing_hook;

}  // namespace qor::orchestrator
