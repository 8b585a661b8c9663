#pragma once
// What a backend keeps of the package folders of ours it was handed: the
// folders that a running operation holds open (a material run that made a
// package, from its registration to its install), and the manifests last
// read from the registered folders.
//
// A held folder is kept under the path the settings store for it only while
// the hold that put it there lives: loading the local packages and copying
// one into a project read such a folder through the run's open descriptor,
// so a link put on the way during the run is never followed. When the hold
// is dropped the backend keeps no descriptor of it; later operations reopen
// the folder as it was first opened (package_origins.h).
//
// The manifests are kept with the status of the package.json they were read
// from (device, inode, size, change and modification times), so a load that
// finds the same file takes the manifest read before and reads nothing; any
// change of the file reads it again. No descriptor is kept for them.
//
// Shared by every copy of a backend; safe to use from several threads.

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fs/beneath_root.h"
#include "support/json/json.h"

namespace qor::pm::vpm {

// Whether two statuses are of one file in one state: the same device and
// inode, size, change and modification times. A file of ours is replaced
// only through a fresh file and a rename, so a change gives a new inode.
inline bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

class HeldPackageFolders {
 public:
  // Keeps the folder, while it lives; drop it to let the folder go.
  using Hold = std::shared_ptr<const void>;

  HeldPackageFolders() : state_(std::make_shared<State>()) {}

  // Keeps `folder` (never null) under `path` until the returned hold is
  // dropped; a later hold of the same path is found first while it lives.
  Hold hold(std::string path, std::shared_ptr<const support::BeneathDir> folder) const {
    const std::lock_guard lock(state_->mutex);
    const std::uint64_t id = state_->next++;
    state_->folders[path].push_back({id, std::move(folder)});
    std::weak_ptr<State> weak = state_;
    return Hold(static_cast<const void*>(nullptr), [weak, path = std::move(path), id](const void*) {
      if (auto state = weak.lock()) state->drop(path, id);
    });
  }
  // The folder the latest living hold keeps under `path` (compared as
  // text), or null.
  std::shared_ptr<const support::BeneathDir> find(std::string_view path) const {
    const std::lock_guard lock(state_->mutex);
    const auto it = state_->folders.find(path);
    return it == state_->folders.end() || it->second.empty() ? nullptr : it->second.back().folder;
  }
  // How many folders are held now.
  std::size_t held_count() const {
    const std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (const auto& [path, entries] : state_->folders) n += entries.size();
    return n;
  }

  // The manifest read from the registered folder `path` when its
  // package.json had the status `status`; none when it was not read so.
  std::optional<support::json::Value> manifest(std::string_view path, const struct stat& status) const {
    const std::lock_guard lock(state_->mutex);
    const auto it = state_->manifests.find(path);
    if (it == state_->manifests.end() || !same_file_state(it->second.status, status)) return std::nullopt;
    return it->second.manifest;
  }
  void keep_manifest(std::string path, const struct stat& status, support::json::Value manifest) const {
    const std::lock_guard lock(state_->mutex);
    state_->manifests[std::move(path)] = {status, std::move(manifest)};
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::shared_ptr<const support::BeneathDir> folder;
  };
  struct Read {
    struct stat status;
    support::json::Value manifest;
  };
  struct State {
    std::mutex mutex;
    std::uint64_t next = 0;                                               // the id of the next hold
    std::map<std::string, std::vector<Entry>, std::less<>> folders;      // by stored path, oldest hold first
    std::map<std::string, Read, std::less<>> manifests;                  // by stored path
    void drop(const std::string& path, std::uint64_t id) {
      const std::lock_guard lock(mutex);
      const auto it = folders.find(path);
      if (it == folders.end()) return;
      std::erase_if(it->second, [id](const Entry& e) { return e.id == id; });
      if (it->second.empty()) folders.erase(it);
    }
  };
  std::shared_ptr<State> state_;  // never null; shared with the holds, which may outlive this
};

}  // namespace qor::pm::vpm
