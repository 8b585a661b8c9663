#pragma once
// A real BDL store in a temporary folder with warehouse items and their
// stored copies, for the adapter's library tests.

#include <memory>
#include <string>

#include "bdl-store/store.h"
#include "bdl-store/warehouse.h"
#include "orchestrator/task_contract.h"
#include "tests/support/temp_dir.h"

namespace qor::host::testing {

// The `detail` parameter of a production error.
std::string error_detail(const orchestrator::AppErrorV1& error);

struct LibraryFixture {
  test_support::TempDir dir;
  std::shared_ptr<bdl::BdlStore> store;

  LibraryFixture();
  std::filesystem::path data() const { return dir.path() / "wyk-production"; }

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
