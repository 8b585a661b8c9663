/*
 * Turns bytes into code points and back, one sequence at a time. Validation, lossy repair,
 * counting and the iterator share decode_utf8_at and move through a text by adding the length it
 * returns to their offset. That length is at least 1 even for ill-formed input, so these walks
 * end. append_utf8 works in the other direction and also writes the replacement during repair.
 * Nothing is kept between calls apart from an iterator's current item.
 */
#include "support/utf8.h"

#include <cstdint>
#include <cstring>

namespace qor::support {

namespace {

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

}  // namespace

Utf8Decoded decode_utf8_at(std::string_view bytes, std::size_t offset) {
  const std::size_t left = bytes.size() - offset;
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[offset + i]); };
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t need;          // continuation bytes after the lead
  unsigned char lo = 0x80;   // allowed range of the first continuation byte,
  unsigned char hi = 0xBF;   // narrowed to exclude overlongs, surrogates, > U+10FFFF
  char32_t cp;
  if (in(b0, 0xC2, 0xDF)) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 2;
    cp = b0 & 0x0F;
    // A second byte below A0 would give a value that fits in two bytes: E0 9F BF would be 0x7FF.
    // For ED, a second byte from A0 up would land on D800 or above.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {};  // a continuation byte, C0, C1 or F5-FF never starts a sequence
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // The end is tested before the byte is read, so a cut sequence never reads past the text. In
    // both failure returns i counts the bytes accepted so far and leaves out the offending one,
    // which is then decoded afresh: E2 82 61 gives length 2, then "a".
    if (i >= left) return {REPLACEMENT_CHARACTER, i, false, true};
    const unsigned char b = at(i);
    if (i == 1 ? !in(b, lo, hi) : !in(b, 0x80, 0xBF)) return {REPLACEMENT_CHARACTER, i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII runs are the common case: passed over eight bytes at a time.
    std::uint64_t word = 0;
    // The length test must come first, since the copy reads eight bytes. memcpy allows any
    // alignment, and the mask looks at the top bit of each byte, so byte order does not matter.
    if (i + 8 <= bytes.size() && (std::memcpy(&word, bytes.data() + i, 8), (word & 0x8080808080808080u) == 0)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Decoded d = decode_utf8_at(bytes, i);
    if (!d.valid) {
      return Utf8Error{i, d.incomplete ? std::nullopt : std::optional<std::size_t>(d.length)};
    }
    i += d.length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) { return !check_utf8(bytes).has_value(); }

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Decoded d = decode_utf8_at(bytes, i);
    if (d.valid) {
      out.append(bytes.substr(i, d.length));
    } else {
      append_utf8(out, REPLACEMENT_CHARACTER);
    }
    i += d.length;
  }
  return out;
}

std::size_t count_scalar_values(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    i += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : decode_utf8_at(text, i).length;
    ++count;
  }
  return count;
}

void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = REPLACEMENT_CHARACTER;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string encode_utf8(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

void Utf8View::iterator::load(std::size_t offset) {
  // The end item has length 0 and an offset held at the text size, so it compares equal to end()
  // and incrementing it again leaves it there.
  if (offset >= text_.size()) {
    item_ = Item{REPLACEMENT_CHARACTER, text_.size(), 0, false};
    return;
  }
  const Utf8Decoded d = decode_utf8_at(text_, offset);
  item_ = Item{d.code_point, offset, d.length, d.valid};
}

}  // namespace qor::support
