/*
 * Builds double-quoted, escaped text byte by byte. quoted wraps append_quoted, and quoted_os_text
 * passes one decoded sequence at a time through quoted, so all of them share one set of escapes.
 */
#include "support/quoted.h"

#include <fmt/format.h>

#include "support/utf8.h"

namespace qor::support {

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // Tested on the unsigned value: where char is signed, bytes from 0x80 up are negative and
        // would pass for control characters.
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

std::string quoted_os_text(std::string_view bytes) {
  std::string out = "\"";
  std::size_t at = 0;
  while (at < bytes.size()) {
    const Utf8Decoded d = decode_utf8_at(bytes, at);
    if (d.valid) {
      const std::string piece = quoted(bytes.substr(at, d.length));
      // piece has its own pair of quotes; the offset and count keep only the text between them.
      out.append(piece, 1, piece.size() - 2);
    } else {
      for (std::size_t i = 0; i < d.length; ++i) {
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(bytes[at + i]));
      }
    }
    at += d.length;
  }
  out += '"';
  return out;
}

}  // namespace qor::support
