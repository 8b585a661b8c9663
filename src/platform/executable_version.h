#pragma once
// The version resource of an executable: its translations and its string
// tables, as Windows' version-information calls would give them.
//
// Linux executables carry none. An executable may ship its resource beside it
// as "<exe>.version-resource.json" (the stand-in editor does):
//   {"translations": [[1033, 1200]],
//    "strings": {"040904b0": {"ProductVersion": "2022.3.22f1_abc", "FileVersion": "2022.3.22.1"}}}
// `translations` holds (language, code page) pairs of 16-bit numbers; a pair
// that is not two such numbers is dropped. `strings` maps a block name (the
// language and the code page as four hexadecimal digits each) to its values.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::platform {

// The suffix of the file that carries an executable's version resource.
inline constexpr std::string_view VERSION_RESOURCE_SUFFIX = ".version-resource.json";

struct VersionResource {
  // The "\VarFileInfo\Translation" value, none when the resource has none.
  std::optional<std::vector<std::pair<std::uint16_t, std::uint16_t>>> translations;
  // Block name -> value name -> value text (UTF-8, NULs kept as stored).
  std::map<std::string, std::map<std::string, std::string>> strings;

  // The value of "\StringFileInfo\<block>\<name>" (both matched without
  // regard to ASCII case), or none.
  std::optional<std::string> query(std::string_view block, std::string_view name) const;
};

enum class VersionResourceError {
  absent,      // the executable carries no version resource
  unreadable,  // it carries one that cannot be read
};

// The version resource of the executable at `path`.
std::expected<VersionResource, VersionResourceError> read_version_resource(const std::string& path);

}  // namespace qor::platform
