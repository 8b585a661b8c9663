#include "project-manager/deployment/deployment_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "project-manager/installers/deployment_codes.h"

namespace qor::pm {

namespace {

// Whether the record holds anything.
bool owner_record_present(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_size > 0;
}

bool write_owner_record(int fd) {
  const std::string text = std::to_string(::getpid()) + "\n";
  return ::ftruncate(fd, 0) == 0 &&
         ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

}  // namespace

DeploymentLock::OwnerRecord::~OwnerRecord() {
  (void)::ftruncate(fd, 0);
  ::close(fd);
}

std::string DeploymentLock::owner_record_name() {
  return platform::named_mutex_file_name(DEPLOYMENT_MUTEX_NAME) + ".owner";
}

std::string DeploymentLock::owner_record_path(const platform::NamedMutexFolder& folder) {
  return folder.string() + "/" + owner_record_name();
}

std::expected<DeploymentLock, std::string> DeploymentLock::try_acquire(const platform::NamedMutexFolder& folder) {
  auto mutex = platform::NamedMutex::acquire(DEPLOYMENT_MUTEX_NAME, std::chrono::milliseconds(0), folder);
  if (!mutex) {
    return std::unexpected(mutex.error().kind == platform::NamedMutexError::Kind::timed_out
                               ? deploy_code::busy
                               : deploy_code::lock_unavailable);
  }
  // Read, written and cleared through one descriptor of the user's own file:
  // never a link, never a name another user placed.
  auto opened = platform::open_private_file(folder, owner_record_name());
  if (!opened) return std::unexpected(deploy_code::lock_unavailable);
  auto record = std::make_unique<OwnerRecord>(*opened);
  if (owner_record_present(record->fd)) {
    // Abandoned: this caller now owns it; let it go and say busy once.
    return std::unexpected(deploy_code::busy);
  }
  // A lock whose owner cannot be recorded could not be told from an abandoned
  // one later: refuse it.
  if (!write_owner_record(record->fd)) return std::unexpected(deploy_code::lock_unavailable);
  return DeploymentLock(std::move(*mutex), std::move(record));
}

DeploymentLock::~DeploymentLock() {
  if (!mutex_) return;
  record_.reset();  // cleared before the lock goes
  mutex_.reset();
}

void DeploymentLock::release_when_ended(DeploymentLock lock,
                                        std::shared_ptr<const orchestrator::RunningInstaller> installer) {
  std::thread([held = std::move(lock), installer = std::move(installer)]() mutable {
    if (installer) installer->wait();
    DeploymentLock done = std::move(held);
  }).detach();
}

}  // namespace qor::pm
