#pragma once
// Writes small ZIP archives byte by byte, so that tests can declare what a
// real writer never would: sizes that differ from the data, encryption
// flags, Unix modes, unsupported methods and wrong CRCs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qor::acquisition::testing {

struct CraftedEntry {
  std::string name;
  std::string data;
  std::uint16_t method = 8;  // 0 stored, 8 Deflate; anything else is written stored
  std::uint16_t flags = 0;   // bit 0: encrypted
  std::optional<std::uint32_t> unix_mode;  // made on Unix with this mode
  std::optional<std::uint32_t> declared_size;
  std::optional<std::uint32_t> crc;
};

// The whole archive.
std::string craft_zip(const std::vector<CraftedEntry>& entries);

}  // namespace qor::acquisition::testing
