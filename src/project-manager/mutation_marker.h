#pragma once
// The pending-mutation marker ".qor/pending-mutation.json": while a mutation
// of a project runs, it names the kind of mutation and the holder of the
// project lock. It is written right after the project lock is taken and
// removed when the mutation ends; one that exists while no mutation runs is
// a leftover of an interrupted mutation, and the project may be half changed.
//
// The marker has no lock of its own: writers and the clear run under the
// project lock (project_lock.h). Readers may read at any moment. The file is
// written as a new file renamed over the name (support/atomic_file.h), so a
// reader sees the old state or the whole marker, and a link or a FIFO another
// program left at the name is replaced, never written through.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "project-manager/project_state_files.h"
#include "project-manager/project_state_records.h"
#include "support/fs/beneath_root.h"
#include "support/fs/root_name.h"

namespace qor::pm {

// absent: no marker (no file, or no ".qor"); present: the marker read;
// unreadable: any other outcome (see project_state_files.h).
using MutationMarkerState = DocumentState<MutationMarkerV1>;

// The written marker. One owner; moves but never copies. Dropping a guard
// that was not cleared removes the marker file and ignores any error. The
// guard keeps the project folder it was written in open, so the marker is
// removed from that folder, below it without following a link.
class MutationMarkerGuard {
 public:
  MutationMarkerGuard(MutationMarkerGuard&& other) noexcept;
  MutationMarkerGuard& operator=(MutationMarkerGuard&& other) noexcept;
  MutationMarkerGuard(const MutationMarkerGuard&) = delete;
  MutationMarkerGuard& operator=(const MutationMarkerGuard&) = delete;
  ~MutationMarkerGuard();

  // The marker file.
  const std::filesystem::path& path() const { return path_; }
  // The project folder the marker was written in.
  const support::BeneathDir& project() const { return *project_; }
  // False once cleared (or moved from).
  bool armed() const { return armed_; }

 private:
  friend std::expected<MutationMarkerGuard, SystemError> write_mutation_marker(const support::BeneathDir& project,
                                                                              std::string_view mutation_kind,
                                                                              const LockHolder& holder);
  friend std::expected<void, SystemError> clear_mutation_marker(MutationMarkerGuard guard);
  MutationMarkerGuard(support::BeneathDir project, std::filesystem::path path)
      : project_(std::make_unique<support::BeneathDir>(std::move(project))), path_(std::move(path)), armed_(true) {}
  void remove_quietly();

  std::unique_ptr<support::BeneathDir> project_;  // the project folder; null once moved from
  std::filesystem::path path_;                    // the marker file
  bool armed_ = false;                            // the file is still ours to remove
};

// Creates ".qor" below the open project and writes the marker (markerVersion
// 1, `mutation_kind`, `holder`) as the whole content of the file, replacing
// whatever held the name. A failure is returned and nothing is cleaned up.
std::expected<MutationMarkerGuard, SystemError> write_mutation_marker(const support::BeneathDir& project,
                                                                     std::string_view mutation_kind,
                                                                     const LockHolder& holder);
// The same for the project `project` names, made with its missing parents.
std::expected<MutationMarkerGuard, SystemError> write_mutation_marker(const support::RootName& project,
                                                                     std::string_view mutation_kind,
                                                                     const LockHolder& holder);

// The marker of the open project `project`. Never fails.
MutationMarkerState read_mutation_marker(const support::BeneathDir& project);
// The marker of the project `project` names (a missing project: absent; one
// that cannot be opened: unreadable). Never fails.
MutationMarkerState read_mutation_marker(const support::RootName& project);

// Removes the marker file and returns the removal's result (a file already
// gone is ENOENT). The guard is spent either way; there is no second attempt.
std::expected<void, SystemError> clear_mutation_marker(MutationMarkerGuard guard);

}  // namespace qor::pm
