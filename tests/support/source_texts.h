#pragma once
// Test code's maker of the source-typed texts roots are named from, for tests
// that build a decoded request, a read record or a settings entry directly.
// Only tests include this; the program makes each type where its source is
// read (support/fs/root_sources.h).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/fs/root_sources.h"

namespace qor::support::testing {

class SourceTexts {
 public:
  static ConfiguredText configured(std::string text) { return ConfiguredText(std::move(text)); }
  static RequestText request(std::string text) { return RequestText(std::move(text)); }
  static RecordText record(std::string text) { return RecordText(std::move(text)); }
  static SettingsText settings(std::string text) { return SettingsText(std::move(text)); }
  static SystemText system(std::string text) { return SystemText(std::move(text)); }
  // A lookup that answers from the test's world.
  static EnvironmentLookup environment(std::function<std::optional<std::string>(std::string_view)> world) {
    return EnvironmentLookup(std::move(world));
  }
};

}  // namespace qor::support::testing
