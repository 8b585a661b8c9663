#pragma once
// A registry for tests: string values by "<hive text>\<key>:<name>" (exact
// case) and the subkeys listed for one key.

#include <map>
#include <string>
#include <vector>

#include "orchestrator/environment/registry.h"

namespace qor::orchestrator {

class MapRegistry final : public RegistrySource {
 public:
  std::map<std::string, std::string> values;
  RegistryHive listed_hive = RegistryHive::CurrentUser;
  std::string listed_key;               // the one key that has subkeys
  std::vector<std::string> subkeys;     // returned as given

  std::string description() const override { return "MapRegistry"; }
  std::optional<std::string> read_string(RegistryHive hive, std::string_view key, std::string_view name) const override {
    const auto it = values.find(std::string(registry_hive_text(hive)) + "\\" + std::string(key) + ":" + std::string(name));
    return it == values.end() ? std::nullopt : std::optional(it->second);
  }
  std::vector<std::string> list_subkeys(RegistryHive hive, std::string_view key) const override {
    return hive == listed_hive && key == listed_key ? subkeys : std::vector<std::string>{};
  }
};

}  // namespace qor::orchestrator
