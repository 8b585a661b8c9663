/*
 * Builds a ZIP archive in memory from crafted entries. Each entry's local header and payload go to
 * the output while its central directory record gathers in a second string, which is appended
 * after the last entry and followed by the end record. Overridden values go into both headers
 * alike, so the two agree with each other even where they contradict the data.
 */
#include "acquisition/warehouse/zip_craft_test_util.h"

#include <zlib.h>

namespace qor::acquisition::testing {

namespace {

// Low byte first, as ZIP needs: 0x1234 becomes 34 12. Bits above the sixteenth are dropped.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

std::string raw_deflate(const std::string& data) {
  z_stream z{};
  // Negative window bits ask zlib for a bare Deflate stream without its header and checksum, the
  // form ZIP members use.
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case, so the single Z_FINISH call below can complete the stream.
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string craft_zip(const std::vector<CraftedEntry>& entries) {
  std::string out;
  std::string central;
  for (const auto& e : entries) {
    const std::string payload = e.method == 8 ? raw_deflate(e.data) : e.data;
    // Taken over the uncompressed data, as ZIP defines it, unless the entry brings its own.
    const std::uint32_t crc =
        e.crc.value_or(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                        static_cast<uInt>(e.data.size()))));
    const std::uint32_t size = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    // Read before the local header is written, because the central record must point at that
    // header's first byte.
    const auto offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, e.flags);
    put16(out, e.method);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    // The payload's real length even when declared_size differs, so the stored bytes still end
    // where the next header starts.
    put32(out, static_cast<std::uint32_t>(payload.size()));
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += payload;

    put32(central, 0x02014b50);
    // The high byte 3 marks the entry as made on Unix, which tells a reader to look for a mode in
    // the external attributes.
    put16(central, e.unix_mode ? (3u << 8) | 20 : 20);
    put16(central, 20);
    put16(central, e.flags);
    put16(central, e.method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(payload.size()));
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // The mode sits in the upper 16 bits: a link's 0120777 is 0xA1FF and becomes 0xA1FF0000.
    put32(central, e.unix_mode ? *e.unix_mode << 16 : 0);
    put32(central, offset);
    central += e.name;
  }
  // Must be taken before the directory is appended, or it would point past it.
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

}  // namespace qor::acquisition::testing
