// One production line's road through the real provider with the stand-in
// editor and the loopback package repository: every reply and task event.
#include <gtest/gtest.h>

#include "wyk_production_road.h"

namespace qor::e2e::provider_wyk_production_road_test {
namespace {

using namespace wyk_production_road;

TEST(ProviderWykProductionRoad, FixtureTakesALineThroughAssembly) {
  RoadSetup setup;
  RoadSession s(setup);
  const RoadLine line = take_line_through_assembly(setup, s);
  ASSERT_FALSE(line.run_id.empty());
  for (const auto& l : line.prepare_events) std::cout << l << "\n";
  for (const auto& l : line.assemble_events) std::cout << l << "\n";
  std::cout << s.answer("g", "wyk.production.get", RoadSession::query(R"("runId":")" + line.run_id + "\"")) << "\n";
}

}  // namespace
}  // namespace qor::e2e::provider_wyk_production_road_test
