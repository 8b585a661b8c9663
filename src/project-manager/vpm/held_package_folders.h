#pragma once
// Local package folders of ours that a backend was handed open (a package
// the provider generated in its own tree), kept under the path the settings
// store for each. Loading the local packages and copying one into a project
// read such a folder through its open descriptor, never by its path again,
// so a link put on the way after it was opened is never followed. Folders
// of the user's are not held: they are read by path, as the user laid them
// out.
//
// Shared by every copy of a backend; safe to use from several threads.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "support/fs/beneath_root.h"

namespace qor::pm::vpm {

class HeldPackageFolders {
 public:
  // Keeps `folder` (never null) under `path`, replacing what was kept there.
  void hold(std::string path, std::shared_ptr<const support::BeneathDir> folder) {
    const std::lock_guard lock(mutex_);
    folders_[std::move(path)] = std::move(folder);
  }
  // The folder kept under `path` (compared as text), or null.
  std::shared_ptr<const support::BeneathDir> find(std::string_view path) const {
    const std::lock_guard lock(mutex_);
    const auto it = folders_.find(path);
    return it == folders_.end() ? nullptr : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const support::BeneathDir>, std::less<>> folders_;  // by stored path
};

}  // namespace qor::pm::vpm
