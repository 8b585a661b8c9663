/*
 * Finds the route family for a method name by walking a constant table from the top. The first
 * rule that matches decides, and a name that matches none goes to the generic family. A lookup
 * keeps no state, so the answer depends on the name alone.
 */
#include "provider-host/host/routing.h"

#include <initializer_list>

namespace qor::host {
namespace {

// One table row, which matches if any of its texts does. The list only refers to its array of
// texts; the braces in the table below give that array the table's own lifetime, which a list made
// elsewhere would not have.
struct Rule {
  enum Kind { prefix, equals } kind;
  std::initializer_list<std::string_view> texts;
  RouteFamily family;
};

bool matches(const Rule& rule, std::string_view method) {
  for (auto t : rule.texts) {
    // As a prefix, "terms." takes "terms.getProduct"; as an exact name, one extra character is a
    // miss. The final dot keeps "downloads.list" out of the "download." rule.
    if (rule.kind == Rule::prefix ? method.starts_with(t) : method == t) return true;
  }
  return false;
}

// Order matters: exact names are tested before (or inside) the prefix
// families that would otherwise take them.
const Rule kRules[] = {
    {Rule::prefix, {"terms."}, RouteFamily::terms},
    {Rule::equals, {"environment.unityLicense", "environment.checkUnityLicense"}, RouteFamily::unity_license},
    {Rule::prefix, {"wyk.production."}, RouteFamily::wyk_production},
    {Rule::prefix, {"production."}, RouteFamily::production},
    {Rule::prefix, {"download."}, RouteFamily::download},
    {Rule::prefix, {"catalog."}, RouteFamily::catalog},
    {Rule::prefix, {"library."}, RouteFamily::library},
    {Rule::prefix, {"dependencies."}, RouteFamily::dependencies},
    {Rule::prefix, {"downloads."}, RouteFamily::completed_downloads},
    {Rule::prefix, {"recipeDraft."}, RouteFamily::recipe_draft},
    {Rule::equals, {"recipe.exportProjectDraft"}, RouteFamily::recipe_export_project_draft},
    {Rule::prefix, {"recipe."}, RouteFamily::recipe},
    {Rule::prefix, {"plan."}, RouteFamily::plan},
    {Rule::prefix, {"job."}, RouteFamily::job},
    {Rule::prefix, {"record."}, RouteFamily::record},
    {Rule::prefix, {"inspection."}, RouteFamily::inspection},
    {Rule::prefix, {"warehouse."}, RouteFamily::warehouse},
    {Rule::prefix, {"project."}, RouteFamily::project},
    {Rule::prefix, {"packages."}, RouteFamily::packages},
    {Rule::equals, {"tools.actConnection", "tools.observeConnection"}, RouteFamily::external_tool},
    {Rule::equals, {"environment.startPlay", "environment.stopPlay", "environment.observePlay"},
     RouteFamily::play_session},
    {Rule::equals, {"environment.checkNetwork", "environment.testWebsites"}, RouteFamily::network},
    {Rule::equals, {"environment.getScenarioSop", "environment.checkScenarioEnvironment"}, RouteFamily::scenario},
    {Rule::equals, {"environment.planDeployment", "environment.executeDeployment"}, RouteFamily::deployment},
    {Rule::equals, {"environment.observeGameWindow"}, RouteFamily::game_window},
    {Rule::equals, {"environment.inspectManagerApps"}, RouteFamily::manager_apps},
};

}  // namespace

RouteFamily route_family_for(std::string_view method) {
  for (const auto& rule : kRules) {
    // Stopping at the first hit lets recipe.exportProjectDraft reach its own family although
    // "recipe." would match it too.
    if (matches(rule, method)) return rule.family;
  }
  // "environment." and "tools." have no prefix rule, so an unlisted name such as
  // environment.getSnapshot ends here.
  return RouteFamily::generic;
}

}  // namespace qor::host
