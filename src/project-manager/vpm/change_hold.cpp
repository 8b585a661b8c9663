/*
 * Guards one package change in a project with a lock and a marker file, and clears up after
 * changes that were cut short. hold_project_change takes the lock first, then deals with what it
 * finds, and writes its own marker last; the destructor undoes this in reverse. Everything is
 * reached through the opened project folder, not by path. Sweeping is best effort and ignores
 * failures, while a failure to lock, move a marker or write one ends the attempt.
 */
#include "project-manager/vpm/change_hold.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "support/fs/beneath_root.h"

namespace qor::pm::vpm {
namespace {

// Used both to build the aside name and to find it again, so the two stay in step.
constexpr std::string_view kSupersededInfix = ".superseded-";

constexpr std::string_view kLeftoverPrefixes[] = {".qor-staging-", ".qor-removing-", ".qor-archives-"};

// Removes each leftover of the project's Packages folder, resolved below
// the project without following links (a link is removed as a name).
void sweep(const support::BeneathDir& project, const std::vector<fs::path>& leftovers) {
  auto packages = project.open_folder("Packages");
  if (!packages) return;
  // Only the last part of each path is used; the folder itself is the one opened above.
  for (const fs::path& p : leftovers) (void)packages->remove_tree(p.filename().string());
}

std::int64_t unix_millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string marker_name() { return mutation_marker_path({}).filename().string(); }

}  // namespace

// The order matters: the sweep needs the lock still held, and the marker has to go before the lock
// is released, or the next holder could take it for the leftover of a killed change.
ProjectChangeHold::~ProjectChangeHold() {
  // Moved from: nothing is held.
  if (project_ && lock_ && lock_->held()) sweep_superseded_markers(*project_);
  if (marker_ && marker_->armed()) (void)clear_mutation_marker(std::move(*marker_));
  marker_.reset();
  lock_.reset();
}

std::expected<void, SystemError> move_marker_aside(const support::BeneathDir& project, std::int64_t unix_ms) {
  const std::string marker = ".qor/" + marker_name();
  const std::string aside = marker + std::string(kSupersededInfix) + std::to_string(unix_ms);
  if (auto moved = project.rename(marker, aside); !moved) return std::unexpected(system_error(moved.error().error_number));
  return {};
}

std::expected<void, SystemError> move_marker_aside(const support::RootName& project, std::int64_t unix_ms) {
  auto root = open_project(project);
  if (!root) return std::unexpected(std::move(root.error()));
  return move_marker_aside(*root, unix_ms);
}

void sweep_superseded_markers(const support::BeneathDir& project) {
  auto qor = project.open_folder(".qor");
  if (!qor) return;
  auto entries = qor->list();
  if (!entries) return;
  // Includes the infix, so the current marker, still in place when the destructor sweeps, does not
  // match.
  const std::string prefix = marker_name() + std::string(kSupersededInfix);
  for (const support::BeneathEntry& entry : *entries) {
    if (entry.type == support::BeneathEntryType::folder || !entry.name.starts_with(prefix)) continue;
    (void)qor->remove_entry(entry.name);
  }
}

// A Packages folder that cannot be opened or listed gives an empty result, the same as one without
// leftovers.
std::vector<fs::path> change_leftovers(const support::BeneathDir& project) {
  std::vector<fs::path> out;
  auto packages = project.open_folder("Packages");
  if (!packages) return out;
  auto entries = packages->list();
  if (!entries) return out;
  for (const support::BeneathEntry& entry : *entries) {
    const std::string& name = entry.name;
    for (std::string_view prefix : kLeftoverPrefixes) {
      if (name.starts_with(prefix)) out.push_back(project.path() / "Packages" / name);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<ProjectChangeHold, std::string> hold_project_change(const support::RootName& named,
                                                                  std::string_view mutation_kind,
                                                                  const LockHolder& holder) {
  auto project = open_project(named, true);
  if (!project) return std::unexpected(ProjectLockError{ProjectLockError::Io{std::move(project.error())}}.text());
  auto lock = acquire_project_lock(*project, holder);
  if (!lock) return std::unexpected(lock.error().text());

  std::optional<std::string> superseded;
  // Read only under the lock; before that, the marker could belong to a change still running. An
  // unreadable marker counts as a leftover too.
  const MutationMarkerState leftover = read_mutation_marker(*project);
  if (leftover.kind != MutationMarkerState::Kind::absent) {
    superseded = leftover.document ? leftover.document->mutation_kind : std::string("unreadable");
    // A marker that cannot be moved aside is never written over.
    if (auto moved = move_marker_aside(*project, unix_millis_now()); !moved) {
      return std::unexpected("moving the leftover marker aside: " + moved.error().message);
    }
  }
  sweep(*project, change_leftovers(*project));
  auto marker = write_mutation_marker(*project, mutation_kind, holder);
  if (!marker) return std::unexpected("writing the pending-mutation marker: " + marker.error().message);
  return ProjectChangeHold(std::move(*project), std::move(*lock), std::move(*marker), std::move(superseded));
}

// The first look takes no lock, so a project without leftovers costs only a listing. The list is
// made again under the lock, because the folders seen before may have belonged to a change that
// was running then.
void sweep_change_leftovers_when_free(const support::RootName& named, const LockHolder& holder) {
  auto project = open_project(named);
  if (!project) return;
  if (change_leftovers(*project).empty()) return;
  auto lock = acquire_project_lock(*project, holder);
  if (!lock) return;
  sweep(*project, change_leftovers(*project));
}

}  // namespace qor::pm::vpm
