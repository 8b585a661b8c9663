/*
 * Implements case mapping, trimming, NFKC, ASCII-only comparison and truncation for UTF-8 text.
 * The Unicode mappings first replace ill-formed bytes, then hand the text to ICU, and end the
 * program if ICU reports a failure. Trimming and truncation decode one sequence at a time, while
 * the ASCII functions work byte by byte without decoding. No function keeps state between calls.
 */
#include "support/text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "support/utf8.h"

namespace qor::support {

namespace {

[[noreturn]] void icu_failure(const char* what, UErrorCode status) {
  std::fprintf(stderr, "ICU %s failed: %s\n", what, u_errorName(status));
  std::abort();
}

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// ICU measures texts in int32_t.
icu::StringPiece piece(std::string_view text) {
  // Checked before the cast below, which could otherwise turn a large size into a negative length.
  if (text.size() > static_cast<std::size_t>(INT32_MAX))
    icu_failure("text size", U_INDEX_OUTOFBOUNDS_ERROR);
  return icu::StringPiece(text.data(), static_cast<int32_t>(text.size()));
}

// ICU's own repair of ill-formed bytes may differ from ours; repair first so
// every text we build replaces the same sequences.
icu::UnicodeString from_utf8_repaired(std::string_view text) {
  // The size limit applies to the text after repair, which can be longer: a single 0xFF byte
  // becomes the three bytes of U+FFFD.
  if (is_valid_utf8(text)) return icu::UnicodeString::fromUTF8(piece(text));
  return icu::UnicodeString::fromUTF8(piece(to_utf8_lossy(text)));
}

// Bytes of multi-byte UTF-8 sequences lie outside both letter ranges, so folding byte by byte
// leaves them intact.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

}  // namespace

std::string to_lowercase(std::string_view text) {
  icu::UnicodeString s = from_utf8_repaired(text);
  s.toLower(icu::Locale::getRoot());
  // ICU marks a string bogus when it cannot allocate the result; without this check the failure
  // would pass for an empty text.
  if (s.isBogus()) icu_failure("lowercase mapping", U_MEMORY_ALLOCATION_ERROR);
  return to_utf8(s);
}

std::string to_uppercase(std::string_view text) {
  icu::UnicodeString s = from_utf8_repaired(text);
  s.toUpper(icu::Locale::getRoot());
  if (s.isBogus()) icu_failure("uppercase mapping", U_MEMORY_ALLOCATION_ERROR);
  return to_utf8(s);
}

bool is_white_space(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE); }

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Decoded d = decode_utf8_at(text, i);
    // An ill-formed sequence ends the trimming, so it stays in the result with everything after
    // it.
    if (!d.valid || !is_white_space(d.code_point)) break;
    i += d.length;
  }
  return text.substr(i);
}

// Works backwards one sequence at a time. For a trailing U+3000 (E3 80 80), start moves back over
// two continuation bytes to E3, the decoded length 3 reaches end exactly, and all three bytes go.
std::string_view trim_white_space_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last sequence (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const Utf8Decoded d = decode_utf8_at(text.substr(0, end), start);
    // The length test catches stray continuation bytes: in " \x80" the step back lands on the
    // space, whose length 1 does not reach end, so the stray byte is kept.
    if (!d.valid || start + d.length != end || !is_white_space(d.code_point)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

bool is_blank(std::string_view text) { return trim_white_space_start(text).empty(); }

std::string to_nfkc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) icu_failure("NFKC data", status);
  // ICU would pass ill-formed bytes through; repair them first.
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = to_utf8_lossy(text);
    // The view now points into repaired, which is declared outside this block so that it lives
    // through the normalisation.
    text = repaired;
  }
  std::string out;
  // The size is only an initial capacity; out still grows where NFKC lengthens the text, as when
  // one character becomes four.
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  nfkc->normalizeUTF8(0, piece(text), sink, nullptr, status);
  if (U_FAILURE(status)) icu_failure("NFKC normalisation", status);
  return out;
}

std::string to_ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string to_ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  // Folding ASCII letters keeps the length, so different sizes can never match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

int compare_ignore_ascii_case(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Comparing as unsigned puts non-ASCII bytes after ASCII ones even where char is signed.
    const auto x = static_cast<unsigned char>(ascii_lower(a[i]));
    const auto y = static_cast<unsigned char>(ascii_lower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  // With the common part equal, the shorter text sorts first: "ABC" before "abcd".
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool is_control_character(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

std::string truncate_text(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  for (const Utf8View::Item& c : Utf8View(text)) {
    if (kept == limit) break;
    // Skipped before counting: with limit 2, "a\r\tb" keeps "a", drops two characters, and still
    // has room for "b".
    if (c.code_point != U'\n' && is_control_character(c.code_point)) continue;
    if (c.valid) {
      out.append(text.substr(c.offset, c.length));
    } else {
      // Each ill-formed item uses up one character of the limit, like a valid one.
      append_utf8(out, REPLACEMENT_CHARACTER);
    }
    ++kept;
  }
  return out;
}

}  // namespace qor::support
