#pragma once
// The package operation jobs: the bodies of the ten `packages.` commands.
// Each job calls one or two operations of the packages face and ends with a
// PackageOpsResult {schemaVersion, operation, result}, whose result is a
// receipt of what was done or a rejection {schemaVersion, kind "rejected",
// guard, code, detail} saying why not. A job never fails: the task it runs
// in always ends succeeded, and the outcome is read from the result.
//
// Jobs take no lock of their own; the apply jobs' digest check is what
// guards a project between its preview and the change. A rejection after a
// backend failure undoes nothing the backend did before it failed.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "project-manager/vpm/package_records.h"
#include "provider-host/faces/services.h"
#include "support/fs/root_sources.h"
#include "support/json/json.h"

namespace qor::host {

using pm::vpm::PackageRequestV1;

// Why a job did not act; its word is also the tail of the rejection's code.
enum class PackageOpsGuard { preview_drift, package_not_found, execution_failed };

std::string_view package_ops_guard_word(PackageOpsGuard guard);

// What a command captures by value for its job.
struct ApplyRemoveInput {
  support::RequestText project_path;
  std::vector<std::string> package_ids;
  std::string confirmed_digest;
};
struct ApplyInstallInput {
  support::RequestText project_path;
  std::vector<PackageRequestV1> packages;
  std::string confirmed_digest;
};
struct RegisterLocalPackageInput {
  std::string package_root;
};
struct AddLocalRepoInput {
  std::string path;
  std::string name;
};
struct AddRemoteRepoInput {
  std::string url;
  std::string name;
};
// packages.removeRepo, enableRepo, disableRepo and refreshRepo.
struct RepoIdInput {
  std::string repo_id;
};
struct CreateProjectInput {
  support::RequestText parent;
  std::string name;
  std::optional<std::string> template_name;  // none: the backend's default template
};

// One job's input: the method it runs for and that method's fields.
struct PackageOpsJobInput {
  std::string operation;  // the method name, such as "packages.applyInstall"
  std::variant<ApplyRemoveInput, ApplyInstallInput, RegisterLocalPackageInput, AddLocalRepoInput, AddRemoteRepoInput,
               RepoIdInput, CreateProjectInput>
      fields;
  // The provider instance on whose behalf the apply jobs hold their project
  // (project lock and pending-mutation marker, vpm/change_hold.h) for the
  // whole change; none: the caller keeps the project apart itself.
  std::optional<std::string> holder_instance_id;
};

// {schemaVersion: receipt schema, kind "rejected", guard, code
// "qor.packages.<guard>", detail}.
support::json::Value build_package_ops_rejected(std::string_view receipt_schema, PackageOpsGuard guard,
                                                std::string_view detail);

// The job of `input.operation` run on `face`: its PackageOpsResult. An
// operation that is not one of the ten commands, or fields that do not
// belong to it, end with an execution_failed rejection. Blocks while the
// backend works; safe on any thread as far as the face is.
support::json::Value run_package_ops_job(const PackagesFace& face, const PackageOpsJobInput& input);

// The ten bodies, for the callers that know their member.
// The apply bodies hold their project for `holder_instance_id` when given
// (see PackageOpsJobInput); a hold that cannot be taken ends the job with an
// execution_failed rejection naming why, the project untouched.
support::json::Value run_apply_remove_job(const PackagesFace& face, const ApplyRemoveInput& input,
                                          const std::optional<std::string>& holder_instance_id = {});
support::json::Value run_apply_install_job(const PackagesFace& face, const ApplyInstallInput& input,
                                           const std::optional<std::string>& holder_instance_id = {});
support::json::Value run_register_local_package_job(const PackagesFace& face, const RegisterLocalPackageInput& input);
support::json::Value run_add_local_repo_job(const PackagesFace& face, const AddLocalRepoInput& input);
support::json::Value run_add_remote_repo_job(const PackagesFace& face, const AddRemoteRepoInput& input);
support::json::Value run_remove_repo_job(const PackagesFace& face, const RepoIdInput& input);
support::json::Value run_create_project_job(const PackagesFace& face, const CreateProjectInput& input);
support::json::Value run_enable_repo_job(const PackagesFace& face, const RepoIdInput& input);
support::json::Value run_disable_repo_job(const PackagesFace& face, const RepoIdInput& input);
support::json::Value run_refresh_repo_job(const PackagesFace& face, const RepoIdInput& input);

}  // namespace qor::host
