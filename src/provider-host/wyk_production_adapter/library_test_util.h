#pragma once
// A real BDL store in a temporary folder with warehouse items and their
// stored copies, for the adapter's library tests.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "bdl-store/store.h"
#include "bdl-store/warehouse.h"
#include "provider-host/wyk_production_adapter/local_inputs.h"
#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/task_contract.h"
#include "tests/support/temp_dir.h"

namespace qor::host::testing {

// install_work_project_package on the project at `root`, made when missing
// and opened as a root.
std::expected<void, orchestrator::AppErrorV1> install_work_project_package_at(const std::filesystem::path& root);

// The `detail` parameter of a production error.
std::string error_detail(const orchestrator::AppErrorV1& error);

// is_unity_project_open on the project at `root`, opened as a root; false
// when it cannot be opened.
bool unity_project_open_at(const std::filesystem::path& root);

// write_work_project_files with the project's parent as the data folder.
std::expected<void, orchestrator::AppErrorV1> write_work_project_in_parent(const orchestrator::ProductionRun& line);

struct LibraryFixture {
  test_support::TempDir dir;
  std::shared_ptr<bdl::BdlStore> store;

  LibraryFixture();
  std::filesystem::path data() const { return dir.path() / "wyk-production"; }
  std::filesystem::path warehouse() const { return dir.path() / "warehouse"; }
  // The data folder and the warehouse as the adapter takes them.
  ProductionTrees trees() const {
    return {support::RootName::named(data()), support::RootName::named(warehouse())};
  }

  // A new warehouse item; its id.
  std::string item(const std::string& display_name, const std::string& kind = "downloaded_material");
  // Writes `bytes` at <dir>/warehouse/<item>/<relative> and records it as a
  // copy of the item with the digest of `bytes`.
  bdl::ArtifactCopy copy(const std::string& item_id, const std::string& relative, const std::string& bytes,
                         bdl::ArtifactRole role = bdl::ArtifactRole::original);
  // Records a copy at `stored_path` (which may be anything or nothing) with
  // the stored digest `sha` ("sha256:..." as the store keeps it).
  bdl::ArtifactCopy copy_at(const std::string& item_id, const std::string& relative,
                            const std::filesystem::path& stored_path, const std::string& sha,
                            bdl::ArtifactRole role = bdl::ArtifactRole::original);
  // Maps the digest of `bytes` to a product ("booth:N"), creating it.
  void map_product(const std::string& sha, const std::string& product_id);
};

}  // namespace qor::host::testing
