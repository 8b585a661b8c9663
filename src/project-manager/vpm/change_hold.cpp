#include "project-manager/vpm/change_hold.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

namespace qor::pm::vpm {
namespace {

constexpr std::string_view kLeftoverPrefixes[] = {".qor-staging-", ".qor-removing-", ".qor-archives-"};

// Removes each leftover; fs::remove_all removes a link, never what it names.
void sweep(const std::vector<fs::path>& leftovers) {
  for (const fs::path& p : leftovers) {
    std::error_code ec;
    fs::remove_all(p, ec);
  }
}

std::int64_t unix_millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ProjectChangeHold::~ProjectChangeHold() {
  if (marker_ && marker_->armed()) (void)clear_mutation_marker(std::move(*marker_));
  marker_.reset();
  lock_.reset();
}

std::vector<fs::path> change_leftovers(const fs::path& project) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(project / "Packages", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (std::string_view prefix : kLeftoverPrefixes) {
      if (name.starts_with(prefix)) out.push_back(it->path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<ProjectChangeHold, std::string> hold_project_change(const fs::path& project,
                                                                  std::string_view mutation_kind,
                                                                  const LockHolder& holder) {
  auto lock = acquire_project_lock(project, holder);
  if (!lock) return std::unexpected(lock.error().text());

  std::optional<std::string> superseded;
  const MutationMarkerState leftover = read_mutation_marker(project);
  if (leftover.kind != MutationMarkerState::Kind::absent) {
    superseded = leftover.document ? leftover.document->mutation_kind : std::string("unreadable");
    const fs::path marker = mutation_marker_path(project);
    fs::path aside = marker;
    aside += ".superseded-" + std::to_string(unix_millis_now());
    // A marker that cannot be moved aside is never written over.
    if (std::rename(marker.c_str(), aside.c_str()) != 0) {
      return std::unexpected("moving the leftover marker aside: " + system_error(errno).message);
    }
  }
  sweep(change_leftovers(project));
  auto marker = write_mutation_marker(project, mutation_kind, holder);
  if (!marker) return std::unexpected("writing the pending-mutation marker: " + marker.error().message);
  return ProjectChangeHold(std::move(*lock), std::move(*marker), std::move(superseded));
}

void sweep_change_leftovers_when_free(const fs::path& project, const LockHolder& holder) {
  if (change_leftovers(project).empty()) return;
  auto lock = acquire_project_lock(project, holder);
  if (!lock) return;
  sweep(change_leftovers(project));
}

}  // namespace qor::pm::vpm
