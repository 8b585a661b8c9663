/*
 * Assembles ZIP bytes by appending fields to a string, so the order of the calls is the order of
 * the fields in the file. One builder swaps the end record of a finished archive for a ZIP64 tail;
 * the other writes a whole one-entry archive whose sizes sit in an extra field. Offsets come from
 * the string's current length, so records must be appended in file order.
 */
#include "provider-host/wyk_production_adapter/zip64_test_util.h"

#include <zlib.h>

namespace qor::host::testing {

namespace {
using test_support::zip_craft_detail::put16;
using test_support::zip_craft_detail::put32;

void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v & 0xFFFFFFFFu));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

std::uint32_t get32(const std::string& s, std::size_t at) {
  // The unsigned char casts stop a byte of 0x80 or more from sign-extending over the higher bytes.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

void zip64_tail(std::string& out, std::uint64_t entries, std::uint64_t cd_size, std::uint64_t cd_offset) {
  // Taken before anything is appended, because the locator below must give the offset where the
  // ZIP64 record starts.
  const std::uint64_t record = out.size();
  put32(out, 0x06064b50);
  // Counts the bytes after this field: 2+2+4+4+8+8+8+8 = 44.
  put64(out, 44);
  put16(out, 45);
  put16(out, 45);
  put32(out, 0);
  put32(out, 0);
  put64(out, entries);
  put64(out, entries);
  put64(out, cd_size);
  put64(out, cd_offset);
  put32(out, 0x07064b50);
  put32(out, 0);
  put64(out, record);
  put32(out, 1);
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // All ones in both counts sends a reader to the ZIP64 record for them; size and offset below
  // keep their real values.
  put16(out, 0xFFFF);
  put16(out, 0xFFFF);
  put32(out, static_cast<std::uint32_t>(cd_size));
  put32(out, static_cast<std::uint32_t>(cd_offset));
  put16(out, 0);
}
}  // namespace

std::string with_zip64_end(std::string archive, std::uint64_t entries) {
  // The archive must end in a 22-byte end record with no trailing comment, or the fixed positions
  // below miss their fields.
  const std::size_t end = archive.size() - 22;
  const std::uint32_t cd_size = get32(archive, end + 12);
  const std::uint32_t cd_offset = get32(archive, end + 16);
  archive.resize(end);
  zip64_tail(archive, entries, cd_size, cd_offset);
  return archive;
}

std::string zip64_declared_entry(const std::string& name, const std::string& data, std::uint64_t declared) {
  const std::string payload = test_support::zip_craft_detail::raw_deflate(data);
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  std::string extra;
  put16(extra, 0x0001);
  put16(extra, 16);
  put64(extra, declared);
  // The compressed size is the real one, so only the uncompressed size can disagree with the data.
  put64(extra, payload.size());
  // These fields have the same order in both headers; the central one just puts one more version
  // field before them.
  auto common = [&](std::string& h) {
    put16(h, 45);
    put16(h, 0x0800);
    put16(h, 8);
    put16(h, 0);
    put16(h, 0x21);
    put32(h, crc);
    put32(h, 0xFFFFFFFFu);
    put32(h, 0xFFFFFFFFu);
    put16(h, static_cast<std::uint32_t>(name.size()));
    put16(h, static_cast<std::uint32_t>(extra.size()));
  };
  std::string out;
  put32(out, 0x04034b50);
  common(out);
  out += name;
  out += extra;
  out += payload;
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  std::string central;
  put32(central, 0x02014b50);
  put16(central, 45);
  common(central);
  put16(central, 0);
  put16(central, 0);
  put16(central, 0);
  put32(central, 0);
  put32(central, 0);
  central += name;
  central += extra;
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, 1);
  put16(out, 1);
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

}  // namespace qor::host::testing
