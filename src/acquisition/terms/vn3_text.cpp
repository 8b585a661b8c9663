/*
 * Turns text into compact form, meaning NFKC without white space, and maps positions in that form
 * back to the input. compact_vn3_text normalises a text as a whole and keeps no positions.
 * Vn3CompactText::build goes character by character and records, for each byte of the compact
 * text, where its source character starts and ends; input_span uses these arrays to cut the
 * matching piece from the input.
 */
#include "acquisition/terms/vn3_text.h"

#include <unicode/normalizer2.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "support/text.h"

namespace qor::acquisition {
namespace {

const icu::Normalizer2& nfkc() {
  static const icu::Normalizer2* n = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* p = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status) || p == nullptr) {
      std::fprintf(stderr, "NFKC normaliser unavailable: %s\n", u_errorName(status));
      std::abort();
    }
    return p;
  }();
  return *n;
}

bool is_white_space(UChar32 c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return support::is_white_space(static_cast<char32_t>(c));
}

// Decodes one character at `i`, advancing it; ill-formed bytes read as U+FFFD.
UChar32 next_char(std::string_view s, std::size_t& i) {
  UChar32 c = 0;
  auto len = static_cast<int32_t>(s.size());
  auto idx = static_cast<int32_t>(i);
  U8_NEXT(s.data(), idx, len, c);
  i = static_cast<std::size_t>(idx);
  // U8_NEXT leaves a negative value for ill-formed bytes but still moves at least one byte on, so
  // the loops that call this come to an end.
  return c < 0 ? 0xFFFD : c;
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(buf, n, U8_MAX_LENGTH, c, error);
  (void)error;  // c is a valid scalar value and buf is large enough
  out.append(buf, static_cast<std::size_t>(n));
}

// Appends the characters of a UTF-8 text that are not White_Space.
void append_without_white_space(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    if (!is_white_space(next_char(text, i))) out.append(text.substr(start, i - start));
  }
}

// Compact form of a single non-ASCII character normalised on its own. Most
// characters have no decomposition and stand for themselves; the rest are
// cached, since a document repeats the same few.
class CharCompactor {
 public:
  // The view points into `single_` or the cache, and the next call may overwrite `single_`, so the
  // caller must copy it first. White space gives an empty view: U+3000 decomposes to a space,
  // which is then dropped.
  std::string_view compact(UChar32 c) {
    icu::UnicodeString decomposition;
    if (!nfkc().getDecomposition(c, decomposition)) {
      single_.clear();
      if (!is_white_space(c)) append_utf8(single_, c);
      return single_;
    }
    auto it = cache_.find(c);
    if (it != cache_.end()) return it->second;
    std::string one;
    append_utf8(one, c);
    std::string out;
    append_without_white_space(out, support::to_nfkc(one));
    return cache_.emplace(c, std::move(out)).first->second;
  }

 private:
  std::string single_;
  std::unordered_map<UChar32, std::string> cache_;
};

}  // namespace

std::string compact_vn3_text(std::string_view text) {
  std::string out;
  append_without_white_space(out, support::to_nfkc(text));
  return out;
}

Vn3CompactText Vn3CompactText::build(std::string_view input) {
  Vn3CompactText c;
  c.input = input;
  c.text.reserve(input.size());
  c.starts.reserve(input.size());
  c.ends.reserve(input.size());
  CharCompactor compactor;
  for (std::size_t i = 0; i < input.size();) {
    std::size_t start = i;
    auto byte = static_cast<unsigned char>(input[i]);
    if (byte < 0x80) {
      // ASCII stands for itself under NFKC.
      ++i;
      if (!is_white_space(byte)) {
        c.text.push_back(static_cast<char>(byte));
        c.starts.push_back(static_cast<std::uint32_t>(start));
        c.ends.push_back(static_cast<std::uint32_t>(i));
      }
      continue;
    }
    UChar32 ch = next_char(input, i);
    std::string_view piece = compactor.compact(ch);
    c.text.append(piece);
    // One entry per byte of the piece keeps `starts` and `ends` as long as `text`. For "Ａ b" the
    // text is "Ab", with starts 0 and 4 and ends 3 and 5, as the full-width letter takes three
    // bytes.
    c.starts.insert(c.starts.end(), piece.size(), static_cast<std::uint32_t>(start));
    c.ends.insert(c.ends.end(), piece.size(), static_cast<std::uint32_t>(i));
  }
  return c;
}

std::string input_span(const Vn3CompactText& c, std::size_t start, std::size_t end) {
  if (end > c.text.size()) end = c.text.size();
  if (start >= end) return {};
  // `start` and `end` count bytes of the compact text. If ㈱ at offset 0 became "(株)", its five
  // bytes all carry start 0 and end 3, so a range over part of them still gives the whole
  // character.
  std::size_t from = c.starts[start];
  std::size_t to = c.ends[end - 1];
  if (to <= from) return {};
  return std::string(support::trim_white_space(c.input.substr(from, to - from)));
}

bool is_none_text(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kNone = {"none", "none.", "なし", "無し",
                                                             "nospecialnotes."};
  // Compacting first is why the listed words hold no spaces: "No special notes." becomes
  // "Nospecialnotes." and matches regardless of case. Blank text counts as none.
  std::string compact = compact_vn3_text(text);
  if (compact.empty()) return true;
  for (auto word : kNone) {
    if (support::equals_ignore_ascii_case(word, compact)) return true;
  }
  return false;
}

std::string_view first_chars(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0;
  // Counts code points, not bytes, so the cut never falls inside a character: two characters of
  // "利用x" are six bytes. A shorter text comes back whole.
  for (std::size_t n = 0; n < max_chars && i < s.size(); ++n) next_char(s, i);
  return s.substr(0, i);
}

}  // namespace qor::acquisition
