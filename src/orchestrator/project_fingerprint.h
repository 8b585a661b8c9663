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
// its own, joined before it returns. FingerprintPasses runs remembered
// version 1 ahead of a caller on a helper thread, for that caller to reuse.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orchestrator/io_error.h"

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
FingerprintOutcome project_tree_fingerprint_v1(const std::filesystem::path& project_root,
                                               const std::vector<std::string>& scopes);

// Version 1 as above, remembered for the last few projects with what the
// walk saw of every file (path, size, modification and change times,
// inode): while all of that is unchanged the remembered text is returned
// without reading a file again, so a caller that others wait on pays one
// walk. Same outcomes as project_tree_fingerprint_v1; thread-safe (the
// memory is locked only to look up and to store).
FingerprintOutcome remembered_project_tree_fingerprint_v1(const std::filesystem::path& project_root,
                                                          const std::vector<std::string>& scopes);

// Remembered version 1 passes run ahead of the caller that will ask for
// them, so that a caller others wait on (the host loop) finds the text
// remembered and pays one walk. One helper thread per project at most, for
// the last few projects started; a pass looks for its cancel before every
// file and every 64 KiB it reads. A pass only fills the memory of
// remembered_project_tree_fingerprint_v1: whatever it finds, or fails to find,
// the caller's own computation decides the answer, so a pass that fails, or a
// thread that cannot be started, costs time only. Thread-safe.
class FingerprintPasses {
 public:
  FingerprintPasses() = default;
  FingerprintPasses(const FingerprintPasses&) = delete;
  FingerprintPasses& operator=(const FingerprintPasses&) = delete;
  // Cancels every pass and joins its thread.
  ~FingerprintPasses();

  // Starts a pass over the project and returns at once. A pass already
  // running on it goes once more when it ends (its files have changed since
  // it began). A project beyond the last few cancels the pass of the one
  // started longest ago, which is joined before this returns.
  void start(const std::filesystem::path& project_root, const std::vector<std::string>& scopes);

  // remembered_project_tree_fingerprint_v1 on the caller's thread, once no
  // pass runs on the project any more (so it blocks for the rest of one).
  FingerprintOutcome fingerprint(const std::filesystem::path& project_root, const std::vector<std::string>& scopes);

 private:
  struct Pass {
    std::string root;
    std::vector<std::string> scopes;
    std::atomic<bool> cancel{false};  // raised when the pass is to end early
    bool running = true;              // under mutex_; false once the thread has nothing left to do
    bool again = false;               // under mutex_; run once more before ending
    std::thread thread;               // joined by whoever takes the pass out of passes_
  };
  void run(Pass& pass);
  Pass* find(const std::filesystem::path& project_root, const std::vector<std::string>& scopes);

  std::mutex mutex_;                          // guards passes_ and every pass's running and again
  std::condition_variable ended_;             // told when a pass stops running
  std::list<std::unique_ptr<Pass>> passes_;   // oldest start first, at most kPassProjects
};

// Version 2 over `scopes`: files sorted by path text as plain bytes; a cached
// digest is reused only under exactly the file's path text, size and stamp
// and when it is 64 lowercase hex digits. Replaces the cache with exactly the
// files of this computation; failing to write it does not change the result.
FingerprintOutcome cached_project_fingerprint(const std::filesystem::path& project_root,
                                              const std::vector<std::string>& scopes);

// Test seam: told, when set, of each step of the threads that hash files for
// cached_project_fingerprint (file k is the k-th it hashes, in its order);
// tests use it to change the tree and to hold a thread at that moment. Set
// it only while no fingerprint is being computed.
enum class HashingStep { claimed, finished };
extern std::function<void(std::size_t file, HashingStep step)> project_fingerprint_hashing_hook;

}  // namespace qor::orchestrator
