// The face-tracking facts the editor package's own tests produce (under mono,
// compared there with tests/fixtures/face-tracking-facts.json) read with the
// provider's reader, so both sides agree on the member names and kinds.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "orchestrator/production_docs/face_tracking_facts.h"
#include "support/digest.h"
#include "support/json/json.h"
#include "unity-bridge/bridge_test_util.h"

namespace qor::bridge::face_tracking_facts_contract_test {
namespace {

TEST(FaceTrackingFactsContractTest, ThePackagesFactsRead) {
  const char* source = std::getenv("QOR_SOURCE_DIR");
  const auto text = testing::read_file(std::filesystem::path(source ? source : "..") / "tests" / "fixtures" /
                                       "face-tracking-facts.json");
  const auto value = support::json::parse(text);
  ASSERT_TRUE(value);
  const auto facts = orchestrator::read_face_tracking_facts(*value);
  ASSERT_TRUE(facts) << facts.error().message;
  EXPECT_EQ(facts->state, "observed");
  EXPECT_EQ(facts->source_synced_parameter_bits, 26u);  // 10 Bool and 2 Float synced
  ASSERT_EQ(facts->meshes.size(), 2u);
  EXPECT_EQ(facts->meshes[0].profiles[0].id, "arkit52-v1");
  EXPECT_EQ(facts->meshes[0].profiles[0].matched.size(), 52u);
  EXPECT_EQ(facts->parameters, (std::vector<std::string>{"EyeTrackingActive", "FT/v2/EyeLid", "FT/v2/JawOpen", "VRCFT/Blink"}));
  ASSERT_EQ(facts->patch_menus.size(), 2u);
  EXPECT_EQ(facts->patch_menus[0].menu_path, "Tools/Creator/Apply FT");
  EXPECT_EQ(facts->patch_menus[0].id, support::sha256_hex("src-1\nAssets/Creator/Editor/ApplyFt.cs\nTools/Creator/Apply FT"));
}

}  // namespace
}  // namespace qor::bridge::face_tracking_facts_contract_test
