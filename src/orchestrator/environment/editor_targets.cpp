/*
 * Parses Unity version texts, classifies them against the production version and lists the editors
 * installed in a folder. Parsing is the base: classification, the path search and the listing all
 * go through it, and a text that does not parse yields no result. The listing reads the disk,
 * sorts by name and then by version, and reports an absent folder apart from an unreadable one.
 * The remaining functions are independent helpers that turn enum values, log lines and JSON
 * members into small results.
 */
#include "orchestrator/environment/editor_targets.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/file_lock.h"
#include "orchestrator/environment/foreign_paths.h"
#include "support/fs/foreign_files.h"
#include "support/text.h"
#include "support/utf8.h"

namespace qor::orchestrator {

namespace fs = std::filesystem;

namespace {

// Unity Hub keeps one folder per installed editor.
constexpr std::size_t kEditorFolderEntryLimit = 65536;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads `digits` (ASCII digits only, at least one) into a 64-bit number.
std::optional<std::uint64_t> read_digits(std::string_view digits) {
  // Without this an empty part, as in "2022..1f1", would read as zero.
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value never wraps. With 1844674407370955161 read so far, a
    // next digit 5 gives exactly the 64-bit maximum and passes, while 6 is refused.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// An unsigned decimal number that may open with one "+".
std::optional<std::uint64_t> read_unsigned(std::string_view text) {
  // Only one sign is removed; in "++1" the second one fails as a non-digit.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return read_digits(text);
}

}  // namespace

// Equal versions give false in both directions, which the sort in list_installed_editors requires
// of its comparison.
bool is_newer(const UnityVersion& a, const UnityVersion& b) {
  if (a.year != b.year) return a.year > b.year;
  if (a.release != b.release) return a.release > b.release;
  if (a.patch != b.patch) return a.patch > b.patch;
  return a.build > b.build;
}

std::optional<UnityVersion> parse_unity_version(std::string_view input) {
  const std::string_view text = support::trim_white_space(input);
  const auto first_dot = text.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  // Only the first two dots split the text. A further one lands in the last part and fails there
  // as a non-digit.
  const auto second_dot = text.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos) return std::nullopt;
  UnityVersion v;
  const auto year = read_unsigned(text.substr(0, first_dot));
  const auto release = read_unsigned(text.substr(first_dot + 1, second_dot - first_dot - 1));
  if (!year || !release) return std::nullopt;
  v.year = *year;
  v.release = *release;

  std::string_view third = text.substr(second_dot + 1);
  std::size_t digits = 0;
  while (digits < third.size() && is_digit(third[digits])) ++digits;
  // Uses read_digits, so the patch, unlike the other numbers, cannot carry a "+".
  const auto patch = read_digits(third.substr(0, digits));
  if (!patch) return std::nullopt;
  v.patch = *patch;
  // The length test comes first and keeps the index in range when nothing follows the patch.
  if (digits == third.size() || std::string_view("abfpt").find(third[digits]) == std::string_view::npos) {
    return std::nullopt;
  }
  v.letter = third[digits];
  std::string_view rest = third.substr(digits + 1);
  std::string_view build_text = rest;
  // For "2022.3.22f1c1" the rest is "1c1", which splits into build 1 and China revision 1. A "c"
  // with nothing after it fails the whole parse.
  if (const auto c = rest.find('c'); c != std::string_view::npos) {
    build_text = rest.substr(0, c);
    const auto china = read_unsigned(rest.substr(c + 1));
    if (!china) return std::nullopt;
    v.china_revision = *china;
  }
  const auto build = read_unsigned(build_text);
  if (!build) return std::nullopt;
  v.build = *build;
  // Keeps the spelling, including leading zeros and signs, which the numbers lose.
  v.text = std::string(text);
  return v;
}

EditorTargetFinding classify_editor_target(const UnityVersion& v) {
  // Comes first, so the letter t decides whatever the numbers are.
  if (v.letter == 't') return {EditorTargetClass::tuanjie_family, "qor.env_managers.editor_tuanjie_unsupported"};
  if (v.text == "2022.3.6f1") return {EditorTargetClass::migration_source, "qor.env_managers.editor_migration_source"};
  // Compares the spelling: "2022.03.22f1" has the target's numbers but is not classified as the
  // target.
  if (v.text == PRODUCTION_EDITOR_VERSION) {
    return {EditorTargetClass::production_target, "qor.env_managers.editor_production_target"};
  }
  if (v.text == "2019.4.31f1") return {EditorTargetClass::migration_source, "qor.env_managers.editor_migration_source"};
  if (v.china_revision) {
    // Rebuilt from the numbers, without the China mark: 2022.3.22f1c1 becomes "2022.3.22f1" and
    // matches. Leading zeros disappear here, so 2022.03.22f1c1 matches as well.
    const std::string without_mark = std::to_string(v.year) + "." + std::to_string(v.release) + "." +
                                     std::to_string(v.patch) + v.letter + std::to_string(v.build);
    if (without_mark == PRODUCTION_EDITOR_VERSION) {
      return {EditorTargetClass::other_unity_version, "qor.env_managers.editor_china_distribution"};
    }
  }
  return {EditorTargetClass::other_unity_version, "qor.env_managers.editor_off_target"};
}

std::optional<EditorTargetFinding> classify_editor_target_text(std::string_view text) {
  const auto version = parse_unity_version(text);
  if (!version) return std::nullopt;
  return classify_editor_target(*version);
}

// Walks from the end towards the root: for "/opt/2022.3.22f1/Editor/Unity" it tries "Unity" and
// "Editor", then returns "2022.3.22f1".
std::optional<std::string> find_unity_version_in_path(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0) {
    const auto sep = path.find_last_of("/\\", end - 1);
    const std::size_t begin = sep == std::string_view::npos ? 0 : sep + 1;
    const std::string_view name = path.substr(begin, end - begin);
    // Doubled or trailing separators give empty names. These, and names that are not valid UTF-8,
    // are passed over and the search goes on with the parent.
    if (!name.empty() && support::is_valid_utf8(name)) {
      if (auto v = parse_unity_version(name)) return v->text;
    }
    if (sep == std::string_view::npos) break;
    end = sep;
  }
  return std::nullopt;
}

EditorListing list_installed_editors(const std::string& folder) {
  auto listed = support::list_foreign_folder(folder, kEditorFolderEntryLimit);
  if (!listed) {
    // Only an absent folder counts as having no editors; any other error is passed on with its
    // text.
    if (listed.error().error_number == ENOENT) return NoEditors{};
    return EditorsReadFailure{platform::os_error_text(listed.error().error_number)};
  }
  std::vector<std::string> names;
  for (support::BeneathEntry& entry : *listed) names.push_back(std::move(entry.name));
  // Sorting by name first gives a fixed order whatever order the folder was read in; the stable
  // sort below keeps it among equally new editors.
  std::ranges::sort(names);
  std::vector<InstalledEditor> editors;
  for (const auto& name : names) {
    const fs::path path = fs::path(folder) / name;
    if (!foreign_is_folder(path.string()) || !foreign_is_folder((path / "Editor").string())) continue;
    // The lossy conversion serves only the parse; the path is built from the name's original
    // bytes, so it still opens the folder.
    auto version = parse_unity_version(support::to_utf8_lossy(name));
    if (!version) continue;
    editors.push_back(InstalledEditor{std::move(*version), path.string()});
  }
  // Keeps the rule that a returned list holds at least one editor.
  if (editors.empty()) return NoEditors{};
  std::ranges::stable_sort(editors, [](const InstalledEditor& a, const InstalledEditor& b) {
    return is_newer(a.version, b.version);
  });
  return editors;
}

std::optional<UnityLicenseLogFinding> classify_unity_license_line(std::string_view line) {
  if (line.find("No ULF license found") != std::string_view::npos) return UnityLicenseLogFinding::NoUlfLicense;
  if (line.find("License is not active") != std::string_view::npos) return UnityLicenseLogFinding::LicenseNotActive;
  if (line.find("No valid Unity Editor license found") != std::string_view::npos) {
    return UnityLicenseLogFinding::NoValidEditorLicense;
  }
  return std::nullopt;
}

support::json::Value editor_target_class_to_string(EditorTargetClass value) {
  switch (value) {
    case EditorTargetClass::production_target: return "production_target";
    case EditorTargetClass::migration_source: return "migration_source";
    case EditorTargetClass::other_unity_version: return "other_unity_version";
    case EditorTargetClass::tuanjie_family: return "tuanjie_family";
  }
  // Reached only by a value outside the enumerators.
  return "other_unity_version";
}

support::json::Value dependency_kind_to_string(DependencyKind value) {
  switch (value) {
    case DependencyKind::shader: return "shader";
    case DependencyKind::tool_package: return "tool_package";
    case DependencyKind::avatar_base: return "avatar_base";
    case DependencyKind::other: return "other";
  }
  return "other";
}

bool dependency_kind_matches(const std::optional<DependencyKind>& filter, const bdl::DependencyObservation& row) {
  if (!filter) return true;
  // The temporary JSON value lives to the end of the full expression, so the reference into it is
  // valid for the comparison.
  return dependency_kind_to_string(*filter).get_ref<const std::string&>() == row.dep_kind;
}

void push_unique_string(std::vector<std::string>& list, std::string_view text) {
  // A linear search that leaves the list in the order of first appearance.
  if (std::ranges::find(list, text) != list.end()) return;
  list.emplace_back(text);
}

std::optional<std::string> json_field_as_text(const support::json::Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // A number 12 gives "12"; true, null, arrays, objects and the empty string fall through to none.
  if (it->is_number()) return support::json::write_compact(*it);
  if (it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  return std::nullopt;
}

}  // namespace qor::orchestrator
