#pragma once
// The deployment lock: one install action at a time across every provider
// process of this user's session. It is the named mutex of the platform layer
// (a flock()ed file in the user's private folder) plus an owner record beside
// it, opened the same way (no link followed, mode 0600) and read, written and
// cleared through that one descriptor: written once the lock is held and
// cleared before it is let go. A record found when the lock is taken means
// the last holder ended without letting go (it died while installing): that
// lock counts as abandoned.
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
  // "qor.deployment.lock_unavailable" when the mutex file or the record cannot
  // be made or opened (the folder is not the user's alone, or a link stands
  // in a file's place), and "qor.deployment.busy" when another holder has it or when it
  // was abandoned (the record is then cleared and the lock let go, so the
  // next attempt proceeds).
  static std::expected<DeploymentLock, std::string> try_acquire(const platform::NamedMutexFolder& folder);

  DeploymentLock(DeploymentLock&&) noexcept = default;
  DeploymentLock& operator=(DeploymentLock&&) noexcept = default;
  // Clears the owner record, then lets the lock go.
  ~DeploymentLock();

  // Keeps the lock until `installer` has ended, on a detached thread of its
  // own, then lets it go as the destructor does. Meanwhile every attempt to
  // take the lock is refused as busy.
  static void release_when_ended(DeploymentLock lock, std::shared_ptr<const orchestrator::RunningInstaller> installer);

  // The owner record's file name, and its path for `folder`.
  static std::string owner_record_name();
  static std::string owner_record_path(const platform::NamedMutexFolder& folder);

 private:
  // The open owner record; emptied and closed when dropped.
  struct OwnerRecord {
    explicit OwnerRecord(int d) : fd(d) {}
    OwnerRecord(const OwnerRecord&) = delete;
    OwnerRecord& operator=(const OwnerRecord&) = delete;
    ~OwnerRecord();
    int fd;
  };

  DeploymentLock(platform::NamedMutex mutex, std::unique_ptr<OwnerRecord> record)
      : mutex_(std::make_unique<platform::NamedMutex>(std::move(mutex))), record_(std::move(record)) {}
  std::unique_ptr<platform::NamedMutex> mutex_;  // held while set
  std::unique_ptr<OwnerRecord> record_;          // the owner record, cleared before mutex_ goes
};

}  // namespace qor::pm
