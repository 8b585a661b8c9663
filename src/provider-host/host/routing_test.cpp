/*
 * Checks the routing table from outside, by method name and expected family. One table of cases
 * covers ordinary names, near misses and names that no rule takes, so a rule that is moved,
 * widened or misspelt shows up as a wrong family.
 */
#include "provider-host/host/routing.h"

#include <gtest/gtest.h>

namespace qor::host::routing_test {
namespace {

TEST(Routing, MethodsReachTheirFamilies) {
  struct Case {
    const char* method;
    RouteFamily family;
  };
  // The near misses matter most. "Terms.getProduct" is generic because case counts,
  // "recipe.exportProjectDraftX" misses the exact rule and falls to the "recipe." prefix, and
  // "tools.other" is generic because the tools names are matched whole. The empty name is generic
  // since it starts with none of the prefixes.
  const Case cases[] = {
      {"terms.", RouteFamily::terms},
      {"terms.getProduct", RouteFamily::terms},
      {"Terms.getProduct", RouteFamily::generic},
      {"environment.unityLicense", RouteFamily::unity_license},
      {"environment.checkUnityLicense", RouteFamily::unity_license},
      {"wyk.production.start", RouteFamily::wyk_production},
      {"production.list", RouteFamily::production},
      {"download.report", RouteFamily::download},
      {"downloads.list", RouteFamily::completed_downloads},
      {"catalog.searchProducts", RouteFamily::catalog},
      {"library.list", RouteFamily::library},
      {"dependencies.list", RouteFamily::dependencies},
      {"recipeDraft.save", RouteFamily::recipe_draft},
      {"recipe.exportProjectDraft", RouteFamily::recipe_export_project_draft},
      {"recipe.exportProjectDraftX", RouteFamily::recipe},
      {"recipe.list", RouteFamily::recipe},
      {"plan.get", RouteFamily::plan},
      {"job.execute", RouteFamily::job},
      {"job.cancel", RouteFamily::job},
      {"record.list", RouteFamily::record},
      {"inspection.requestRun", RouteFamily::inspection},
      {"warehouse.list", RouteFamily::warehouse},
      {"project.register", RouteFamily::project},
      {"packages.list", RouteFamily::packages},
      {"tools.actConnection", RouteFamily::external_tool},
      {"tools.observeConnection", RouteFamily::external_tool},
      {"tools.other", RouteFamily::generic},
      {"environment.startPlay", RouteFamily::play_session},
      {"environment.observePlay", RouteFamily::play_session},
      {"environment.testWebsites", RouteFamily::network},
      {"environment.getScenarioSop", RouteFamily::scenario},
      {"environment.executeDeployment", RouteFamily::deployment},
      {"environment.observeGameWindow", RouteFamily::game_window},
      {"environment.inspectManagerApps", RouteFamily::manager_apps},
      {"environment.getSnapshot", RouteFamily::generic},
      {"task.get", RouteFamily::generic},
      {"", RouteFamily::generic},
  };
  // EXPECT lets the loop go on after a failure, so one run reports all wrong routes, each with its
  // method name.
  for (const auto& c : cases) EXPECT_EQ(route_family_for(c.method), c.family) << c.method;
}

}  // namespace
}  // namespace qor::host
