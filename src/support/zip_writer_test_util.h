#pragma once
// Test-only: writes small ZIP archives byte by byte, so tests can build
// archives no well-behaved writer makes (hostile names, duplicates, link
// entries, unknown methods). Header-only so every component's tests can use it.

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace qor::support::zip::testing {

struct TestEntry {
  std::string name;
  std::string data;
  std::uint16_t method = 8;    // 0 stored, 8 Deflate; any other value: the data is stored but labelled so
  std::uint32_t mode = 0100644;  // Unix mode in the external attributes (0120777 for a link)
};

inline void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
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

// The bytes of an archive holding `entries` in order.
inline std::string zip_bytes(const std::vector<TestEntry>& entries) {
  std::string out;
  std::string central;
  for (const TestEntry& e : entries) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const std::string body = e.method == 8 ? raw_deflate(e.data) : e.data;
    const auto offset = static_cast<std::uint32_t>(out.size());
    auto common = [&](std::string& h) {
      put16(h, 20);  // version needed
      put16(h, 0x0800);  // UTF-8 names
      put16(h, e.method);
      put16(h, 0);
      put16(h, 0x21);  // 1980-01-01
      put32(h, crc);
      put32(h, static_cast<std::uint32_t>(body.size()));
      put32(h, static_cast<std::uint32_t>(e.data.size()));
      put16(h, static_cast<std::uint32_t>(e.name.size()));
      put16(h, 0);
    };
    put32(out, 0x04034b50);
    common(out);
    out += e.name;
    out += body;
    put32(central, 0x02014b50);
    put16(central, (3u << 8) | 20u);  // made by Unix
    common(central);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, e.mode << 16);
    put32(central, offset);
    central += e.name;
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

inline void write_zip(const std::string& path, const std::vector<TestEntry>& entries) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << zip_bytes(entries);
}

}  // namespace qor::support::zip::testing
