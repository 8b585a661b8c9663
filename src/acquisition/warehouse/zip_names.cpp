/*
 * Turns the raw name bytes of ZIP entries into UTF-8 and decides which names may serve as relative
 * paths. One decoder picks the encoding from the bytes themselves, the other from the entry's
 * flags. Path normalization comes after decoding, because its segment checks read the name as
 * UTF-8. The functions share no state, and only normalization reports an error code.
 */
#include <unicode/ucnv.h>

#include <array>
#include <memory>

#include "acquisition/warehouse/zip_intake.h"
#include "support/text.h"
#include "support/utf8.h"

namespace qor::acquisition {

namespace {

// Code page 437, bytes 0x80 to 0xFF.
constexpr std::array<char16_t, 128> CP437_HIGH = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

std::string cp437_to_utf8(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    // char may be signed; without the cast a high byte would be negative and take the ASCII
    // branch. Byte 0x80 picks element 0 of the table and 0xFF element 127.
    const auto b = static_cast<unsigned char>(c);
    support::append_utf8(out, b < 0x80 ? char32_t(b) : char32_t(CP437_HIGH[b - 0x80]));
  }
  return out;
}

std::optional<std::string> decode_cp932(std::string_view raw) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open("windows-31j", &status), &ucnv_close);
  if (U_FAILURE(status)) return std::nullopt;
  // ICU substitutes a replacement character by default. Stopping instead makes undecodable bytes a
  // failure, which is what lets decode_entry_name go on to code page 437.
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  // Two UTF-16 units per input byte plus spare room; a buffer that is too small would be reported
  // as a failed decode.
  std::u16string wide(raw.size() * 2 + 2, u'\0');
  const int32_t n = ucnv_toUChars(conv.get(), wide.data(), static_cast<int32_t>(wide.size()), raw.data(),
                                  static_cast<int32_t>(raw.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  for (int32_t i = 0; i < n; ++i) {
    char32_t cp = wide[static_cast<std::size_t>(i)];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The ++i
      // consumes the second unit.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[static_cast<std::size_t>(++i)] - 0xDC00);
    }
    support::append_utf8(out, cp);
  }
  return out;
}

bool reserved_device_name(std::string_view segment) {
  // Only the part before the first dot counts, in any ASCII case: "nul.tar.gz" is refused as NUL.
  const std::string stem = support::to_ascii_uppercase(segment.substr(0, segment.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$") {
    return true;
  }
  if (!stem.starts_with("COM") && !stem.starts_with("LPT")) return false;
  const std::string_view tail = std::string_view(stem).substr(3);
  if (tail.size() == 1) return tail[0] >= '1' && tail[0] <= '9';
  // The superscript digits take two bytes in UTF-8, so the one-byte test above misses them. COM0
  // and COM10 are not reserved.
  return tail == "\u00B9" || tail == "\u00B2" || tail == "\u00B3";
}

bool bad_segment(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return true;
  // Windows drops trailing spaces and dots, so "a." and "a" would name the same file there.
  if (s.back() == ' ' || s.back() == '.') return true;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto d = support::decode_utf8_at(s, i);
    const char32_t cp = d.code_point;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    if (cp < 0x80 && std::u32string_view(U"\"*:<>?|").find(cp) != std::u32string_view::npos) return true;
    // Steps at least one byte, so the loop ends even when the decoder reports length 0.
    i += d.length == 0 ? 1 : d.length;
  }
  return reserved_device_name(s);
}

}  // namespace

std::string decode_entry_name(std::string_view raw) {
  // The strictest test comes first. Code page 437 gives every byte a character and never fails, so
  // it has to be last.
  if (support::is_valid_utf8(raw)) return std::string(raw);
  if (auto sjis = decode_cp932(raw)) return *sjis;
  return cp437_to_utf8(raw);
}

std::string decode_entry_name_by_flag(std::string_view raw, std::uint16_t flags) {
  // Without bit 11 even bytes that are valid UTF-8 are read as code page 437, unlike in
  // decode_entry_name.
  if ((flags & 0x0800) != 0) return support::to_utf8_lossy(raw);
  return cp437_to_utf8(raw);
}

std::expected<std::string, std::string> normalize_entry_path(std::string_view name) {
  const auto unsafe = std::unexpected(std::string("zip_unsafe_path"));
  if (name.empty()) return unsafe;
  std::string path(name);
  // Done before splitting, so that "..\x" is seen as ".." and "x" and refused.
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  // One trailing slash, as directory entries have, is dropped: "a/b/" becomes "a/b". "a//" keeps
  // an empty last segment and is refused, as is "/a" for its empty first one.
  if (path.back() == '/') path.pop_back();
  if (path.empty() || path.size() > 2048) return unsafe;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view seg =
        std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (bad_segment(seg)) return unsafe;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return path;
}

bool is_zip_extension(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = last.rfind('.');
  // A leading dot starts a hidden name, not an extension: ".zip" is false, "x.tar.ZIP" true.
  if (dot == std::string_view::npos || dot == 0) return false;
  return support::equals_ignore_ascii_case(last.substr(dot + 1), "zip");
}

}  // namespace qor::acquisition
