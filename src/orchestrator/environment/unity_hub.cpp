/*
 * Looks for the Hub in three stages and returns at the first candidate that exists as a file.
 * Registry values are treated as hints: each yields a path that must still pass the file check.
 * When no stage succeeds, the item lists the paths and uninstall keys that were tried.
 */
#include "orchestrator/environment/unity_hub.h"

#include "orchestrator/environment/foreign_paths.h"

#include <algorithm>

#include "support/text.h"
#include "support/utf8.h"

namespace qor::orchestrator {

namespace {

using support::json::Value;

bool is_file(const std::string& path) { return foreign_is_file(path); }

EnvironmentCheckItemV1 hub_item(Presence presence, Value facts) {
  EnvironmentCheckItemV1 item;
  item.check_id = "unity_hub";
  item.zone = CheckZone::create;
  item.presence = presence;
  item.facts = std::move(facts);
  return item;
}

EnvironmentCheckItemV1 detected(const std::string& exe, std::string_view via, std::string_view key,
                                std::string value) {
  auto facts = Value::object();
  facts["exe"] = support::to_utf8_lossy(exe);
  facts["via"] = std::string(via);
  // An empty key means there is no third fact, as for a hit among the fixed paths.
  if (!key.empty()) facts[std::string(key)] = std::move(value);
  return hub_item(Presence::detected, std::move(facts));
}

}  // namespace

bool is_unity_hub_package_family(std::string_view package_full_name) {
  return package_full_name.starts_with(UNITY_HUB_PACKAGE_PREFIX);
}

std::string clean_display_icon(std::string_view icon) {
  std::string_view text = support::trim_white_space(icon);
  if (!text.empty() && text.front() == '"') {
    text.remove_prefix(1);
    // Without a closing quote, find returns npos and substr keeps the whole rest.
    text = text.substr(0, text.find('"'));
  }
  // Runs after unquoting, so a comma behind the closing quote is already gone. all_of is true for
  // an empty range, so a bare trailing comma is cut too: "/opt/hub/hub," gives "/opt/hub/hub".
  if (const auto comma = text.rfind(','); comma != std::string_view::npos) {
    const auto index = text.substr(comma + 1);
    if (std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; }))
      text = text.substr(0, comma);
  }
  return std::string(support::trim_white_space(text));
}

EnvironmentCheckItemV1 observe_unity_hub(const EnvironmentLocations& locations) {
  for (const auto& exe : locations.unity_hub_executables)
    if (is_file(exe)) return detected(exe, "path", {}, {});

  auto tried = Value::array();
  for (const auto& key : locations.unity_hub_uninstall_keys) {
    // Noted before the read, so keys without an icon are reported as well.
    tried.push_back(key.text());
    const auto icon = locations.registry->read_string(key.hive, key.key, "DisplayIcon");
    if (!icon) continue;
    const std::string exe = clean_display_icon(*icon);
    if (is_file(exe)) return detected(exe, "registry", "registryKey", key.text());
  }

  auto packages = locations.registry->list_subkeys(RegistryHive::CurrentUser, PACKAGE_REPOSITORY_KEY);
  std::erase_if(packages, [](const std::string& name) { return !is_unity_hub_package_family(name); });
  // Walked backwards, this gives descending text order, not numeric order: a name with 3.7 is
  // tried before one with 3.10, because '7' sorts after '1'.
  std::sort(packages.begin(), packages.end());
  for (auto it = packages.rbegin(); it != packages.rend(); ++it) {
    const auto root = locations.registry->read_string(
        RegistryHive::CurrentUser, std::string(PACKAGE_REPOSITORY_KEY) + "\\" + *it, "PackageRootFolder");
    if (!root) continue;
    const std::string exe =
        join_location(HOST_LOCATION_LAYOUT, join_location(HOST_LOCATION_LAYOUT, *root, "app"), "Unity Hub.exe");
    if (is_file(exe)) return detected(exe, "package", "package", *it);
  }

  auto facts = Value::object();
  facts["candidates"] = Value::array();
  for (const auto& exe : locations.unity_hub_executables) facts["candidates"].push_back(support::to_utf8_lossy(exe));
  facts["registryKeys"] = std::move(tried);
  return hub_item(Presence::not_detected, std::move(facts));
}

}  // namespace qor::orchestrator
