#pragma once
// Project mutation leases: one provider instance, on behalf of one task, may
// change a project while it holds the project's lease. Each grant or takeover
// takes the next value of a per-project generation counter that never goes
// down; release and takeover are fenced by that generation. A lease marked
// for recovery can only be ended by a takeover that names an inspection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/project_identity.h"
#include "orchestrator/task_store/sqlite_task_store.h"

namespace qor::orchestrator {

struct ProjectMutationLease {
  std::string project_identity;    // "sha256:" + 64 lowercase hex digits
  std::uint64_t generation = 0;    // counter value of this grant, >= 1
  std::string owner_instance_id;
  std::string task_id;
  std::string acquired_at;         // time text of the grant or takeover
  std::string heartbeat_at;        // equal to acquired_at at every grant
  bool recovery_required = false;
  std::optional<std::string> recovery_marked_at;
  std::optional<std::string> inspection_id;  // of the last takeover

  bool operator==(const ProjectMutationLease&) const = default;
};

// Grants the project's lease to (owner, task), or returns the lease unchanged
// when that same owner and task already hold it (whatever its recovery mark).
// Held by anyone else: LeaseHeld. A new grant raises the project's counter
// (1 for its first lease). One transaction.
TaskStoreResult<ProjectMutationLease> acquire_project_lease(SqliteTaskStore& store,
                                                            std::string_view project_identity,
                                                            std::string_view owner_instance_id,
                                                            std::string_view task_id,
                                                            std::string_view acquired_at);

// Ends a lease marked for recovery and grants the project to the new owner
// and task at the next generation, recording the inspection. No lease or
// another generation: LeaseFenceMismatch. Not marked, or an inspection id
// that is empty or only white space: LeaseInspectionRequired. One transaction.
TaskStoreResult<ProjectMutationLease> take_over_project_lease(
    SqliteTaskStore& store, std::string_view project_identity, std::uint64_t expected_generation,
    std::string_view new_owner_instance_id, std::string_view new_task_id,
    std::string_view inspection_id, std::string_view acquired_at);

// Deletes the lease held by `owner_instance_id` at `generation`. A marked
// lease: LeaseInspectionRequired. No lease at that owner and generation:
// LeaseFenceMismatch. A generation above 2^63-1: CorruptValue {"revision",
// the number}. The counter stays, so the next grant gets a higher generation.
TaskStoreResult<void> release_project_lease(SqliteTaskStore& store, std::string_view project_identity,
                                            std::string_view owner_instance_id,
                                            std::uint64_t generation);

// The project's lease, or none. A stored identity or generation that cannot
// be read: CorruptValue.
TaskStoreResult<std::optional<ProjectMutationLease>> get_project_lease(
    SqliteTaskStore& store, std::string_view project_identity);

// Every lease, ordered by project identity.
TaskStoreResult<std::vector<ProjectMutationLease>> list_leased_projects(SqliteTaskStore& store);

// Marks every unmarked lease of `own_instance_id` for recovery at
// `marked_at`; returns how many were marked. Marked leases keep their first
// mark time.
TaskStoreResult<std::uint64_t> mark_own_leases_for_recovery(SqliteTaskStore& store,
                                                            std::string_view own_instance_id,
                                                            std::string_view marked_at);

// The same for every unmarked lease whose owner is not `own_instance_id`.
TaskStoreResult<std::uint64_t> mark_foreign_leases_for_recovery(SqliteTaskStore& store,
                                                                std::string_view own_instance_id,
                                                                std::string_view marked_at);

}  // namespace qor::orchestrator
