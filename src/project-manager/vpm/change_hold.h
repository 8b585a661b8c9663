#pragma once
// Holding a project for one package change run outside the project mutation
// guard (the package jobs): the project lock ".qor/project.lock", then the
// pending-mutation marker, kept for the whole change, so a change cut short
// (the process killed) leaves the project marked as possibly half changed.
//
// Taking a hold also sweeps what a killed change left in Packages/: folders
// named ".qor-staging-*", ".qor-removing-*" and ".qor-archives-*" are only
// ever made and used by a change under the lock, so with the lock held none
// of them belongs to a running change. A leftover marker is moved aside as
// "pending-mutation.json.superseded-<ms>" (kept for inspection) and reported
// back, so the caller can say that an earlier change was cut short.
//
// Not thread-safe per project: the project lock refuses a second hold in
// the same process as well. Never waits.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "project-manager/mutation_marker.h"
#include "project-manager/project_lock.h"

namespace qor::pm::vpm {

namespace fs = std::filesystem;

// The kind a package job writes into the marker.
inline constexpr std::string_view PACKAGE_CHANGE_MUTATION = "package_change";

// A held project. One owner; moves but never copies. Dropping it clears the
// marker, then releases the lock, ignoring errors.
class ProjectChangeHold {
 public:
  ProjectChangeHold(ProjectChangeHold&&) noexcept = default;
  ProjectChangeHold& operator=(ProjectChangeHold&&) noexcept = default;
  ProjectChangeHold(const ProjectChangeHold&) = delete;
  ProjectChangeHold& operator=(const ProjectChangeHold&) = delete;
  ~ProjectChangeHold();

  // The finding of a leftover marker that this hold superseded: its
  // mutationKind, or "unreadable"; none when there was no leftover.
  const std::optional<std::string>& superseded() const { return superseded_; }
  // The held project, open: the change acts below this folder, never
  // through the project's name again.
  const support::BeneathDir& project() const { return *project_; }

 private:
  friend std::expected<ProjectChangeHold, std::string> hold_project_change(const support::RootName&,
                                                                           std::string_view, const LockHolder&);
  ProjectChangeHold(support::BeneathDir project, ProjectLock lock, MutationMarkerGuard marker,
                    std::optional<std::string> superseded)
      : project_(std::move(project)),
        lock_(std::move(lock)),
        marker_(std::move(marker)),
        superseded_(std::move(superseded)) {}

  std::optional<support::BeneathDir> project_;  // the held project, open; empty once moved from

  // Destroyed in reverse order: the marker goes before the lock.
  std::optional<ProjectLock> lock_;
  std::optional<MutationMarkerGuard> marker_;
  std::optional<std::string> superseded_;
};

// Opens the project `project` names (made when missing) and, below that one
// open folder, takes the lock for `holder`, moves a leftover marker aside,
// sweeps the leftovers above and writes the marker of `mutation_kind`.
// Dropping the hold also sweeps the markers that earlier holds moved aside
// (see sweep_superseded_markers), the change that superseded them being
// over then. The
// error text is the lock's refusal ("project mutation lock held by ...") or
// the failed step with its system error text; nothing is left held.
std::expected<ProjectChangeHold, std::string> hold_project_change(const support::RootName& project,
                                                                  std::string_view mutation_kind,
                                                                  const LockHolder& holder);

// Renames the leftover marker ".qor/pending-mutation.json" of `project` to
// "pending-mutation.json.superseded-<unix_ms>" in the same folder, as names
// below the project (a link at ".qor" is ELOOP, a link at the marker is
// moved as a name). The caller holds the project lock.
std::expected<void, SystemError> move_marker_aside(const support::BeneathDir& project, std::int64_t unix_ms);
// The same for the project `project` names.
std::expected<void, SystemError> move_marker_aside(const support::RootName& project, std::int64_t unix_ms);

// Removes every "pending-mutation.json.superseded-*" entry of `project`'s
// ".qor" folder, each as a name (a link there is removed, never followed;
// a folder of that name is left). For the holder of the project lock at the
// end of the change that superseded them: nothing else reads them, and one
// is left per killed change. Failures are ignored.
void sweep_superseded_markers(const support::BeneathDir& project);

// The leftovers of killed changes in `project`/Packages (see above), sorted,
// as paths for messages.
std::vector<fs::path> change_leftovers(const support::BeneathDir& project);

// Sweeps the leftovers when there are any and the project lock is free (the
// lock is taken for the sweep and given back); does nothing otherwise.
// For readers that open a project: a change that is running keeps its
// folders.
void sweep_change_leftovers_when_free(const support::RootName& project, const LockHolder& holder);

}  // namespace qor::pm::vpm
