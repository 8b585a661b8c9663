/*
 * Runs one package operation against the packages backend and turns the outcome into a versioned
 * result document: a receipt on success, a rejection with a guard word on failure.
 * `run_package_ops_job` matches the operation name with the type of its input and calls the job
 * for it. Installs and removals go through `run_apply`, which holds the project where it can,
 * repeats the preview and acts only if the digest is the one confirmed. The other jobs make a
 * single backend call.
 */
#include "provider-host/routes/projects/package_jobs.h"
#include "provider-host/host/roots.h"

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "project-manager/vpm/change_hold.h"

#include "project-manager/vpm/packages_backend.h"
#include "provider-host/host/roots.h"
#include "support/codec/codec.h"
#include "support/test_hold.h"
#include "support/time.h"
#include "support/utf8.h"
#include "support/fs/beneath_root.h"

namespace qor::host {

namespace {

using support::json::Value;
using pm::vpm::VpmError;

// One member of the family: its result version and receipt schema share the
// last digit; `receipt_kind` is the word of its receipt.
struct Member {
  // Both the key by which a job input is matched and the name repeated in its result.
  std::string_view operation;
  std::string_view result_version;
  std::string_view receipt_schema;
  std::string_view receipt_kind;
};

// `guard_for` and `run_apply` compare the address of a member, not its content, so members must be
// passed by reference or pointer. A copy of `APPLY_INSTALL` would lose its special guards, and its
// items would be written under `removedItems`.
constexpr Member APPLY_REMOVE{"packages.applyRemove", "0.1", "qor.packages-ops/v0.1", "receipt"};
constexpr Member APPLY_INSTALL{"packages.applyInstall", "0.2", "qor.packages-ops/v0.2", "receipt"};
constexpr Member REGISTER_LOCAL{"packages.registerLocalPackage", "0.3", "qor.packages-ops/v0.3", "registered"};
constexpr Member ADD_LOCAL_REPO{"packages.addLocalRepo", "0.4", "qor.packages-ops/v0.4", "repoReceipt"};
constexpr Member ADD_REMOTE_REPO{"packages.addRemoteRepo", "0.4", "qor.packages-ops/v0.4", "repoReceipt"};
constexpr Member REMOVE_REPO{"packages.removeRepo", "0.4", "qor.packages-ops/v0.4", "removed"};
constexpr Member CREATE_PROJECT{"packages.createProject", "0.5", "qor.packages-ops/v0.5", "created"};
constexpr Member ENABLE_REPO{"packages.enableRepo", "0.6", "qor.packages-ops/v0.6", "enabled"};
constexpr Member DISABLE_REPO{"packages.disableRepo", "0.6", "qor.packages-ops/v0.6", "disabled"};
constexpr Member REFRESH_REPO{"packages.refreshRepo", "0.6", "qor.packages-ops/v0.6", "refreshed"};

// Searched only to name the operation in a refusal; the jobs are reached through the branches of
// `run_package_ops_job`. A new member needs an entry in both places.
constexpr const Member* MEMBERS[] = {&APPLY_REMOVE,   &APPLY_INSTALL, &REGISTER_LOCAL, &ADD_LOCAL_REPO, &ADD_REMOTE_REPO,
                                     &REMOVE_REPO,    &CREATE_PROJECT, &ENABLE_REPO,   &DISABLE_REPO,   &REFRESH_REPO};

// The outer envelope; the receipt or rejection inside it carries a schema version of its own.
Value ops_result(const Member& m, Value result) {
  Value v = Value::object();
  v["schemaVersion"] = m.result_version;
  v["operation"] = m.operation;
  v["result"] = std::move(result);
  return v;
}

// `kind` tells receipts apart where members share a schema, as adding and removing a repository do
// under v0.4.
Value receipt_head(const Member& m) {
  Value v = Value::object();
  v["schemaVersion"] = m.receipt_schema;
  v["kind"] = m.receipt_kind;
  return v;
}

// Takes the schema of the member's own receipt, so a refusal has the same version as the receipt
// the client expected.
Value rejected(const Member& m, PackageOpsGuard guard, std::string_view detail) {
  return ops_result(m, build_package_ops_rejected(m.receipt_schema, guard, detail));
}

// The guard of a backend error, by member: the apply jobs tell drift and a
// missing package apart, every other member and code is execution_failed.
PackageOpsGuard guard_for(const Member& m, std::string_view code) {
  if (&m == &APPLY_INSTALL || &m == &APPLY_REMOVE) {
    if (code == "qor.vpm.preview_drift") return PackageOpsGuard::preview_drift;
    // Only the member's own code means a missing package: `qor.vpm.package_not_installed` gives
    // package_not_found for a removal, but falls through to execution_failed for an install.
    const std::string_view missing =
        &m == &APPLY_INSTALL ? "qor.vpm.no_matching_package" : "qor.vpm.package_not_installed";
    if (code == missing) return PackageOpsGuard::package_not_found;
  }
  return PackageOpsGuard::execution_failed;
}

Value backend_rejected(const Member& m, const VpmError& e) {
  // There are only a few guards, so the backend's code is kept in the detail text; for a code that
  // ends as execution_failed this is the one place that still shows it.
  return rejected(m, guard_for(m, e.code), fmt::format("port code {}: {}", e.code, e.message_key));
}

// The apply jobs' shared steps: take the project, preview again, compare
// digests, act, and find the item array under `items_key` of the backend's
// answer. The preview and the change are both made in the folder held,
// whatever the project's name leads to in between.
template <class Preview, class Act>
Value run_apply(const Member& m, const std::string& confirmed, std::string_view items_key, Value receipt,
                const support::RequestText& project, const std::optional<std::string>& holder_instance_id, Preview preview,
                Act act) {
  // The marker stays for the whole change: a process killed in the middle
  // leaves the project marked, and the next change sweeps what it left.
  // A folder that is no project folder has nothing to mark (taking the lock
  // would create it); the change itself reports it.
  std::optional<pm::vpm::ProjectChangeHold> hold;
  // The project the request names, opened as a root: only a folder opens.
  if (holder_instance_id && support::BeneathDir::open_root(provider_host::root_named_by_request(project))) {
    // Names this process as the holder, by its process id and the instance id passed in.
    const pm::LockHolder holder{"provider", "default", static_cast<std::uint32_t>(::getpid()), *holder_instance_id,
                                support::utc_now_text_millis()};
    auto held = pm::vpm::hold_project_change(provider_host::root_named_by_request(project), pm::vpm::PACKAGE_CHANGE_MUTATION,
                                             holder);
    // Without the hold the job ends before the preview, so no change has been asked of the
    // backend.
    if (!held) return rejected(m, PackageOpsGuard::execution_failed, "holding the project: " + held.error());
    // Moved into the optional declared outside the block, so the hold lasts until `run_apply`
    // returns, on the early returns too.
    hold.emplace(std::move(*held));
    support::test_hold("package-change-held");
  }
  // Points into `hold`, and is null when no instance id was passed or the path did not open as a
  // folder. The callbacks then use the backend calls that take the project by name.
  const support::BeneathDir* held = hold ? &hold->project() : nullptr;
  auto plan = preview(held);
  if (!plan) return backend_rejected(m, plan.error());
  // The digest ties the change to what was confirmed. If the project has changed since, so that
  // the confirmed digest was A and the new preview gives B, the job stops here before acting and
  // reports both.
  if (plan->digest != confirmed) {
    return rejected(m, PackageOpsGuard::preview_drift,
                    fmt::format("confirmed digest {} does not match the re-computed preview digest {}", confirmed,
                                plan->digest));
  }
  // The callbacks hand the confirmed digest to the backend as well, so it can still answer
  // `qor.vpm.preview_drift`, which `guard_for` maps to the same guard.
  auto done = act(held);
  if (!done) return backend_rejected(m, done.error());
  // By now the backend has reported success. A missing or non-array list is rejected all the same,
  // because the receipt has to name the items, so a rejection from here on does not mean that the
  // project is unchanged.
  const Value* items = nullptr;
  if (done->is_object()) {
    auto it = done->find(items_key);
    if (it != done->end() && it->is_array()) items = &*it;
  }
  if (!items) {
    // Doubled braces print as single ones: for "removed" the hint reads `{"removed": items}`.
    return rejected(m, PackageOpsGuard::execution_failed,
                    fmt::format("the backend result carried no `{0}` item array (port contract: {{\"{0}\": items}})",
                                items_key));
  }
  // Copied rather than moved, as `items` points into `done`, which is read once more below.
  receipt[&m == &APPLY_INSTALL ? "appliedItems" : "removedItems"] = *items;
  // Copies of the user's that an install kept rather than deleting.
  if (auto kept = done->find("keptCopies"); kept != done->end() && kept->is_array()) receipt["keptCopies"] = *kept;
  return ops_result(m, std::move(receipt));
}

// A member whose backend operation answers nothing the receipt uses.
template <class Act>
Value run_simple(const Member& m, Value receipt, Act act) {
  // The receipt is complete before this call and holds only what was requested; on an error it is
  // dropped and the rejection is returned instead.
  auto done = act();
  if (!done) return backend_rejected(m, done.error());
  return ops_result(m, std::move(receipt));
}

// `where_key` is "path" for a local repository and "url" for a remote one, so the two receipts
// differ in their type and in this key.
Value repo_receipt(const Member& m, std::string_view type, std::string_view where_key, const std::string& where,
                   const std::string& name) {
  Value r = receipt_head(m);
  r["repoType"] = type;
  r[where_key] = where;
  r["name"] = name;
  return r;
}

Value repo_id_receipt(const Member& m, const std::string& repo_id) {
  Value r = receipt_head(m);
  r["repoId"] = repo_id;
  return r;
}

}  // namespace

std::string_view package_ops_guard_word(PackageOpsGuard guard) {
  switch (guard) {
    case PackageOpsGuard::preview_drift: return "preview_drift";
    case PackageOpsGuard::package_not_found: return "package_not_found";
    // Shares the return after the switch, which also catches a value outside the enum. With no
    // default label, a compiler can warn when a new guard is not handled.
    case PackageOpsGuard::execution_failed: break;
  }
  return "execution_failed";
}

Value build_package_ops_rejected(std::string_view receipt_schema, PackageOpsGuard guard, std::string_view detail) {
  Value v = Value::object();
  v["schemaVersion"] = receipt_schema;
  v["kind"] = "rejected";
  v["guard"] = package_ops_guard_word(guard);
  // Built from the guard word, so the two cannot drift apart: preview_drift gives
  // `qor.packages.preview_drift`.
  v["code"] = "qor.packages." + std::string(package_ops_guard_word(guard));
  v["detail"] = detail;
  return v;
}

Value run_apply_remove_job(const PackagesFace& face, const ApplyRemoveInput& input,
                           const std::optional<std::string>& holder_instance_id) {
  // Used by the calls that take the project by name, when `run_apply` passes no held folder.
  const support::RootName project = provider_host::root_named_by_request(input.project_path);
  Value receipt = receipt_head(APPLY_REMOVE);
  receipt["projectPath"] = input.project_path.text();
  receipt["confirmedDigest"] = input.confirmed_digest;
  receipt["requestedPackageIds"] = Value(input.package_ids);
  // The callbacks refer to `project` and `input` on this stack frame, so `run_apply` must call
  // them before it returns and not keep them.
  return run_apply(
      APPLY_REMOVE, input.confirmed_digest, "removed", std::move(receipt), input.project_path, holder_instance_id,
      [&](const support::BeneathDir* held) {
        return held != nullptr ? face.preview_removal_in(*held, input.package_ids)
                               : face.preview_removal(project, input.package_ids);
      },
      [&](const support::BeneathDir* held) {
        return held != nullptr ? face.remove_packages_in(*held, input.package_ids, input.confirmed_digest)
                               : face.remove_packages(project, input.package_ids, input.confirmed_digest);
      });
}

Value run_apply_install_job(const PackagesFace& face, const ApplyInstallInput& input,
                            const std::optional<std::string>& holder_instance_id) {
  const support::RootName project = provider_host::root_named_by_request(input.project_path);
  Value receipt = receipt_head(APPLY_INSTALL);
  receipt["projectPath"] = input.project_path.text();
  receipt["confirmedDigest"] = input.confirmed_digest;
  receipt["requestedPackages"] = Value::array();
  // Records the packages as requested; what the backend in fact applied is added later under
  // `appliedItems`.
  for (const auto& p : input.packages) receipt["requestedPackages"].push_back(codec::encode(p));
  return run_apply(
      APPLY_INSTALL, input.confirmed_digest, "applied", std::move(receipt), input.project_path, holder_instance_id,
      [&](const support::BeneathDir* held) {
        return held != nullptr ? face.preview_changes_in(*held, input.packages)
                               : face.preview_changes(project, input.packages);
      },
      [&](const support::BeneathDir* held) {
        return held != nullptr ? face.apply_changes_in(*held, input.packages, input.confirmed_digest)
                               : face.apply_changes(project, input.packages, input.confirmed_digest);
      });
}

Value run_register_local_package_job(const PackagesFace& face, const RegisterLocalPackageInput& input) {
  Value receipt = receipt_head(REGISTER_LOCAL);
  receipt["packageRoot"] = input.package_root;
  return run_simple(REGISTER_LOCAL, std::move(receipt), [&] { return face.register_local_package(input.package_root); });
}

Value run_add_local_repo_job(const PackagesFace& face, const AddLocalRepoInput& input) {
  return run_simple(ADD_LOCAL_REPO, repo_receipt(ADD_LOCAL_REPO, "local", "path", input.path, input.name),
                    [&] { return face.add_local_repository(std::filesystem::path(input.path), input.name); });
}

Value run_add_remote_repo_job(const PackagesFace& face, const AddRemoteRepoInput& input) {
  return run_simple(ADD_REMOTE_REPO, repo_receipt(ADD_REMOTE_REPO, "remote", "url", input.url, input.name),
                    [&] { return face.add_remote_repository(input.url, input.name); });
}

Value run_remove_repo_job(const PackagesFace& face, const RepoIdInput& input) {
  return run_simple(REMOVE_REPO, repo_id_receipt(REMOVE_REPO, input.repo_id),
                    [&] { return face.remove_repository(input.repo_id); });
}

Value run_create_project_job(const PackagesFace& face, const CreateProjectInput& input) {
  // Does not go through `run_simple`, because the receipt needs the id and root that the backend
  // returns.
  auto created = face.create_template_project(provider_host::root_named_by_request(input.parent), input.name,
                                              input.template_name);
  if (!created) return backend_rejected(CREATE_PROJECT, created.error());
  Value receipt = receipt_head(CREATE_PROJECT);
  receipt["projectId"] = created->id;
  // A native path may hold bytes that are not valid UTF-8, which JSON text cannot carry. For such
  // a path the text in the receipt can differ from the name on disk.
  receipt["projectPath"] = support::to_utf8_lossy(created->root.native());
  return ops_result(CREATE_PROJECT, std::move(receipt));
}

Value run_enable_repo_job(const PackagesFace& face, const RepoIdInput& input) {
  return run_simple(ENABLE_REPO, repo_id_receipt(ENABLE_REPO, input.repo_id),
                    [&] { return face.enable_repository(input.repo_id); });
}

Value run_disable_repo_job(const PackagesFace& face, const RepoIdInput& input) {
  return run_simple(DISABLE_REPO, repo_id_receipt(DISABLE_REPO, input.repo_id),
                    [&] { return face.disable_repository(input.repo_id); });
}

Value run_refresh_repo_job(const PackagesFace& face, const RepoIdInput& input) {
  auto updated = face.refresh_repository(input.repo_id);
  if (!updated) return backend_rejected(REFRESH_REPO, updated.error());
  Value receipt = repo_id_receipt(REFRESH_REPO, input.repo_id);
  // A false value is still a success: the call worked and the receipt says so.
  receipt["cacheUpdated"] = *updated;
  return ops_result(REFRESH_REPO, std::move(receipt));
}

Value run_package_ops_job(const PackagesFace& face, const PackageOpsJobInput& input) {
  const auto& f = input.fields;
  const std::string& op = input.operation;
  // The type of the fields and the name must both fit before a job runs. The instance id goes only
  // to the two apply jobs, as the others take no project hold here.
  if (const auto* i = std::get_if<ApplyRemoveInput>(&f); i && op == APPLY_REMOVE.operation) {
    return run_apply_remove_job(face, *i, input.holder_instance_id);
  }
  if (const auto* i = std::get_if<ApplyInstallInput>(&f); i && op == APPLY_INSTALL.operation) {
    return run_apply_install_job(face, *i, input.holder_instance_id);
  }
  if (const auto* i = std::get_if<RegisterLocalPackageInput>(&f); i && op == REGISTER_LOCAL.operation) {
    return run_register_local_package_job(face, *i);
  }
  if (const auto* i = std::get_if<AddLocalRepoInput>(&f); i && op == ADD_LOCAL_REPO.operation) {
    return run_add_local_repo_job(face, *i);
  }
  if (const auto* i = std::get_if<AddRemoteRepoInput>(&f); i && op == ADD_REMOTE_REPO.operation) {
    return run_add_remote_repo_job(face, *i);
  }
  if (const auto* i = std::get_if<CreateProjectInput>(&f); i && op == CREATE_PROJECT.operation) {
    return run_create_project_job(face, *i);
  }
  // Four operations share this input type, so the name picks the job. A `RepoIdInput` under
  // another name falls through to the refusals below.
  if (const auto* i = std::get_if<RepoIdInput>(&f)) {
    if (op == REMOVE_REPO.operation) return run_remove_repo_job(face, *i);
    if (op == ENABLE_REPO.operation) return run_enable_repo_job(face, *i);
    if (op == DISABLE_REPO.operation) return run_disable_repo_job(face, *i);
    if (op == REFRESH_REPO.operation) return run_refresh_repo_job(face, *i);
  }
  // Not a member, or fields of another member: refused as the named member
  // when there is one, so the result still names its operation.
  for (const Member* m : MEMBERS) {
    // For example, `packages.applyInstall` with the fields of a removal is rejected under result
    // version 0.2 and schema `qor.packages-ops/v0.2`.
    if (m->operation == op) return rejected(*m, PackageOpsGuard::execution_failed, "job input does not fit its operation");
  }
  // There is no member to take versions from, so the 0.1 pair is used and the unknown name is
  // repeated as it came.
  Value v = Value::object();
  v["schemaVersion"] = "0.1";
  v["operation"] = op;
  v["result"] = build_package_ops_rejected("qor.packages-ops/v0.1", PackageOpsGuard::execution_failed,
                                           "unknown package operation");
  return v;
}

}  // namespace qor::host
