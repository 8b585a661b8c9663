#pragma once
// Package jobs that change one project run one at a time in this process:
// apply, removal and resolve hold the project's job lock from their
// planning to their end, so their writes never interleave. The lock is keyed
// by the project folder made absolute with its links resolved
// (fs::weakly_canonical), so two spellings of one folder share it.
//
// Thread-safe. A lock is held until its ProjectJobLock goes away; waiting
// has no time limit.

#include <filesystem>
#include <memory>
#include <mutex>

namespace qor::pm::vpm {

class ProjectJobLock {
 public:
  // Blocks until no other job of this process holds `folder`.
  explicit ProjectJobLock(const std::filesystem::path& folder);
  ~ProjectJobLock();
  ProjectJobLock(const ProjectJobLock&) = delete;
  ProjectJobLock& operator=(const ProjectJobLock&) = delete;

 private:
  std::shared_ptr<std::mutex> mutex_;  // the folder's mutex, locked for this object's life
};

}  // namespace qor::pm::vpm
