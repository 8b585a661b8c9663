#include "provider-host/host/roots.h"

#include <gtest/gtest.h>

#include "acquisition/library_download/service.h"

namespace qor::provider_host::roots_test {
namespace {

// The download staging folder and the production line's data folder lie
// beside the configured warehouse however its name is spelt: a trailing
// separator, several, or a "." must not put them inside the warehouse.
TEST(WarehouseNeighbours, LieBesideTheWarehouseHoweverItsNameEnds) {
  for (const char* warehouse : {"/w/wh", "/w/wh/", "/w/wh//", "/w/wh/.", "/w/wh/./"}) {
    EXPECT_EQ(acquisition::staging_folder_for(warehouse).native(), "/w/downloads-staging") << warehouse;
    EXPECT_EQ(production_data_beside_warehouse(warehouse).string(), "/w/wyk-production") << warehouse;
  }
  EXPECT_EQ(acquisition::staging_folder_for("/").native(), "/downloads-staging");
  EXPECT_EQ(production_data_beside_warehouse("wh").string(), "wh/wyk-production");
}

}  // namespace
}  // namespace qor::provider_host::roots_test
