#include "acquisition/terms/vn3_text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdlib>
#include <cstdio>
#include <unordered_map>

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
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0;
}

// Decodes one character at `i`, advancing it; invalid bytes read as U+FFFD.
UChar32 next_char(std::string_view s, std::size_t& i) {
  UChar32 c = 0;
  auto len = static_cast<int32_t>(s.size());
  auto idx = static_cast<int32_t>(i);
  U8_NEXT(s.data(), idx, len, c);
  i = static_cast<std::size_t>(idx);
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

// Appends the compact form of one UTF-16 text (already normalised).
void append_compact(std::string& out, const icu::UnicodeString& u) {
  const char16_t* p = u.getBuffer();
  int32_t n = u.length();
  for (int32_t i = 0; i < n;) {
    UChar32 c = 0;
    U16_NEXT(p, i, n, c);
    if (!is_white_space(c)) append_utf8(out, c);
  }
}

// Compact form of a single character normalised on its own. Most characters
// have no decomposition and stand for themselves; the rest are cached, since
// a document repeats the same few.
class CharCompactor {
 public:
  std::string_view compact(UChar32 c) {
    icu::UnicodeString decomposition;
    if (!nfkc().getDecomposition(c, decomposition)) {
      single_.clear();
      if (!is_white_space(c)) append_utf8(single_, c);
      return single_;
    }
    auto it = cache_.find(c);
    if (it != cache_.end()) return it->second;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString normalised = nfkc().normalize(icu::UnicodeString(c), status);
    std::string out;
    if (U_SUCCESS(status)) append_compact(out, normalised);
    return cache_.emplace(c, std::move(out)).first->second;
  }

 private:
  std::string single_;
  std::unordered_map<UChar32, std::string> cache_;
};

bool fold_equal(char a, char b) {
  auto lower = [](char x) { return (x >= 'A' && x <= 'Z') ? static_cast<char>(x - 'A' + 'a') : x; };
  return lower(a) == lower(b);
}

}  // namespace

std::string compact_vn3_text(std::string_view text) {
  // Ill-formed bytes become U+FFFD, as in the per-character form.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString normalised = nfkc().normalize(u, status);
  std::string out;
  if (U_SUCCESS(status)) append_compact(out, normalised);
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
    c.starts.insert(c.starts.end(), piece.size(), static_cast<std::uint32_t>(start));
    c.ends.insert(c.ends.end(), piece.size(), static_cast<std::uint32_t>(i));
  }
  return c;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t i = begin;
    if (!is_white_space(next_char(s, i))) break;
    begin = i;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t i = end - 1;
    while (i > begin && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    std::size_t j = i;
    if (!is_white_space(next_char(s, j))) break;
    end = i;
  }
  return s.substr(begin, end - begin);
}

std::string input_span(const Vn3CompactText& c, std::size_t start, std::size_t end) {
  if (end > c.text.size()) end = c.text.size();
  if (start >= end) return {};
  std::size_t from = c.starts[start];
  std::size_t to = c.ends[end - 1];
  if (to <= from) return {};
  return std::string(trim_white_space(c.input.substr(from, to - from)));
}

bool ascii_prefix_fold(std::string_view prefix, std::string_view s) {
  if (prefix.size() > s.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (!fold_equal(prefix[i], s[i])) return false;
  }
  return true;
}

bool is_none_text(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kNone = {"none", "none.", "なし", "無し",
                                                             "nospecialnotes."};
  std::string compact = compact_vn3_text(text);
  if (compact.empty()) return true;
  for (auto word : kNone) {
    if (word.size() == compact.size() && ascii_prefix_fold(word, compact)) return true;
  }
  return false;
}

std::string_view first_chars(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < s.size(); ++n) next_char(s, i);
  return s.substr(0, i);
}

}  // namespace qor::acquisition
