#include "provider-host/host/roots.h"

#include <gtest/gtest.h>

#include "tests/support/source_texts.h"

namespace qor::provider_host::roots_test {
namespace {

using support::ConfigurationReader;
using support::testing::SourceTexts;

// The download staging folder and the production line's data folder lie
// beside the configured warehouse however its name is spelt: a trailing
// separator, several, or a "." must not put them inside the warehouse.
TEST(WarehouseNeighbours, LieBesideTheWarehouseHoweverItsNameEnds) {
  for (const char* warehouse : {"/w/wh", "/w/wh/", "/w/wh//", "/w/wh/.", "/w/wh/./"}) {
    const auto root = SourceTexts::configured(warehouse);
    EXPECT_EQ(ConfigurationReader::sibling_named(root, "downloads-staging").text(), "/w/downloads-staging") << warehouse;
    EXPECT_EQ(ConfigurationReader::folder_beside(root).text(), "/w") << warehouse;
    EXPECT_EQ(production_data_beside_warehouse(root).string(), "/w/wyk-production") << warehouse;
  }
  EXPECT_EQ(ConfigurationReader::sibling_named(SourceTexts::configured("/"), "downloads-staging").text(),
            "/downloads-staging");
  EXPECT_EQ(production_data_beside_warehouse(SourceTexts::configured("wh")).string(), "wh/wyk-production");
}

}  // namespace
}  // namespace qor::provider_host::roots_test
