#pragma once
// The system-wide deployment lock: one install action at a time across every
// provider process of this machine. It is the named mutex of the platform
// layer (a flock()ed file in a shared folder) plus an owner record beside it,
// written once the lock is held and cleared before it is let go. A record
// found when the lock is taken means the last holder ended without letting
// go (it died while installing): that lock counts as abandoned.
//
// Never waits: a lock held elsewhere is refused at once.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "orchestrator/process/runner.h"
#include "platform/named_mutex.h"

namespace qor::pm {

inline constexpr std::string_view DEPLOYMENT_MUTEX_NAME = "Local\\QOR.EnvironmentDeployment.v01";

class DeploymentLock {
 public:
  // Takes the lock in `folder` without waiting. Fails with
  // "qor.deployment.lock_unavailable" when the mutex file cannot be made or
  // opened, and "qor.deployment.busy" when another holder has it or when it
  // was abandoned (the record is then cleared and the lock let go, so the
  // next attempt proceeds).
  static std::expected<DeploymentLock, std::string> try_acquire(const std::string& folder);

  DeploymentLock(DeploymentLock&&) noexcept = default;
  DeploymentLock& operator=(DeploymentLock&&) noexcept = default;
  // Clears the owner record, then lets the lock go.
  ~DeploymentLock();

  // Keeps the lock until `installer` has ended, on a detached thread of its
  // own, then lets it go as the destructor does. Meanwhile every attempt to
  // take the lock is refused as busy.
  static void release_when_ended(DeploymentLock lock, std::shared_ptr<const orchestrator::RunningInstaller> installer);

  // The owner record's path for `folder`.
  static std::string owner_record_path(const std::string& folder);

 private:
  DeploymentLock(platform::NamedMutex mutex, std::string record)
      : mutex_(std::make_unique<platform::NamedMutex>(std::move(mutex))), record_(std::move(record)) {}
  std::unique_ptr<platform::NamedMutex> mutex_;  // held while set
  std::string record_;                           // the owner record, cleared before mutex_ goes
};

}  // namespace qor::pm
