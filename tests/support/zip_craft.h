#pragma once
// Writes small ZIP archives byte by byte, so that tests can build what no
// well-behaved writer makes: hostile or duplicate names, link entries, sizes
// that differ from the data, encryption flags, unsupported methods and wrong
// CRCs. Header-only, so benchmarks can use it too.

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::test_support {

// One entry as it is written: everything a real writer would compute can be
// given instead.
struct CraftedEntry {
  std::string name;
  std::string data;
  std::uint16_t method = 8;  // 0 stored, 8 Deflate; anything else is written stored but labelled so
  std::uint16_t flags = 0;   // general-purpose flags (bit 0 encrypted, bit 11 UTF-8 name)
  std::optional<std::uint32_t> unix_mode;  // made on Unix with this mode (0120777 for a link)
  std::optional<std::uint32_t> declared_size;
  std::optional<std::uint32_t> crc;
};

namespace zip_craft_detail {
inline void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
inline std::string raw_deflate(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
}  // namespace zip_craft_detail

// The bytes of an archive holding `entries` in order (dated 1980-01-01).
inline std::string craft_zip(const std::vector<CraftedEntry>& entries) {
  using zip_craft_detail::put16;
  using zip_craft_detail::put32;
  std::string out;
  std::string central;
  for (const auto& e : entries) {
    const std::string payload = e.method == 8 ? zip_craft_detail::raw_deflate(e.data) : e.data;
    const std::uint32_t crc =
        e.crc.value_or(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                        static_cast<uInt>(e.data.size()))));
    const std::uint32_t size = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    const auto offset = static_cast<std::uint32_t>(out.size());
    auto common = [&](std::string& h) {
      put16(h, 20);  // version needed
      put16(h, e.flags);
      put16(h, e.method);
      put16(h, 0);
      put16(h, 0x21);
      put32(h, crc);
      put32(h, static_cast<std::uint32_t>(payload.size()));
      put32(h, size);
      put16(h, static_cast<std::uint32_t>(e.name.size()));
      put16(h, 0);
    };
    put32(out, 0x04034b50);
    common(out);
    out += e.name;
    out += payload;

    put32(central, 0x02014b50);
    put16(central, e.unix_mode ? (3u << 8) | 20 : 20);
    common(central);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, e.unix_mode ? *e.unix_mode << 16 : 0);
    put32(central, offset);
    central += e.name;
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

// The short form most tests use: a UTF-8 name made on Unix with `mode`.
struct TestEntry {
  std::string name;
  std::string data;
  std::uint16_t method = 8;
  std::uint32_t mode = 0100644;
};

inline std::string zip_bytes(const std::vector<TestEntry>& entries) {
  std::vector<CraftedEntry> crafted;
  crafted.reserve(entries.size());
  for (const TestEntry& e : entries) crafted.push_back({e.name, e.data, e.method, 0x0800, e.mode, {}, {}});
  return craft_zip(crafted);
}

inline void write_zip(const std::string& path, const std::vector<TestEntry>& entries) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << zip_bytes(entries);
}

}  // namespace qor::test_support
