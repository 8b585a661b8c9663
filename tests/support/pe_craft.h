#pragma once
// Minimal PE images for installer tests: DOS header, PE32 or PE32+ headers
// and one section holding a payload, padded to 512-byte file alignment.
// Enough for osslsigncode to sign and for the signer check to parse.

#include <cstdint>
#include <string>
#include <string_view>

namespace qor::test_support {

// The first 512 bytes of an image whose one section holds `payload_size`
// bytes (the payload, padded to a multiple of 512, follows them).
inline std::string pe_headers(std::size_t payload_size, bool pe32_plus = false) {
  const auto put16 = [](std::string& s, std::size_t at, std::uint16_t v) {
    s[at] = static_cast<char>(v & 0xff);
    s[at + 1] = static_cast<char>(v >> 8);
  };
  const auto put32 = [](std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  const auto raw = static_cast<std::uint32_t>((payload_size + 0x1ff) / 0x200 * 0x200);
  std::string h(0x200, '\0');
  h[0] = 'M';
  h[1] = 'Z';
  put32(h, 0x3c, 0x40);
  h[0x40] = 'P';  // then "\0\0"
  h[0x41] = 'E';
  const std::size_t coff = 0x44;
  const std::uint16_t optional_size = pe32_plus ? 240 : 224;
  put16(h, coff, pe32_plus ? 0x8664 : 0x14c);
  put16(h, coff + 2, 1);  // one section
  put16(h, coff + 16, optional_size);
  put16(h, coff + 18, 0x0102);
  const std::size_t opt = coff + 20;
  put16(h, opt, pe32_plus ? 0x20b : 0x10b);
  put32(h, opt + 4, raw);      // size of code
  put32(h, opt + 16, 0x1000);  // entry point
  put32(h, opt + 20, 0x1000);  // base of code
  put32(h, opt + (pe32_plus ? 24 : 28), 0x400000);
  put32(h, opt + 32, 0x1000);  // section alignment
  put32(h, opt + 36, 0x200);   // file alignment
  put16(h, opt + 40, 6);       // operating system version
  put16(h, opt + 48, 6);       // subsystem version
  put32(h, opt + 56, 0x1000 + (raw + 0xfff) / 0x1000 * 0x1000);  // size of image
  put32(h, opt + 60, 0x200);   // size of headers
  put16(h, opt + 68, 2);       // Windows GUI
  put32(h, opt + (pe32_plus ? 108 : 92), 16);  // data directories
  const std::size_t section = opt + optional_size;
  for (std::size_t i = 0; i < 5; ++i) h[section + i] = ".text"[i];
  put32(h, section + 8, static_cast<std::uint32_t>(payload_size));
  put32(h, section + 12, 0x1000);
  put32(h, section + 16, raw);
  put32(h, section + 20, 0x200);
  put32(h, section + 36, 0x60000020);
  return h;
}

// The whole image around `payload`.
inline std::string make_pe(std::string_view payload, bool pe32_plus = false) {
  std::string image = pe_headers(payload.size(), pe32_plus);
  image += payload;
  image.resize(0x200 + (payload.size() + 0x1ff) / 0x200 * 0x200, '\0');
  return image;
}

}  // namespace qor::test_support
