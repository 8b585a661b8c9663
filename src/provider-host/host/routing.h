#pragma once
// Which route family serves a request method. The table is walked in order
// and the first matching rule decides; a prefix rule also matches the prefix
// alone, and every comparison is byte for byte.

#include <string_view>

namespace qor::host {

enum class RouteFamily {
  terms,
  unity_license,
  wyk_production,
  production,
  download,
  catalog,
  library,
  dependencies,
  completed_downloads,
  recipe_draft,
  recipe_export_project_draft,
  recipe,
  plan,
  job,
  record,
  inspection,
  warehouse,
  project,
  packages,
  external_tool,
  play_session,
  network,
  scenario,
  deployment,
  game_window,
  manager_apps,
  generic,
};

RouteFamily route_family_for(std::string_view method);

}  // namespace qor::host
