/*
 * Sets up what library and work project tests run on: a BDL store in a temp folder, filled through
 * a fixture, and wrappers that take plain paths where the production calls take opened folders.
 * The constructor opens the store that the other methods write to. An id from item goes into copy,
 * and the sha of that copy goes into map_product to link its bytes to a product. A failed store
 * call is recorded as a test failure and the test runs on.
 */
#include "provider-host/wyk_production_adapter/library_test_util.h"

#include <gtest/gtest.h>

#include "bdl-store/artifacts.h"
#include "bdl-store/mappings.h"
#include "bdl-store/products.h"
#include "provider-host/wyk_production_adapter/adapter.h"
#include "provider-host/wyk_production_adapter/work_project_preparation.h"
#include "support/digest.h"

namespace qor::host::testing {

std::expected<void, orchestrator::AppErrorV1> install_work_project_package_at(const std::filesystem::path& root) {
  auto project = support::open_or_make_root(support::RootName::named(root));
  if (!project) {
    // The message goes to the test log; the error returned is given just a code.
    ADD_FAILURE() << project.error().message;
    orchestrator::AppErrorV1 failed;
    failed.code = "qor.wyk_production.project_failed";
    return std::unexpected(std::move(failed));
  }
  return install_work_project_package(*project);
}

namespace {
constexpr std::string_view kLibraryTime = "2026-01-02T03:04:05.006Z";
}

std::string error_detail(const orchestrator::AppErrorV1& error) {
  return std::get<std::string>(error.params->at("detail"));
}

// A folder that cannot be opened gives false, the same as a project that is not open.
bool unity_project_open_at(const std::filesystem::path& root) {
  auto project = support::BeneathDir::open_root(support::RootName::named(root));
  return project && is_unity_project_open(*project);
}

// The writer gets the folder that holds the project: for a root of work/p it is work.
std::expected<void, orchestrator::AppErrorV1> write_work_project_in_parent(const orchestrator::ProductionRun& line) {
  return write_work_project_files(support::RootName::named(std::filesystem::path(line.project_root).parent_path()),
                                  line);
}

LibraryFixture::LibraryFixture() {
  std::filesystem::create_directories(dir.path() / "bdl");
  auto opened = bdl::open_bdl_store_at(qor::support::RootName::named(dir.path() / "bdl"), "bdl.db");
  EXPECT_TRUE(opened.has_value());
  store = std::make_shared<bdl::BdlStore>(std::move(*opened));
}

std::string LibraryFixture::item(const std::string& display_name, const std::string& kind) {
  auto made = bdl::create_warehouse_item(*store, bdl::IdSource{}, display_name, kind, kLibraryTime);
  EXPECT_TRUE(made.has_value());
  return made ? made->warehouse_item_id : std::string();
}

// The hash is taken from the same bytes that are written, so file and record agree.
bdl::ArtifactCopy LibraryFixture::copy(const std::string& item_id, const std::string& relative,
                                       const std::string& bytes, bdl::ArtifactRole role) {
  const auto path = dir.write("warehouse/" + item_id + "/" + relative, bytes);
  return copy_at(item_id, relative, path, support::sha256_prefixed(bytes), role);
}

// No file is touched here, so stored_path and sha may describe a file that is absent or differs.
bdl::ArtifactCopy LibraryFixture::copy_at(const std::string& item_id, const std::string& relative,
                                          const std::filesystem::path& stored_path, const std::string& sha,
                                          bdl::ArtifactRole role) {
  EXPECT_TRUE(bdl::register_local_artifact(*store, {sha, 1, std::nullopt, std::nullopt, std::string(kLibraryTime)})
                  .has_value());
  auto copy = bdl::add_artifact_copy(*store, bdl::IdSource{}, item_id, sha, relative, stored_path.string(), role,
                                     kLibraryTime);
  EXPECT_TRUE(copy.has_value());
  return copy ? *copy : bdl::ArtifactCopy{};
}

void LibraryFixture::map_product(const std::string& sha, const std::string& product_id) {
  bdl::ProductObservation o;
  o.product_id = product_id;
  // The part after the first colon: shop:12 gives 12. Without a colon, npos + 1 wraps to 0 and the
  // whole id is used.
  o.native_product_id = product_id.substr(product_id.find(':') + 1);
  o.source_url = "https://market.example.com/en/items/" + o.native_product_id;
  o.status = bdl::ProductStatus::complete;
  o.title = "Item";
  o.content_hash = "sha256:" + std::string(64, 'a');
  o.observed_at = std::string(kLibraryTime);
  o.processor_version = "catalog-1";
  EXPECT_TRUE(bdl::upsert_product_observation(*store, o).has_value());
  EXPECT_TRUE(bdl::map_artifact_to_product(*store, sha, product_id, std::nullopt, std::nullopt, kLibraryTime)
                  .has_value());
}

}  // namespace qor::host::testing
