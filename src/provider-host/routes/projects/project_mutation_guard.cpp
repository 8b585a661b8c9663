/*
 * Gives one owner exclusive hold of a project while it is changed, in three layers: a lease in the
 * task store, a lock on the opened folder and a mutation marker written inside it. Acquiring takes
 * them in that order, and a lease flagged for recovery is taken over only after the project has
 * been inspected. Every refusal leaves as an AppErrorV1, and a guard that is only partly built
 * gives back what it already holds. The guard's release() undoes the layers in reverse, on
 * destruction and before a move assignment.
 */
#include "provider-host/routes/projects/project_mutation_guard.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

#include "orchestrator/io_error.h"
#include "orchestrator/project_identity.h"
#include "orchestrator/task_store/project_leases.h"
#include "project-manager/project_state_files.h"
#include "project-manager/vpm/change_hold.h"
#include "provider-host/routes/common/area_errors.h"
#include "provider-host/host/replies.h"
#include "provider-host/host/roots.h"
#include "support/digest.h"
#include "support/test_hold.h"

namespace qor::host {

namespace oc = orchestrator;

namespace {

AppErrorV1 project_error(std::string_view code, oc::ErrorCategory category, std::string_view message_key,
                         std::string_view correlation_id, bool recoverable) {
  AppErrorV1 e = app_error_new(code, category, message_key, correlation_id);
  e.recoverable = recoverable;
  return e;
}

// Takes the error by value, so it can be wrapped straight around the call that builds one.
AppErrorV1 with_text(AppErrorV1 e, std::string_view name, std::string text) {
  return app_error_with_param(std::move(e), name, oc::ParamValue{std::move(text)});
}

AppErrorV1 lease_unavailable(std::string_view correlation_id) {
  return project_error("qor.project.lease_unavailable", oc::ErrorCategory::unavailable,
                       "errors.project.leaseUnavailable", correlation_id, true);
}

// Answers two cases: an inspection is needed but there is no probe, or a leftover marker is found
// and no inspection was made.
AppErrorV1 inspect_required(std::string_view correlation_id) {
  return project_error("qor.project.inspect_required", oc::ErrorCategory::conflict, "errors.project.inspectRequired",
                       correlation_id, true);
}

// Shared by a failed move of the old marker and a failed write of the new one; only the detail
// tells them apart.
AppErrorV1 marker_failed(std::string_view correlation_id, std::string detail) {
  return with_text(project_error("qor.project.marker_failed", oc::ErrorCategory::external_failure,
                                 "errors.project.markerFailed", correlation_id, true),
                   "detail", std::move(detail));
}

// Drops the result on purpose: its callers are either already returning another error or running
// in a release that has no way to report one.
void release_lease_quietly(oc::SqliteTaskStore& store, std::string_view key, std::string_view owner,
                           std::uint64_t generation) {
  (void)oc::release_project_lease(store, key, owner, generation);
}

// Times before the epoch become 0, so the number is never negative; 1.5 seconds after it gives
// 1500.
std::int64_t unix_millis_or_zero(support::SystemTime t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

// The held folder is passed as a bare pointer, so it must stay open for as long as the request is
// used. Task "t1" gives the id "t1-project-inspect".
ProjectFingerprintRequest project_inspect_request(const support::RecordText& project_path, std::string_view task_id,
                                                  const support::BeneathDir* held) {
  return {std::string(task_id) + "-project-inspect", project_path, held};
}

// Depends on nothing but its four arguments, so equal inputs give an equal id. Changing the order
// of the updates changes every id.
std::string project_inspection_id(std::string_view project_identity, std::string_view fingerprint,
                                  std::uint64_t lease_generation, std::string_view observed_at) {
  support::Hasher hasher;
  hasher.update(project_identity);
  hasher.update(fingerprint);
  unsigned char generation[8];
  // Writes the lowest byte first whatever the machine's byte order: generation 258 becomes 2, 1
  // and six zeros.
  for (int i = 0; i < 8; ++i) generation[i] = static_cast<unsigned char>(lease_generation >> (8 * i));
  hasher.update(generation, sizeof generation);
  hasher.update(observed_at);
  // Keeps 16 hex digits, 64 bits of the digest, so an id is 21 characters long with its prefix.
  return "pins-" + hasher.finish_hex().substr(0, 16);
}

std::expected<ProjectInspectionEvidence, AppErrorV1> inspect_project_for_lease(
    ProjectFingerprintProbe* probe, std::string_view project_identity, std::uint64_t lease_generation,
    const ProjectFingerprintRequest& request, std::string_view correlation_id, const support::Clock& clock) {
  // A null probe is allowed and means that no inspection can be made; the caller gets a conflict,
  // not a crash.
  if (probe == nullptr) return std::unexpected(inspect_required(correlation_id));
  auto fingerprint = probe->project_fingerprint(request);
  if (!fingerprint) {
    return std::unexpected(with_text(project_error("qor.project.inspect_failed", oc::ErrorCategory::external_failure,
                                                   "errors.project.inspectFailed", correlation_id, true),
                                     "detail", app_error_debug_text(fingerprint.error())));
  }
  std::string observed_at = clock.now_text();
  // The id is computed before the fingerprint is moved into the evidence below. It uses the same
  // observed_at the evidence stores, so the two always agree.
  std::string id = project_inspection_id(project_identity, *fingerprint, lease_generation, observed_at);
  return ProjectInspectionEvidence{std::move(id), std::move(*fingerprint), std::move(observed_at), lease_generation};
}

// Gives up what this guard holds before taking over the other's parts; otherwise its lease would
// be overwritten and never returned. The self-check keeps a self-move from releasing the guard's
// own hold.
ProjectMutationGuard& ProjectMutationGuard::operator=(ProjectMutationGuard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::move(other.lock_);
    marker_ = std::move(other.marker_);
    marker_path_ = std::move(other.marker_path_);
    project_identity_ = std::move(other.project_identity_);
    owner_instance_id_ = std::move(other.owner_instance_id_);
    lease_generation_ = other.lease_generation_;
    // Moving the shared pointer empties the source, so the source's own release() skips the lease
    // and it is not returned twice.
    store_ = std::move(other.store_);
    evidence_ = std::move(other.evidence_);
  }
  return *this;
}

ProjectMutationGuard::~ProjectMutationGuard() { release(); }

// Each part is tested first and reset afterwards, so a second call does nothing and a half-built
// guard skips what it never took. Errors are dropped, since this also runs in the destructor.
void ProjectMutationGuard::release() {
  // The markers that this change (or an earlier one) superseded are of no
  // use once it is over; swept while the lock still keeps others out.
  if (lock_ && lock_->held() && marker_) pm::vpm::sweep_superseded_markers(marker_->project());
  // The marker goes while the lock is still held, so no later lock holder can have its own marker
  // in the folder yet.
  if (marker_) {
    (void)pm::clear_mutation_marker(std::move(*marker_));
    marker_.reset();
  }
  if (lock_) {
    (void)pm::release_project_lock(std::move(*lock_));
    lock_.reset();
  }
  if (store_) {
    release_lease_quietly(*store_, project_identity_, owner_instance_id_, lease_generation_);
    store_.reset();
  }
}

// `store` must not be null. `probe` may be, as long as `inspect` is false and the lease needs no
// recovery. A failure after the lease was obtained gives it back, either by hand before the guard
// exists or through the guard's destructor.
std::expected<ProjectMutationGuard, AppErrorV1> acquire_project_mutation_guard(
    std::shared_ptr<oc::SqliteTaskStore> store, const support::RecordText& project_path, std::string_view owner_instance_id,
    std::string_view task_id, std::string_view correlation_id, ProjectFingerprintProbe* probe, bool inspect,
    const support::Clock& clock) {
  // The project is opened first, and the lease is keyed on the folder then
  // open: the lock below holds that very folder, so a link repointed or a
  // folder renamed into the name in between cannot lease one project and
  // lock another. The key is that of the folder's own path, as the system
  // gives it for the open folder.
  auto opened = support::BeneathDir::open_root(provider_host::root_named_by_record(project_path));
  // A folder that cannot be opened is put into the same error type as a failed identity, so both
  // leave through the single check below.
  auto key = opened ? oc::held_project_identity(*opened)
                    : std::expected<std::string, oc::ProjectIdentityError>(std::unexpected(oc::ProjectIdentityError{
                          oc::ProjectIdentityError::Kind::unresolvable, oc::os_error_text(opened.error().error_number)}));
  if (!key) {
    return std::unexpected(with_text(project_error("qor.project.identity_invalid", oc::ErrorCategory::validation,
                                                   "errors.project.identityInvalid", correlation_id, false),
                                     "detail", key.error().text()));
  }
  // Refers into `opened`, which lives until the function returns, so the pointer handed to the
  // inspection stays valid.
  const support::BeneathDir& project = *opened;
  const auto inspect_request = [&] { return project_inspect_request(project_path, task_id, &project); };

  std::uint64_t generation = 0;
  std::optional<ProjectInspectionEvidence> evidence;
  auto lease = oc::acquire_project_lease(*store, *key, owner_instance_id, task_id, clock.now_text());
  if (lease) {
    generation = lease->generation;
    if (inspect) {
      auto inspected =
          inspect_project_for_lease(probe, *key, generation, inspect_request(), correlation_id, clock);
      if (!inspected) {
        // No guard exists yet, so the lease has to be returned by hand on this path.
        release_lease_quietly(*store, *key, owner_instance_id, generation);
        return std::unexpected(std::move(inspected.error()));
      }
      evidence = std::move(*inspected);
    }
  } else if (lease.error().is<oc::TaskStoreError::LeaseHeld>()) {
    // Reads the lease that stood in the way, to tell an active holder from one flagged for
    // recovery.
    auto existing = oc::get_project_lease(*store, *key);
    if (!existing) return std::unexpected(build_project_lease_unavailable_error(correlation_id, existing.error()));
    // The lease can vanish between the failed attempt and this read. The error is marked
    // recoverable, so the caller may try again.
    if (!existing->has_value()) return std::unexpected(lease_unavailable(correlation_id));
    const oc::ProjectMutationLease& held = **existing;
    // A lease not flagged for recovery is left alone, and the error names its owner.
    if (!held.recovery_required) {
      return std::unexpected(with_text(lease_unavailable(correlation_id), "holder", held.owner_instance_id));
    }
    // Runs even when `inspect` is false, because a takeover needs an inspection id. On failure
    // there is nothing to return: the lease is still the other owner's.
    auto inspected = inspect_project_for_lease(probe, *key, held.generation, inspect_request(), correlation_id, clock);
    if (!inspected) return std::unexpected(std::move(inspected.error()));
    // Passes the generation that was inspected along with the inspection id, so both refer to the
    // same state of the lease.
    auto taken = oc::take_over_project_lease(*store, *key, held.generation, owner_instance_id, task_id,
                                             inspected->inspection_id, clock.now_text());
    if (!taken) return std::unexpected(build_project_lease_unavailable_error(correlation_id, taken.error()));
    generation = taken->generation;
    // The evidence keeps the generation it was made under, while the guard uses the one the
    // takeover returned.
    evidence = std::move(*inspected);
  } else {
    return std::unexpected(build_project_lease_unavailable_error(correlation_id, lease.error()));
  }

  ProjectMutationGuard guard;
  guard.project_identity_ = *key;
  guard.owner_instance_id_ = std::string(owner_instance_id);
  guard.lease_generation_ = generation;
  // Setting the store is what makes the guard return the lease, so it has to happen before the
  // first step below that can fail.
  guard.store_ = store;
  guard.evidence_ = std::move(evidence);
  // From here on, an early return drops `guard`, which releases the lock and
  // then the lease — the reverse of the order they were taken in.
  support::test_hold("project-guard-leased");

  // One holder record serves the lock and the marker, so both carry the same process id, owner and
  // time.
  pm::LockHolder holder{"provider", "default", static_cast<std::uint32_t>(::getpid()), std::string(owner_instance_id),
                        clock.now_text()};
  auto lock = pm::acquire_project_lock(project, holder);
  if (!lock) {
    if (const auto* io = std::get_if<pm::ProjectLockError::Io>(&lock.error().value)) {
      return std::unexpected(with_text(project_error("qor.project.lock_failed", oc::ErrorCategory::external_failure,
                                                     "errors.project.lockFailed", correlation_id, true),
                                       "detail", io->error.message));
    }
    // Null when the error names no holder; the reply then says "unknown".
    const auto* by = std::get_if<pm::ProjectLockError::HeldBy>(&lock.error().value);
    return std::unexpected(with_text(project_error("qor.project.lock_held", oc::ErrorCategory::conflict,
                                                   "errors.project.lockHeld", correlation_id, true),
                                     "holder", by != nullptr ? by->holder.instance_id : std::string("unknown")));
  }
  guard.lock_ = std::move(*lock);
  support::test_hold("project-guard-locked");
  // The marker is read, moved aside and written in the folder the lock
  // holds, never in what the project's name leads to by now.
  const support::BeneathDir& held = guard.lock_->project();

  // A marker found under a fresh lock was left by an earlier change that did not clear it, so the
  // project may be half changed.
  const pm::MutationMarkerState leftover = pm::read_mutation_marker(held);
  if (leftover.kind != pm::MutationMarkerState::Kind::absent) {
    // Without evidence the leftover stops the change. The finding is the earlier change's kind, or
    // "unreadable" when the marker could not be read.
    if (!guard.evidence_) {
      const std::string finding = leftover.document ? leftover.document->mutation_kind : std::string("unreadable");
      return std::unexpected(with_text(inspect_required(correlation_id), "finding", finding));
    }
    // An inspected project supersedes the leftover; it is kept beside the
    // new marker. One that cannot be moved aside is never written over.
    if (auto moved = pm::vpm::move_marker_aside(held, unix_millis_or_zero(clock.now())); !moved) {
      return std::unexpected(marker_failed(correlation_id, moved.error().message));
    }
  }

  // Written last, under the lock and with any leftover out of the way. If the process dies from
  // here on, the marker stays for the next acquisition to find.
  auto marker = pm::write_mutation_marker(held, MATERIAL_INTAKE_MUTATION, holder);
  if (!marker) return std::unexpected(marker_failed(correlation_id, marker.error().message));
  // The path is copied before the marker is moved; release() clears marker_ but leaves this path
  // in place.
  guard.marker_path_ = marker->path();
  guard.marker_ = std::move(*marker);
  return guard;
}

}  // namespace qor::host
