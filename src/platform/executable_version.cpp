/*
 * Loads the JSON sidecar of an executable into maps and answers lookups from them without touching
 * the disk again. A wrongly typed container fails the whole read, while a wrongly typed single
 * entry is only skipped.
 */
#include "platform/executable_version.h"

#include "support/fs/foreign_files.h"
#include "support/json/json.h"
#include "support/text.h"

namespace qor::platform {

namespace {

// A version resource is a few hundred bytes; a larger sidecar is not one.
constexpr std::size_t VERSION_RESOURCE_LIMIT = std::size_t{1} << 20;

// Scans in map order because the map's own find is case-sensitive. Keys differing only in case can
// coexist; the first in byte order wins, so "040904B0" comes before "040904b0".
template <class Map>
auto find_folded(const Map& map, std::string_view key) {
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (support::equals_ignore_ascii_case(it->first, key)) return it;
  }
  return map.end();
}

// Checked before the narrowing get calls below, so no value is cut to 16 bits: 65535 passes;
// 65536, -1 and 1.5 do not.
bool is_u16(const support::json::Value& v) { return v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xffff; }

}  // namespace

std::optional<std::string> VersionResource::query(std::string_view block, std::string_view name) const {
  const auto table = find_folded(strings, block);
  if (table == strings.end()) return std::nullopt;
  // Only the first matching block is searched; a missing block and a missing name give the same
  // empty answer.
  const auto value = find_folded(table->second, name);
  if (value == table->second.end()) return std::nullopt;
  return value->second;
}

std::expected<VersionResource, VersionResourceError> read_version_resource(const std::string& path) {
  const std::string file = path + std::string(VERSION_RESOURCE_SUFFIX);
  // The sidecar lies beside a program that the editor's installer (or
  // Unity Hub) placed: another program's file, read as it is.
  auto text = support::read_foreign_file(file, VERSION_RESOURCE_LIMIT);
  if (!text) {
    // No sidecar, or something other than a regular file at its name, counts as having no
    // resource; other read failures are reported as unreadable.
    return std::unexpected(text.error().kind == support::UntrustedReadError::Kind::not_found ||
                                   text.error().kind == support::UntrustedReadError::Kind::not_regular
                               ? VersionResourceError::absent
                               : VersionResourceError::unreadable);
  }
  auto doc = support::json::parse(*text);
  if (!doc || !doc->is_object()) return std::unexpected(VersionResourceError::unreadable);

  VersionResource resource;
  if (const auto t = doc->find("translations"); t != doc->end()) {
    if (!t->is_array()) return std::unexpected(VersionResourceError::unreadable);
    // Set before the loop, so an empty array, or one whose pairs are all dropped, yields an empty
    // list rather than none.
    resource.translations.emplace();
    for (const auto& pair : *t) {
      if (pair.is_array() && pair.size() == 2 && is_u16(pair[0]) && is_u16(pair[1])) {
        resource.translations->emplace_back(pair[0].get<std::uint16_t>(), pair[1].get<std::uint16_t>());
      }
    }
  }
  if (const auto s = doc->find("strings"); s != doc->end()) {
    if (!s->is_object()) return std::unexpected(VersionResourceError::unreadable);
    for (const auto& [block, values] : s->items()) {
      if (!values.is_object()) return std::unexpected(VersionResourceError::unreadable);
      // Creates the block's table even if no string value follows.
      auto& table = resource.strings[block];
      for (const auto& [name, value] : values.items()) {
        if (value.is_string()) table[name] = value.get<std::string>();
      }
    }
  }
  return resource;
}

}  // namespace qor::platform
