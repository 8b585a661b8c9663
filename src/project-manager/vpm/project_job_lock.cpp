#include "project-manager/vpm/project_job_lock.h"

#include <map>
#include <string>
#include <system_error>

#include "support/fs/real_path.h"

namespace qor::pm::vpm {
namespace {

std::mutex registry_mutex;
// One mutex per project folder; entries live while some lock refers to them.
std::map<std::string, std::weak_ptr<std::mutex>> registry;

// The folder's real path (the user names a project as the user likes), or
// its own lexically normal form when it does not resolve.
std::string key_of(const std::filesystem::path& folder) {
  if (auto real = support::real_path(folder)) return real->lexically_normal().string();
  return folder.lexically_normal().string();
}

}  // namespace

ProjectJobLock::ProjectJobLock(const std::filesystem::path& folder) {
  const std::string key = key_of(folder);
  {
    std::lock_guard guard(registry_mutex);
    auto& slot = registry[key];
    mutex_ = slot.lock();
    if (!mutex_) {
      mutex_ = std::make_shared<std::mutex>();
      slot = mutex_;
    }
    std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  }
  mutex_->lock();
}

ProjectJobLock::~ProjectJobLock() { mutex_->unlock(); }

}  // namespace qor::pm::vpm
