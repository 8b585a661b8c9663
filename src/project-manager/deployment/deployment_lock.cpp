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

// Whether the record holds anything (a missing file holds nothing).
bool record_present(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

bool write_record(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return false;
  const std::string text = std::to_string(::getpid()) + "\n";
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

void clear_record(const std::string& path) { ::truncate(path.c_str(), 0); }

}  // namespace

std::string DeploymentLock::owner_record_path(const std::string& folder) {
  return folder + "/" + platform::named_mutex_file_name(DEPLOYMENT_MUTEX_NAME) + ".owner";
}

std::expected<DeploymentLock, std::string> DeploymentLock::try_acquire(const std::string& folder) {
  auto mutex = platform::NamedMutex::acquire(DEPLOYMENT_MUTEX_NAME, std::chrono::milliseconds(0), folder);
  if (!mutex) {
    return std::unexpected(mutex.error().kind == platform::NamedMutexError::Kind::timed_out
                               ? deploy_code::busy
                               : deploy_code::lock_unavailable);
  }
  const std::string record = owner_record_path(folder);
  if (record_present(record)) {
    // Abandoned: this caller now owns it; let it go and say busy once.
    clear_record(record);
    return std::unexpected(deploy_code::busy);
  }
  // A lock whose owner cannot be recorded could not be told from an abandoned
  // one later: refuse it.
  if (!write_record(record)) return std::unexpected(deploy_code::lock_unavailable);
  return DeploymentLock(std::move(*mutex), record);
}

DeploymentLock::~DeploymentLock() {
  if (!mutex_) return;
  clear_record(record_);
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
