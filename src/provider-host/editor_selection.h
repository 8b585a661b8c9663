#pragma once
// Which Unity editor the job execution face uses: the configured one, else the
// production-target editor found under the editors root, else the reason
// none is usable. Also the Unity version texts this needs.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qor::host {

inline constexpr std::string_view PRODUCTION_EDITOR_VERSION = "2022.3.22f1";
inline constexpr std::string_view DEFAULT_EDITORS_ROOT = "C:/Program Files/Unity/Hub/Editor";

// A complete Unity version: "<major>.<minor>.<patch><a|b|f|p|c|x><build>",
// optionally followed by "c<n>" (a regional build), e.g. "2022.3.22f1".
struct UnityVersion {
  std::uint32_t major = 0, minor = 0, patch = 0;
  char stream = 'f';
  std::uint32_t build = 0;
  std::uint32_t regional = 0;  // the "c<n>" suffix, 0 when absent
  auto operator<=>(const UnityVersion&) const = default;
};

// The version, or nothing when `text` is not exactly one complete version.
std::optional<UnityVersion> parse_unity_version(std::string_view text);

struct InstalledEditor {
  std::string version;  // the folder name
  std::string folder;   // <root>/<version>
};

// The sub-folders of `root` that hold an "Editor" folder and are named by a
// Unity version, sorted by version. An empty list when the root does not
// exist or holds none; the error's text when it cannot be read.
std::expected<std::vector<InstalledEditor>, std::string> list_installed_editors(const std::string& root);

struct EditorSelection {
  struct Configured { std::string path; };
  struct Detected { std::string version; std::string folder; };
  struct NotDetected {};
  struct NoProductionTarget { std::vector<std::string> observed_versions; };
  struct DetectionFailed { std::string reason; };
  std::variant<Configured, Detected, NotDetected, NoProductionTarget, DetectionFailed> value;

  bool usable() const { return std::holds_alternative<Configured>(value); }
};

// The configured editor when given; else the first listed editor whose
// version is the production target; else why none is usable.
EditorSelection select_production_editor(const std::optional<std::string>& configured,
                                         const std::expected<std::vector<InstalledEditor>, std::string>& listing);

// The unusable reason as the notice writes it: `NotDetected`,
// `NoProductionTarget { observed_versions: ["a", "b"] }` or
// `DetectionFailed { reason: "…" }` (backslash, quote and control characters
// escaped). Empty for the usable selections.
std::string unusable_reason_text(const EditorSelection& selection);

// The first name along `path` and its ancestors (the last component first)
// that is a Unity version, else nothing.
std::optional<std::string> find_unity_version_in_path(std::string_view path);

}  // namespace qor::host
