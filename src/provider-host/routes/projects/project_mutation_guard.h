#pragma once
// The project mutation guard: before a task changes a Unity project on disk it
// takes the project three ways at once — the project's lease in the task
// journal (one provider instance and task), the byte lock of
// ".qor/project.lock" (one process), and the pending-mutation marker
// ".qor/pending-mutation.json" of kind "material_intake", which stays while
// the change runs and so reveals a change that was cut short.
//
// Taking opens the project folder, then goes lease, lock, marker, all three
// of that one open folder: the lease is keyed on the folder's own path and
// the lock and the marker are taken in it, whatever its name leads to
// meanwhile. A failing step gives back what the earlier steps took (lock,
// then lease) before it returns its error, so a refused guard leaves
// nothing behind. The guard never waits and never retries.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orchestrator/task_contract.h"
#include "orchestrator/task_store/sqlite_task_store.h"
#include "project-manager/mutation_marker.h"
#include "project-manager/project_lock.h"
#include "provider-host/routes/common/route_records.h"
#include "support/fs/root_sources.h"
#include "support/time.h"

namespace qor::host {

using orchestrator::AppErrorV1;

// The mutation kind the guard writes into the marker.
inline constexpr std::string_view MATERIAL_INTAKE_MUTATION = "material_intake";

// What the fingerprint probe is asked for.
struct ProjectFingerprintRequest {
  std::string command_id;    // the task id + "-project-inspect"
  support::RecordText project_path;  // the project the guarded task's record names
  // The project folder the guard has open, which its lease and lock are
  // of; the editor that looks at `project_path` must find it there. Null
  // when none is open.
  const support::BeneathDir* held = nullptr;

  bool operator==(const ProjectFingerprintRequest&) const = default;
};

// Looks at a project and answers its fingerprint, an opaque text (the
// material pipeline runs one inspection through the editor bridge).
class ProjectFingerprintProbe {
 public:
  virtual ~ProjectFingerprintProbe() = default;
  virtual std::expected<std::string, AppErrorV1> project_fingerprint(const ProjectFingerprintRequest& request) = 0;
};

// {task_id + "-project-inspect", project_path, held}.
ProjectFingerprintRequest project_inspect_request(const support::RecordText& project_path, std::string_view task_id,
                                                  const support::BeneathDir* held = nullptr);

// Inspects the project under the lease at `lease_generation`. No probe:
// "qor.project.inspect_required" (no parameters); the probe's error:
// "qor.project.inspect_failed" with `detail` its text. The id is "pins-" and
// the first 16 hex digits of SHA-256(key, fingerprint, generation as 8 bytes
// little-endian, observedAt), observedAt being `clock`'s millisecond text.
std::expected<ProjectInspectionEvidence, AppErrorV1> inspect_project_for_lease(
    ProjectFingerprintProbe* probe, std::string_view project_identity, std::uint64_t lease_generation,
    const ProjectFingerprintRequest& request, std::string_view correlation_id, const support::Clock& clock);

// The inspection id of the values above.
std::string project_inspection_id(std::string_view project_identity, std::string_view fingerprint,
                                  std::uint64_t lease_generation, std::string_view observed_at);

// A held guard: the project lock, the marker and the lease. One owner; moves
// but never copies. release() (or dropping it) removes the marker, releases
// the lock and deletes the lease, ignoring each failure.
class ProjectMutationGuard {
 public:
  ProjectMutationGuard(ProjectMutationGuard&&) noexcept = default;
  ProjectMutationGuard& operator=(ProjectMutationGuard&& other) noexcept;
  ProjectMutationGuard(const ProjectMutationGuard&) = delete;
  ProjectMutationGuard& operator=(const ProjectMutationGuard&) = delete;
  ~ProjectMutationGuard();

  const std::string& project_identity() const { return project_identity_; }
  const std::string& owner_instance_id() const { return owner_instance_id_; }
  std::uint64_t lease_generation() const { return lease_generation_; }
  const std::filesystem::path& marker_path() const { return marker_path_; }
  // Set when this guard inspected the project.
  const std::optional<ProjectInspectionEvidence>& evidence() const { return evidence_; }
  bool held() const { return store_ != nullptr; }
  // The project folder the guard's lock holds, open: the folder every step
  // of the guarded change acts in. Null once released; valid while the
  // guard lives and holds.
  const support::BeneathDir* held_project() const {
    if (!lock_ || !lock_->held()) return nullptr;
    return &lock_->project();
  }

  void release();

 private:
  friend std::expected<ProjectMutationGuard, AppErrorV1> acquire_project_mutation_guard(
      std::shared_ptr<orchestrator::SqliteTaskStore>, const support::RecordText&, std::string_view, std::string_view,
      std::string_view, ProjectFingerprintProbe*, bool, const support::Clock&);
  ProjectMutationGuard() = default;

  std::optional<pm::ProjectLock> lock_;
  std::optional<pm::MutationMarkerGuard> marker_;
  std::filesystem::path marker_path_;
  std::string project_identity_;
  std::string owner_instance_id_;
  std::uint64_t lease_generation_ = 0;
  std::shared_ptr<orchestrator::SqliteTaskStore> store_;  // null once released
  std::optional<ProjectInspectionEvidence> evidence_;
};

// Takes the guard of `project_path` for (owner instance, task). `inspect`
// asks for an inspection under the new lease; a lease left for recovery is
// always inspected before it is taken over. A leftover or unreadable marker
// is superseded (renamed ".superseded-<ms>") only by a guard that inspected;
// one that cannot be moved aside ends with "qor.project.marker_failed" and
// stays. Every error carries `correlation_id` and is ready to end the task.
std::expected<ProjectMutationGuard, AppErrorV1> acquire_project_mutation_guard(
    std::shared_ptr<orchestrator::SqliteTaskStore> store, const support::RecordText& project_path,
    std::string_view owner_instance_id, std::string_view task_id, std::string_view correlation_id,
    ProjectFingerprintProbe* probe, bool inspect, const support::Clock& clock);

}  // namespace qor::host
