#include "provider-host/routes/production/production_routes.h"

#include <gtest/gtest.h>

#include "provider-host/routes/production/production_admission.h"

namespace qor::host::production_routes_test {
namespace {

TEST(ProductionRoutes, TaskIdsComeFromTheCommandIdAlone) {
  EXPECT_EQ(production_task_id("abc"), "prod-ba7816bf8f01");
  EXPECT_EQ(production_task_id("abc").size(), 17u);
}

TEST(ProductionRoutes, DomainIdsNeverRepeatInAProcess) {
  std::optional<std::uint64_t> last;
  // Before 1970 counts as 0; equal and earlier readings move past the last.
  EXPECT_EQ(new_domain_id_at("insp", -5, last), "insp-0000000000000000");
  EXPECT_EQ(new_domain_id_at("insp", -5, last), "insp-0000000000000001");
  EXPECT_EQ(new_domain_id_at("plan", 0x18f23d96ac979b07, last), "plan-18f23d96ac979b07");
  EXPECT_EQ(new_domain_id_at("plan", 0x18f23d96ac979b07, last), "plan-18f23d96ac979b08");
  EXPECT_EQ(new_domain_id_at("insp", 0x18f23d96ac979b00, last), "insp-18f23d96ac979b09");
  EXPECT_EQ(new_domain_id_at("insp", 0x18f23d96ac979c00, last), "insp-18f23d96ac979c00");
  // The clock as it is: every call a new id.
  const std::string a = new_domain_id("plan"), b = new_domain_id("plan");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 21u);
}

TEST(ProductionRoutes, OnlyPlainAbsolutePathsAreTaken) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/home/u/Source", true}, {"/home/u/Source/", true}, {"/", true},           {"/a//b", true},
      {"/a/..b/c.", true},      {"relative/path", false},  {"", false},           {"/a/../b", false},
      {"/a/./b", false},        {"/a/..", false},          {"/.", false},         {"./a", false},
      {std::string("/a\0b", 4), false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(is_plain_absolute_path(path), ok) << path;
}

}  // namespace
}  // namespace qor::host::production_routes_test
