/*
 * Provides registry sources that work without a system registry: one that is empty and one filled
 * from a JSON file. FixtureRegistrySource loads the file in its constructor into a map of keys and
 * is only read after that. Loading and lookups share the same folding, so the case of ASCII
 * letters in keys and value names doesn't matter. Reads also apply the limits on value size,
 * number of subkeys and name length.
 */
#include "orchestrator/environment/registry.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "orchestrator/environment/file_text.h"
#include "support/json/json.h"
#include "support/text.h"
#include "support/utf8.h"

namespace qor::orchestrator {

namespace {

// Code points from U+10000 up take a surrogate pair, so "a" followed by U+1F600 counts as 3 units.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (const auto& c : support::Utf8View(text)) units += c.code_point >= 0x10000 ? 2 : 1;
  return units;
}

class EmptyRegistrySource final : public RegistrySource {
 public:
  std::string description() const override { return "EmptyRegistrySource"; }
  std::optional<std::string> read_string(RegistryHive, std::string_view, std::string_view) const override {
    return std::nullopt;
  }
  std::vector<std::string> list_subkeys(RegistryHive, std::string_view) const override { return {}; }
};

// A file that is missing, unparsable or without a "keys" array leaves the map empty, and the
// source then answers like the empty one.
class FixtureRegistrySource final : public RegistrySource {
 public:
  explicit FixtureRegistrySource(const std::string& path) { load(path); }

  std::string description() const override { return "FixtureRegistrySource"; }

  std::optional<std::string> read_string(RegistryHive hive, std::string_view key,
                                         std::string_view name) const override {
    const auto node = keys_.find(fold(hive, key));
    if (node == keys_.end()) return std::nullopt;
    const auto value = node->second.values.find(support::to_ascii_lowercase(name));
    // Values of another type read as missing, as if the name weren't there.
    if (value == node->second.values.end() || value->second.type != "REG_SZ") return std::nullopt;
    const std::string& data = value->second.data;
    // The registry adds a terminating zero unless the stored data ends in one,
    // and the whole must fit the caller's buffer.
    const std::size_t units = utf16_units(data);
    const bool terminated = !data.empty() && data.back() == '\0';
    // Two bytes per unit: "abc" needs 3 units plus the added zero, so 8 bytes, and "abc" stored
    // with its own zero needs 8 as well.
    if ((units + (terminated ? 0 : 1)) * 2 > REGISTRY_VALUE_BUFFER_BYTES) return std::nullopt;
    // All trailing zeros go, while zeros inside the text stay. A value of nothing but zeros
    // becomes an empty string, which isn't the same as none.
    std::string text = data;
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
  }

  std::vector<std::string> list_subkeys(RegistryHive hive, std::string_view key) const override {
    const auto node = keys_.find(fold(hive, key));
    if (node == keys_.end()) return {};
    std::vector<std::string> out;
    for (const auto& name : node->second.subkeys) {
      // Both limits end the listing, so names sorted after an over-long one aren't returned
      // either.
      if (out.size() == REGISTRY_MAX_SUBKEYS || utf16_units(name) >= REGISTRY_MAX_NAME_UNITS) break;
      out.push_back(name);
    }
    return out;
  }

 private:
  struct StoredValue {
    std::string type;
    std::string data;
  };
  struct Key {
    std::map<std::string, StoredValue> values;  // by folded name
    std::vector<std::string> subkeys;           // names as written, ascending byte order, no repeats
  };

  // "SOFTWARE\Khronos" under LocalMachine becomes "HKLM\software\khronos"; letters outside ASCII
  // keep their case.
  static std::string fold(RegistryHive hive, std::string_view key) {
    return std::string(registry_hive_text(hive)) + "\\" + support::to_ascii_lowercase(key);
  }

  // Creates a key along with its missing parents and enters each new name in its parent's list.
  // For "A\B\C" it recurses through "A\B" and "A" to the empty root key, where it stops. An
  // existing key needs no linking, since that happened when it was added, and the first spelling
  // is the one that gets listed.
  Key& ensure_key(RegistryHive hive, const std::string& key) {
    auto [it, added] = keys_.try_emplace(fold(hive, key));
    if (added && !key.empty()) {
      const auto sep = key.rfind('\\');
      const std::string parent = sep == std::string::npos ? std::string() : key.substr(0, sep);
      const std::string name = sep == std::string::npos ? key : key.substr(sep + 1);
      auto& siblings = ensure_key(hive, parent).subkeys;
      if (std::ranges::none_of(siblings, [&](const std::string& s) { return support::equals_ignore_ascii_case(s, name); })) {
        // Inserting at the upper bound keeps the list sorted, which list_subkeys relies on for its
        // order.
        siblings.insert(std::ranges::upper_bound(siblings, name), name);
      }
    }
    return keys_.find(fold(hive, key))->second;
  }

  void load(const std::string& path) {
    const auto text = read_file_bytes(path);
    if (!text) return;
    auto doc = support::json::parse(*text);
    if (!doc || !doc->is_object() || !doc->contains("keys") || !(*doc)["keys"].is_array()) return;
    for (const auto& k : (*doc)["keys"]) {
      // A malformed entry is skipped on its own; the rest of the file still loads.
      if (!k.is_object() || !k.contains("hive") || !k.contains("key") || !k["key"].is_string()) continue;
      const auto hive_text = k["hive"];
      if (hive_text != "HKLM" && hive_text != "HKCU") continue;
      const RegistryHive hive = hive_text == "HKLM" ? RegistryHive::LocalMachine : RegistryHive::CurrentUser;
      const std::string key = k["key"].get<std::string>();
      // Empty path parts are refused, because ensure_key would turn them into subkeys without a
      // name.
      if (key.empty() || key.find("\\\\") != std::string::npos || key.front() == '\\' || key.back() == '\\') continue;
      // Comes before the look at the values, so an entry without any still shows up as a subkey of
      // its parent.
      Key& node = ensure_key(hive, key);
      if (!k.contains("values") || !k["values"].is_array()) continue;
      for (const auto& v : k["values"]) {
        if (!v.is_object() || !v.contains("name") || !v["name"].is_string() || !v.contains("data") ||
            !v["data"].is_string()) {
          continue;
        }
        const std::string type = v.contains("type") && v["type"].is_string() ? v["type"].get<std::string>() : "REG_SZ";
        // A later value with the same folded name replaces the earlier one, and a key listed twice
        // collects the values of both entries.
        node.values[support::to_ascii_lowercase(v["name"].get<std::string>())] = {type, v["data"].get<std::string>()};
      }
    }
  }

  std::map<std::string, Key> keys_;  // by folded "<hive>\<key>"; "<hive>\" is the root
};

}  // namespace

std::string_view registry_hive_text(RegistryHive hive) {
  return hive == RegistryHive::LocalMachine ? "HKLM" : "HKCU";
}

std::string RegistryKeyRef::text() const { return std::string(registry_hive_text(hive)) + "\\" + key; }

std::shared_ptr<const RegistrySource> empty_registry_source() { return std::make_shared<EmptyRegistrySource>(); }

std::shared_ptr<const RegistrySource> fixture_registry_source(const std::string& path) {
  return std::make_shared<FixtureRegistrySource>(path);
}

std::shared_ptr<const RegistrySource> registry_source_for_host() {
#ifdef QOR_TESTING
  // Once the variable is set, its file is used even if it can't be loaded, which then looks like
  // an empty registry.
  if (const char* fixture = std::getenv("QOR_TEST_REGISTRY_FILE")) return fixture_registry_source(fixture);
#endif
  return empty_registry_source();
}

}  // namespace qor::orchestrator
