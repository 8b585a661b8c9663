#pragma once
// The two long operations that move an entry from its original material to
// a generated local VPM package: generation (the material runs through the
// material pipeline, the published archive is copied under vpm/, checked by
// digest and recorded as a generated_vpm copy) and deletion of originals
// (once every generated copy still has its recorded digest). Both run as
// plain tasks and only for entries whose effective mode is generate_vpm.
//
// The tasks of one entry run one at a time: each body holds the entry's
// lock from the service's EntryLocks for its whole run, so a generation and
// a deletion of the same entry never overlap.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fs/root_name.h"
#include "bdl-store/store.h"
#include "bdl-store/warehouse.h"
#include "orchestrator/task_runtime/task_submission.h"
#include "support/cancel_flag.h"

namespace qor::acquisition {

// What the material pipeline publishes for an entry.
struct MaterializedPackage {
  std::string package_id;
  std::filesystem::path archive;  // <packageId>-<version>.zip in the publish folder
  std::string archive_sha256;     // "sha256:" + hex
};

struct MaterialFailure {
  std::string code;  // "qor.material.…"
  bool cancelled = false;
};

// The VPM generation service the material pipeline runs on.
class VpmGenerationService {
 public:
  virtual ~VpmGenerationService() = default;
  // Runs the sources (stored path, digest) through a throw-away project and
  // publishes the package archive into `publish_folder`; the item's folder
  // and the publish folder come opened, each below its own root.
  virtual std::expected<MaterializedPackage, MaterialFailure> materialize_warehouse_item(
      const std::vector<std::pair<std::string, std::string>>& sources, const std::string& display_name,
      const support::BeneathDir& entry_folder, const support::BeneathDir& publish_folder,
      const std::string& correlation_id, support::CancelFlag cancel) = 0;
};

// One mutex per entry id, made on first use and kept.
class EntryLocks {
 public:
  std::shared_ptr<std::mutex> for_entry(const std::string& entry_id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;  // guarded by mutex_
};

struct VpmGenerationRequest {
  std::string correlation_id;
  std::string warehouse_item_id;
  support::RootName warehouse_root;
  std::optional<std::string> import_correlation_id;
  bdl::ArtifactMode default_mode = bdl::ArtifactMode::generate_vpm;
};

struct DeleteOriginalsRequest {
  std::string correlation_id;
  std::string warehouse_item_id;
  bdl::ArtifactMode default_mode = bdl::ArtifactMode::generate_vpm;
  support::RootName warehouse_root;  // originals are unlinked only inside it
};

std::expected<orchestrator::TaskReceipt, orchestrator::TaskAppError> submit_vpm_generation_task(
    const orchestrator::TaskRuntimeHandle& runtime, std::shared_ptr<bdl::BdlStore> store,
    std::shared_ptr<VpmGenerationService> generation, std::shared_ptr<EntryLocks> locks,
    VpmGenerationRequest request);

std::expected<orchestrator::TaskReceipt, orchestrator::TaskAppError> submit_delete_originals_task(
    const orchestrator::TaskRuntimeHandle& runtime, std::shared_ptr<bdl::BdlStore> store,
    std::shared_ptr<EntryLocks> locks, DeleteOriginalsRequest request);

// The bodies, run with the task's context.
orchestrator::TaskBodyResult run_vpm_generation(bdl::BdlStore& store, VpmGenerationService& generation,
                                                const VpmGenerationRequest& request,
                                                orchestrator::TaskContext& context);
orchestrator::TaskBodyResult run_delete_originals(bdl::BdlStore& store, const DeleteOriginalsRequest& request,
                                                  orchestrator::TaskContext& context);

// The fresh publish folder of one generation, made with mode 0700 under the
// system temporary folder: "qor-genpub-<item>-pid<pid>-t<ns hex>-<seq>".
// Anything already at that name fails.
std::expected<std::filesystem::path, std::error_code> make_publish_folder(const std::string& warehouse_item_id);

}  // namespace qor::acquisition
