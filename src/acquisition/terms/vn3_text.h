#pragma once
// Text operations of the VN3 terms reader. The "compact form" of a text is
// its NFKC normalisation with every White_Space character removed; the VN3
// vocabulary is written in it and document text is compared in it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor::acquisition {

// The compact form of a whole text, normalised at once. Invalid UTF-8 bytes
// read as U+FFFD.
std::string compact_vn3_text(std::string_view text);

// The compact form of one input text built character by character, with the
// input extent of every compact byte, so that positions found in the compact
// text cut the input wording. Each input character is normalised on its own,
// so a combining sequence spread over two characters stays uncomposed.
struct Vn3CompactText {
  std::string text;                  // compact form
  std::vector<std::uint32_t> starts; // per byte of `text`: input offset of its character
  std::vector<std::uint32_t> ends;   // per byte of `text`: input offset just past it
  std::string_view input;            // the caller's text; must outlive this record

  // Builds the record for `input` (at most 4 GiB; callers cap far lower).
  static Vn3CompactText build(std::string_view input);
};

// The input wording behind compact positions [start, end): from the start of
// the character of byte `start` to the end of the character of byte end-1,
// White_Space trimmed at both ends. Empty when start >= end or start is not
// inside the compact text; `end` past the text is clamped.
std::string input_span(const Vn3CompactText& c, std::size_t start, std::size_t end);

// True when the compact form of `text` is empty or equals, ASCII letters
// compared regardless of case, one of "none", "none.", "なし", "無し",
// "nospecialnotes.".
bool is_none_text(std::string_view text);

// The first `max_chars` characters (code points) of a UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t max_chars);

}  // namespace qor::acquisition
