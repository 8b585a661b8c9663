#pragma once
// The material pipeline's VPM operations over the host's VPM backend, and
// the project fingerprint probe of the mutation guard over the material
// pipeline's inspection.

#include <memory>

#include "acquisition/warehouse/maintenance.h"
#include "provider-host/faces/services.h"
#include "provider-host/routes/projects/project_mutation_guard.h"
#include "unity-bridge/material_exec/material_pipeline.h"

namespace qor::host {

class BackendMaterialVpm final : public bridge::MaterialVpm {
 public:
  explicit BackendMaterialVpm(std::shared_ptr<const PackagesFace> backend) : backend_(std::move(backend)) {}
  std::expected<RegistrationHold, orchestrator::AppErrorV1> register_local_package(
      const support::BeneathDir& artifacts, const support::RootName& artifact_root,
      const std::string& below) const override;
  std::expected<std::string, orchestrator::AppErrorV1> preview_install(const support::BeneathDir& project,
                                                                       const std::string& package_id) const override;
  std::expected<KeptCopies, orchestrator::AppErrorV1> apply_install(const support::BeneathDir& project,
                                                                    const std::string& package_id,
                                                                    const std::string& digest) const override;
  void kept_copies_named(const support::BeneathDir& project, const KeptCopies& kept) const override;
  // A place already taken by a folder (the target's own snapshot state
  // lives in it) is filled from a project made beside it: every entry the
  // folder lacks is moved in, the user's own entries win, and the work
  // project marker names the folder itself.
  std::expected<void, orchestrator::AppErrorV1> create_project(const support::RootName& parent, const std::string& name,
                                                               const support::BeneathDir* into) const override;
  std::expected<std::vector<std::pair<std::string, std::string>>, orchestrator::AppErrorV1> resolve_project(
      const support::BeneathDir& project) const override;

 private:
  std::shared_ptr<const PackagesFace> backend_;
};

// Asks the editor for a project's fingerprint with one dry-run inspection of
// its own command id; the project is addressed by its folder, which is also
// its bridge identity.
class MaterialFingerprintProbe final : public ProjectFingerprintProbe {
 public:
  MaterialFingerprintProbe(std::shared_ptr<const bridge::MaterialPipelineContext> context, std::string correlation_id)
      : context_(std::move(context)), correlation_id_(std::move(correlation_id)) {}
  std::expected<std::string, AppErrorV1> project_fingerprint(const ProjectFingerprintRequest& request) override;

 private:
  std::shared_ptr<const bridge::MaterialPipelineContext> context_;
  std::string correlation_id_;
};

// The warehouse's local VPM generation over the material pipeline: each run
// stages the item's packages in a throw-away project of its own and stores
// the package archive in the publish folder. The staging token is
// "warehouse-" and 16 hex digits of the publish folder's path, which is new
// for every run.
class MaterialVpmGeneration final : public acquisition::VpmGenerationService {
 public:
  explicit MaterialVpmGeneration(std::shared_ptr<const bridge::MaterialPipelineContext> context)
      : context_(std::move(context)) {}
  std::expected<acquisition::MaterializedPackage, acquisition::MaterialFailure> materialize_warehouse_item(
      const std::vector<std::pair<std::string, std::string>>& sources, const std::string& display_name,
      const support::BeneathDir& entry_folder, const support::BeneathDir& publish_folder,
      const std::string& correlation_id, support::CancelFlag cancel) override;

 private:
  std::shared_ptr<const bridge::MaterialPipelineContext> context_;
};

}  // namespace qor::host
