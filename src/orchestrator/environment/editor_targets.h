#pragma once
// Unity editor versions and how they relate to the production editor.
//
// Everything here is a pure function of its arguments except
// list_installed_editors and find_unity_version_in_path, which read the file
// system. Used by the editor selection at start-up, the editor verification,
// the environment observations and the marketplace catalog's small helpers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bdl-store/dependencies.h"
#include "support/json/json.h"

namespace qor::orchestrator {

// The one editor version production jobs are built with.
inline constexpr std::string_view PRODUCTION_EDITOR_VERSION = "2022.3.22f1";

// A parsed editor version such as "2022.3.22f1" or " 2022.3.22f1c1 ".
// `text` is the trimmed input and parses again to the same record; `letter`
// is one of a, b, f, p, t (never c: a "c" after the build is the China mark).
struct UnityVersion {
  std::string text;
  std::uint64_t year = 0;
  std::uint64_t release = 0;
  std::uint64_t patch = 0;
  char letter = 'f';
  std::uint64_t build = 0;
  std::optional<std::uint64_t> china_revision;

  // Equal numbers, letter and China revision; `text` is not compared, so
  // "2022.03.22f1" equals "2022.3.22f1".
  friend bool operator==(const UnityVersion& a, const UnityVersion& b) {
    return a.year == b.year && a.release == b.release && a.patch == b.patch && a.build == b.build &&
           a.letter == b.letter && a.china_revision == b.china_revision;
  }
};

// Newer-than on year, release, patch and build only: the letter and the China
// revision take no part, so 2022.3.22f1, 2022.3.22b1 and 2022.3.22f1c1 are
// equally new.
bool is_newer(const UnityVersion& a, const UnityVersion& b);

// The version, or none when `text` does not follow the grammar:
// <year>.<release>.<patch><letter><build>[c<china>] after trimming Unicode
// white space; year, release, build and china may carry one leading "+".
std::optional<UnityVersion> parse_unity_version(std::string_view text);

enum class EditorTargetClass { production_target, migration_source, other_unity_version, tuanjie_family };

struct EditorTargetFinding {
  EditorTargetClass target_class = EditorTargetClass::other_unity_version;
  std::string_view guidance_code;  // a static "qor.env_managers.editor_…" text
  friend bool operator==(const EditorTargetFinding&, const EditorTargetFinding&) = default;
};

// How the version relates to the production target (first rule that applies:
// letter t, 2022.3.6f1, the target, 2019.4.31f1, a China build of the target,
// anything else). Never fails.
EditorTargetFinding classify_editor_target(const UnityVersion& version);

// Parses and classifies; none exactly when the text does not parse.
std::optional<EditorTargetFinding> classify_editor_target_text(std::string_view text);

// The version text of the nearest path component (the last one first, then
// each parent's) that parses as a version; none when no component does.
// Either separator counts.
std::optional<std::string> find_unity_version_in_path(std::string_view path);

// One editor of an editors folder: its version and <folder>/<name>, the folder
// that holds the "Editor" sub-folder.
struct InstalledEditor {
  UnityVersion version;
  std::string path;
  friend bool operator==(const InstalledEditor&, const InstalledEditor&) = default;
};

// The three outcomes of listing an editors folder.
struct NoEditors {
  friend bool operator==(const NoEditors&, const NoEditors&) = default;
};
struct EditorsReadFailure {
  std::string message;  // the operating system's text
  friend bool operator==(const EditorsReadFailure&, const EditorsReadFailure&) = default;
};
using EditorListing = std::variant<NoEditors, EditorsReadFailure, std::vector<InstalledEditor>>;

// The version-named sub-folders of `folder` that hold an "Editor" folder
// (links followed), newest first; editors equally new keep the listing order,
// which is ascending byte order of the names. A missing folder, or one
// without editors, gives NoEditors; a folder that cannot be listed for
// another reason gives the failure's text. The list is never empty.
EditorListing list_installed_editors(const std::string& folder);

enum class UnityLicenseLogFinding { NoUlfLicense, LicenseNotActive, NoValidEditorLicense };

// What one line of the Unity licensing log (without its line ending) says;
// case-sensitive phrase search, first phrase that matches wins.
std::optional<UnityLicenseLogFinding> classify_unity_license_line(std::string_view line);

// The marketplace catalog's kind of a dependency found in a product page.
enum class DependencyKind { shader, tool_package, avatar_base, other };

// The JSON string of the wire word ("production_target", …).
support::json::Value editor_target_class_to_string(EditorTargetClass value);
// The JSON string of the wire word ("shader", "tool_package", …).
support::json::Value dependency_kind_to_string(DependencyKind value);

// The kind test of the catalog's dependency queries: true without a filter,
// else whether the filter's wire word equals the row's `dep_kind` byte for
// byte.
bool dependency_kind_matches(const std::optional<DependencyKind>& filter, const bdl::DependencyObservation& row);

// Appends a copy of `text` unless an element equals it byte for byte.
void push_unique_string(std::vector<std::string>& list, std::string_view text);

// The member `key` of `object` as text: a number as its JSON text, a
// non-empty string as itself; none for anything else (also when `object` is
// not an object).
std::optional<std::string> json_field_as_text(const support::json::Value& object, std::string_view key);

}  // namespace qor::orchestrator
