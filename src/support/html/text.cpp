#include "support/html/text.h"

#include <unicode/utf8.h>

#include "support/html/selector.h"
#include "support/text.h"

namespace qor::support::html {
namespace {

// Decodes the code point at byte `i`; sets `next` past it. Invalid bytes
// decode as a negative value (never white space).
UChar32 decode_at(std::string_view s, std::size_t i, std::size_t& next) {
  auto len = static_cast<int32_t>(s.size());
  auto pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, len, c);
  next = static_cast<std::size_t>(pos);
  return c;
}

bool white_at(std::string_view s, std::size_t i, std::size_t& next) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {  // fast path: ASCII White_Space is \t \n \v \f \r and space
    next = i + 1;
    return b == ' ' || (b >= 0x09 && b <= 0x0D);
  }
  UChar32 c = decode_at(s, i, next);
  return c >= 0 && support::is_white_space(static_cast<char32_t>(c));
}

}  // namespace

std::vector<std::string_view> text_pieces(Node n) {
  std::vector<std::string_view> out;
  for_each_descendant(n, [&](Node d) {
    if (d->type == GUMBO_NODE_TEXT || d->type == GUMBO_NODE_WHITESPACE ||
        d->type == GUMBO_NODE_CDATA)
      out.emplace_back(d->v.text.text);
    return true;
  });
  return out;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    std::size_t next;
    bool white = white_at(s, i, next);
    if (white && in_word) {
      words.push_back(s.substr(start, i - start));
      in_word = false;
    } else if (!white && !in_word) {
      start = i;
      in_word = true;
    }
    i = next;
  }
  if (in_word) words.push_back(s.substr(start));
  return words;
}

std::string normalized_text(Node n) {
  // Joining the pieces with a space and then splitting at white space is the
  // same as splitting every piece on its own.
  std::string out;
  for (auto piece : text_pieces(n)) {
    for (auto w : split_white_space(piece)) {
      if (!out.empty()) out += ' ';
      out += w;
    }
  }
  return out;
}

}  // namespace qor::support::html
