#pragma once
// ZIP fixtures past the classic format's 16-bit and 32-bit fields: an archive
// whose end record needs the ZIP64 forms (more than 65,535 entries), and one
// entry that declares a ZIP64 uncompressed size far beyond its data.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/zip_craft.h"

namespace qor::host::testing {

// craft_zip's archive with its end record replaced by a ZIP64 end record, its
// locator and a classic end record that defers to them.
std::string with_zip64_end(std::string archive, std::uint64_t entries);

// One Deflate entry `name` holding `data` whose directory (and local header)
// declare `declared` uncompressed bytes through a ZIP64 extra field.
std::string zip64_declared_entry(const std::string& name, const std::string& data, std::uint64_t declared);

}  // namespace qor::host::testing
