/*
 * Builds the check items for the OpenXR runtime, ALVR, Windows and the display adapters from
 * registry values and files reached through EnvironmentLocations. Each observe function collects
 * its facts and ends in play_item, which couples the error code to the presence. Nothing found
 * gives not_detected, while a file that can't be read or parsed gives detection_failed. The facts
 * then still say where the check looked.
 */
#include "orchestrator/environment/play_checks.h"

#include <cerrno>

#include "orchestrator/environment/file_text.h"
#include "orchestrator/environment/foreign_paths.h"
#include "support/text.h"
#include "support/utf8.h"

namespace qor::orchestrator {

namespace {

using support::json::Value;

// Only detection_failed carries an error code. The zone isn't set here and keeps the item's
// default.
EnvironmentCheckItemV1 play_item(std::string_view check_id, Presence presence, Value facts) {
  EnvironmentCheckItemV1 item;
  item.check_id = std::string(check_id);
  item.presence = presence;
  item.facts = std::move(facts);
  if (presence == Presence::detection_failed) item.error_code = "qor.env.read_failed";
  return item;
}

std::optional<Value> read_json(const std::string& path) {
  const auto text = read_file_bytes(path);
  if (!text) return std::nullopt;
  auto value = support::json::parse(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// File system paths can hold bytes that aren't valid UTF-8, which JSON text can't carry, hence the
// lossy conversion.
Value play_texts(const std::vector<std::string>& paths) {
  auto out = Value::array();
  for (const auto& path : paths) out.push_back(support::to_utf8_lossy(path));
  return out;
}

bool play_exists(const std::string& path) { return foreign_exists(path); }

// Keeps a missing value visible as JSON null instead of dropping the member.
Value play_text_or_null(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

}  // namespace

std::optional<std::string> read_display_adapter_description(const EnvironmentLocations& locations,
                                                            std::string_view subkey) {
  return locations.registry->read_string(RegistryHive::LocalMachine,
                                         std::string(DISPLAY_ADAPTER_CLASS_KEY) + "\\" + std::string(subkey),
                                         "DriverDesc");
}

std::optional<std::string> driver_entry_matches(std::string_view needle, const Value& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  // Only the text is lower-cased, so a needle with capitals such as "ALVR" finds nothing. The
  // result keeps the spelling of the entry.
  if (support::to_lowercase(text).find(needle) == std::string::npos) return std::nullopt;
  return text;
}

EnvironmentCheckItemV1 observe_openxr_runtime(const EnvironmentLocations& locations) {
  auto path = locations.registry->read_string(RegistryHive::LocalMachine, OPENXR_KEY, "ActiveRuntime");
  // The user's value counts only when the machine has none; a machine value with a broken manifest
  // doesn't lead back here.
  if (!path) path = locations.registry->read_string(RegistryHive::CurrentUser, OPENXR_KEY, "ActiveRuntime");
  auto facts = Value::object();
  if (!path) {
    facts["registryKeys"] = Value::array({"HKLM\\" + std::string(OPENXR_KEY) + ":ActiveRuntime",
                                          "HKCU\\" + std::string(OPENXR_KEY) + ":ActiveRuntime"});
    return play_item("openxr_runtime", Presence::not_detected, std::move(facts));
  }
  // Stored before the manifest is read, so a failed item still names the file.
  facts["activeRuntimePath"] = *path;
  const auto manifest = read_json(*path);
  // Will point into `manifest`, which has to stay alive and unchanged until the name is copied
  // into the facts.
  const Value* name = nullptr;
  if (manifest && manifest->is_object()) {
    const auto runtime = manifest->find("runtime");
    if (runtime != manifest->end() && runtime->is_object()) {
      const auto member = runtime->find("name");
      if (member != runtime->end() && member->is_string()) name = &*member;
    }
  }
  if (!name) return play_item("openxr_runtime", Presence::detection_failed, std::move(facts));
  facts["runtimeName"] = *name;
  return play_item("openxr_runtime", Presence::detected, std::move(facts));
}

// Looks for a folder first and returns on the first hit without opening a paths file, so a broken
// paths file can't spoil a found folder.
EnvironmentCheckItemV1 observe_alvr(const EnvironmentLocations& locations) {
  const auto& candidates = locations.vr_runtime_folders.alvr;
  auto facts = Value::object();
  for (const auto& candidate : candidates) {
    if (play_exists(candidate)) {
      facts["root"] = support::to_utf8_lossy(candidate);
      facts["searchedCandidates"] = play_texts(candidates);
      return play_item("alvr", Presence::detected, std::move(facts));
    }
  }
  facts["searchedCandidates"] = play_texts(candidates);
  const std::string* paths_file = nullptr;
  // Only the first candidate that is a file gets read. The later ones aren't tried, even if this
  // one can't be parsed or lists no ALVR driver.
  for (const auto& file : locations.openvr_paths_files) {
    if (foreign_is_file(file)) {
      paths_file = &file;
      break;
    }
  }
  if (!paths_file) return play_item("alvr", Presence::not_detected, std::move(facts));
  const auto document = read_json(*paths_file);
  if (!document) return play_item("alvr", Presence::detection_failed, std::move(facts));
  // Valid JSON of another shape, such as [] or a string under "external_drivers", means no driver
  // and isn't a failure.
  if (document->is_object()) {
    const auto drivers = document->find("external_drivers");
    if (drivers != document->end() && drivers->is_array()) {
      for (const auto& entry : *drivers) {
        if (auto driver = driver_entry_matches("alvr", entry)) {
          // A fresh object: a hit by driver reports just the driver, without the searched
          // candidates.
          auto found = Value::object();
          found["registeredDriver"] = std::move(*driver);
          return play_item("alvr", Presence::detected, std::move(found));
        }
      }
    }
  }
  return play_item("alvr", Presence::not_detected, std::move(facts));
}

EnvironmentCheckItemV1 observe_windows_version(const EnvironmentLocations& locations) {
  const auto read = [&](std::string_view name) {
    return locations.registry->read_string(RegistryHive::LocalMachine, WINDOWS_VERSION_KEY, name);
  };
  const auto product = read("ProductName");
  const auto display = read("DisplayVersion");
  const auto build = read("CurrentBuildNumber");
  auto facts = Value::object();
  // One value is enough for detected; with a product name and a build but no display version, the
  // latter becomes null.
  if (!product && !display && !build) {
    facts["registryKey"] = "HKLM\\" + std::string(WINDOWS_VERSION_KEY);
    return play_item("windows", Presence::not_detected, std::move(facts));
  }
  facts["productName"] = play_text_or_null(product);
  facts["displayVersion"] = play_text_or_null(display);
  facts["build"] = play_text_or_null(build);
  return play_item("windows", Presence::detected, std::move(facts));
}

EnvironmentCheckItemV1 observe_gpus(const EnvironmentLocations& locations) {
  auto gpus = Value::array();
  // The fixed "000" prefix gives four digits only for a single-digit `i`, so the bound can't
  // simply be raised. Gaps are skipped and don't end the loop: adapters 0001 and 0003 give two
  // entries.
  for (int i = 0; i < 10; ++i) {
    if (auto description = read_display_adapter_description(locations, "000" + std::to_string(i)))
      gpus.push_back(std::move(*description));
  }
  // Taken before `gpus` is moved into the facts.
  const auto presence = gpus.empty() ? Presence::not_detected : Presence::detected;
  auto facts = Value::object();
  facts["gpus"] = std::move(gpus);
  return play_item("gpu", presence, std::move(facts));
}

}  // namespace qor::orchestrator
