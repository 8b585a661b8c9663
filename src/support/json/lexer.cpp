/*
 * Reads JSON text through one cursor, pos_, that moves forward and is not rewound, not even after
 * an error. Strings, numbers and literals are decoded whole, while containers are stepped through
 * by the caller: enter(), move past the opening bracket, ask array_has_next() or object_next_key()
 * before each element, then end_array() or end_object(), and leave(). The two asking methods do
 * not consume the closing bracket, so the end call has to follow. skip_value() runs this whole
 * sequence itself. Failures come back as JsonError values whose line and column are worked out
 * from the offset at that moment.
 */
#include "support/json/lexer.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

namespace qor::support::json {
namespace {

// These texts reach the caller with the position appended by error_at(), so rewording one changes
// the visible message; the reader's tests compare whole messages.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hex digit; read_hex4() relies on the negative value to notice it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to 0x10FFFF that is no surrogate, which read_escape() ensures before
// calling. Example: 0xE9 takes the two-byte branch and gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 =
// 0xA9.
void append_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  // Unsigned bytes matter: where char is signed, bytes from 0x80 up would be negative and fail the
  // range tests below.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII, and leads
    // above 0xF4 because they would pass U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop, which reads the len - 1 bytes after the lead without a bounds
    // check.
    if (static_cast<std::size_t>(end - p) < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    // The lead byte alone cannot rule out these forms. E0 80 AF decodes to 0x2F, which is below
    // 0x800 and so overlong; ED A0 80 decodes to 0xD800, a surrogate.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    p += len;
  }
  return true;
}

// Decimal exponent of the first significant digit of a number text that
// from_chars found out of range: > 0 means too large, otherwise too small.
std::int64_t magnitude(std::string_view num) {
  // Works on the digits alone, without floating point, because from_chars reports overflow and
  // underflow with the same error code.
  std::size_t i = 0;
  if (i < num.size() && num[i] == '-') ++i;
  std::int64_t int_digits = 0;  // significant digits before the point
  std::int64_t lead_zeros = 0;  // zeros after the point before the first significant digit
  bool seen = false;
  for (; i < num.size() && is_digit(num[i]); ++i) {
    if (num[i] != '0') seen = true;
    if (seen) ++int_digits;
  }
  if (i < num.size() && num[i] == '.') {
    for (++i; i < num.size() && is_digit(num[i]); ++i) {
      if (num[i] != '0') seen = true;
      if (!seen) ++lead_zeros;
    }
  }
  std::int64_t exp = 0;
  if (i < num.size() && (num[i] == 'e' || num[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < num.size() && (num[i] == '+' || num[i] == '-')) neg = num[i++] == '-';
    for (; i < num.size() && is_digit(num[i]); ++i) {
      // Further digits are dropped once exp has reached 10^12, so it cannot overflow, while its
      // sign and rough size still decide the result.
      if (exp < 1'000'000'000'000) exp = exp * 10 + (num[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // "1e400" gives 1 + 400 = 401, too large; "0.001e-400" has two zeros after the point and gives
  // -2 - 400 = -402, too small.
  return (int_digits > 0 ? int_digits : -lead_zeros) + exp;
}

}  // namespace

Position Lexer::position_of(std::size_t offset) const {
  std::string_view before = text_.substr(0, offset);
  std::size_t last_lf = before.rfind('\n');
  std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  Position p;
  p.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  p.column = offset - line_start;
  return p;
}

JsonError Lexer::error_at(std::string_view message, Position at) const {
  JsonError e;
  e.message.reserve(message.size() + 40);
  e.message.append(message);
  e.message.append(" at line ");
  e.message.append(std::to_string(at.line));
  e.message.append(" column ");
  e.message.append(std::to_string(at.column));
  return e;
}

// For a byte already consumed, while peek_error() is for one that was looked at but is still ahead
// of the cursor. Using the wrong one shifts the reported column by a byte.
JsonError Lexer::error(std::string_view message) const { return error_at(message, position()); }

JsonError Lexer::peek_error(std::string_view message) const {
  return error_at(message, peek_position());
}

std::expected<std::string, JsonError> Lexer::read_string() {
  std::string out;
  if (auto r = read_string_into(out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// The cursor must be on the opening quote, which is skipped unchecked. `out` is cleared first, so
// one buffer can serve many strings; after an error it may hold the part decoded so far.
std::expected<void, JsonError> Lexer::read_string_into(std::string& out) {
  out.clear();
  const char* data = text_.data();
  const std::size_t n = text_.size();
  ++pos_;  // the opening quote
  unsigned char high = 0;  // OR of the raw bytes copied: bit 7 set means non-ASCII was seen
  for (;;) {
    std::size_t i = pos_;
    while (i < n) {
      auto c = static_cast<unsigned char>(data[i]);
      // Stops at the bytes that need a decision; everything before them is copied in one append.
      if (c == '"' || c == '\\' || c < 0x20) break;
      high |= c;
      ++i;
    }
    out.append(data + pos_, i - pos_);
    pos_ = i;
    if (pos_ == n) return std::unexpected(error(kEofString));
    char c = data[pos_++];
    if (c == '"') break;
    // The scan stops at a quote, a backslash or a byte below 0x20, so what is neither of the first
    // two is a raw control character.
    if (c != '\\') {
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (auto r = read_escape(out); !r) return r;
  }
  // Escapes always yield well-formed UTF-8, so only raw non-ASCII bytes need
  // the check; the reader reports it after the closing quote.
  if ((high & 0x80) != 0 && !valid_utf8(out)) {
    // Checking the decoded text also catches a raw sequence cut short by an escape: a decoded
    // escape begins with ASCII or a lead byte, never with a continuation byte that could complete
    // it.
    return std::unexpected(error("invalid unicode code point"));
  }
  return {};
}

std::expected<std::uint16_t, JsonError> Lexer::read_hex4() {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return std::unexpected(error(kEofString));
  }
  std::uint16_t v = 0;
  bool ok = true;
  // All four bytes are consumed even when one is bad, so the error position is after the fourth.
  // The mask turns -1 into 15, which does no harm because `ok` discards the value.
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(text_[pos_ + k]);
    if (h < 0) ok = false;
    v = static_cast<std::uint16_t>((v << 4) | (h & 0xF));
  }
  pos_ += 4;
  if (!ok) return std::unexpected(error(kInvalidEscape));
  return v;
}

// Called with the backslash already consumed. Appends the decoded character, joining a surrogate
// pair into one code point.
std::expected<void, JsonError> Lexer::read_escape(std::string& out) {
  if (pos_ == text_.size()) return std::unexpected(error(kEofString));
  char c = text_[pos_++];
  switch (c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return std::unexpected(error(kInvalidEscape));
  }
  auto first = read_hex4();
  if (!first) return std::unexpected(std::move(first.error()));
  std::uint32_t n1 = *first;
  // A trailing surrogate with no leading one before it cannot be encoded in UTF-8 and is refused
  // under the same message.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return std::unexpected(error(kLoneSurrogate));
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(n1, out);
    return {};
  }
  // A leading surrogate must be followed at once by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (pos_ == text_.size()) return std::unexpected(error(kEofString));
    if (text_[pos_++] != expected) return std::unexpected(error(kEndOfHexEscape));
  }
  auto second = read_hex4();
  if (!second) return std::unexpected(std::move(second.error()));
  std::uint32_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(error(kLoneSurrogate));
  append_utf8((((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000, out);
  return {};
}

// Needs at least one byte at the cursor. Integers that fit become u64, or i64 when negative; a
// fraction, an exponent or too many digits makes an f64. The byte after the number is not judged:
// "1x" gives 1 and leaves the cursor on "x".
std::expected<Number, JsonError> Lexer::read_number() {
  const char* data = text_.data();
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  bool negative = false;
  if (data[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ == n) return std::unexpected(error(kEofValue));
  char c = data[pos_++];
  std::uint64_t mantissa = 0;
  bool overflow = false;
  if (c == '0') {
    // "01" is refused at its second digit, as JSON allows no leading zeros.
    if (pos_ < n && is_digit(data[pos_])) return std::unexpected(peek_error(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    mantissa = static_cast<std::uint64_t>(c - '0');
    while (pos_ < n && is_digit(data[pos_])) {
      auto d = static_cast<std::uint64_t>(data[pos_] - '0');
      // Tests before multiplying, so mantissa never wraps. At 1844674407370955161 a next digit 5
      // still fits and gives the 64-bit maximum, while 6 sets overflow. The remaining digits are
      // still consumed, since the float path reads them again from the text.
      if (!overflow && mantissa > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      if (!overflow) mantissa = mantissa * 10 + d;
      ++pos_;
    }
  } else {
    return std::unexpected(error(kInvalidNumber));
  }

  bool is_float = false;
  bool nonzero = mantissa != 0 || overflow;  // some significant digit seen
  if (pos_ < n && data[pos_] == '.') {
    ++pos_;
    std::size_t digits_from = pos_;
    while (pos_ < n && is_digit(data[pos_])) {
      if (data[pos_] != '0') nonzero = true;
      ++pos_;
    }
    // A point needs at least one digit after it: "1." at the end of the text is an EOF error,
    // "1.x" an invalid number.
    if (pos_ == digits_from) {
      return std::unexpected(peek_error(pos_ < n ? kInvalidNumber : kEofValue));
    }
    is_float = true;
  }
  if (pos_ < n && (data[pos_] == 'e' || data[pos_] == 'E')) {
    ++pos_;
    bool positive_exp = true;
    if (pos_ < n && (data[pos_] == '+' || data[pos_] == '-')) positive_exp = data[pos_++] == '+';
    if (pos_ == n) return std::unexpected(error(kEofValue));
    char e = data[pos_++];
    if (!is_digit(e)) return std::unexpected(error(kInvalidNumber));
    std::int64_t exp = e - '0';
    while (pos_ < n && is_digit(data[pos_])) {
      exp = exp * 10 + (data[pos_] - '0');
      ++pos_;
      // An exponent past the 32-bit range is infinite for a non-zero
      // mantissa (refused right after the digit that overflowed) and zero
      // otherwise.
      if (exp > std::numeric_limits<std::int32_t>::max()) {
        // A negative exponent goes on to the zero below even with significant digits:
        // 1e-9999999999 reads as 0.0. The remaining digits are skipped so that the cursor ends
        // after the number.
        if (nonzero && positive_exp) return std::unexpected(error("number out of range"));
        while (pos_ < n && is_digit(data[pos_])) ++pos_;
        Number z;
        z.kind = Number::Kind::f64;
        z.f = negative ? -0.0 : 0.0;
        return z;
      }
    }
    is_float = true;
  }

  Number num;
  if (!is_float && !overflow) {
    if (!negative) {
      num.kind = Number::Kind::u64;
      num.u = mantissa;
      return num;
    }
    // Negative zero fails the first test and falls through to the float path, which keeps its
    // sign. A magnitude above 2^63 does not fit i64 and becomes a float too.
    if (mantissa != 0 && mantissa <= (std::uint64_t{1} << 63)) {
      num.kind = Number::Kind::i64;
      num.i = static_cast<std::int64_t>(0 - mantissa);  // two's complement: 2^63 gives the minimum
      return num;
    }
  }
  num.kind = Number::Kind::f64;
  std::string_view span = text_.substr(start, pos_ - start);
  // Converts the whole text, sign included, rather than the mantissa gathered above, so digits
  // beyond 64 bits still count in the rounding.
  auto [ptr, ec] = std::from_chars(span.data(), span.data() + span.size(), num.f);
  if (ec == std::errc::result_out_of_range) {
    if (magnitude(span) > 0) return std::unexpected(error("number out of range"));
    // from_chars leaves num.f unchanged when out of range, so the zero for a value that is too
    // small, such as 1e-400, is set by hand.
    num.f = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != span.data() + span.size()) {
    return std::unexpected(error(kInvalidNumber));  // not reached: the span was checked above
  }
  return num;
}

// Returns the first letter, 't', 'f' or 'n', which is enough to tell the literals apart. What
// follows the word is left to the caller.
std::expected<char, JsonError> Lexer::read_literal() {
  char first = text_[pos_++];
  std::string_view rest = first == 't' ? "rue" : first == 'f' ? "alse" : "ull";
  if (first != 't' && first != 'f' && first != 'n') return std::unexpected(error("expected ident"));
  for (char expected : rest) {
    if (pos_ == text_.size()) return std::unexpected(error(kEofValue));
    if (text_[pos_++] != expected) return std::unexpected(error("expected ident"));
  }
  return first;
}

// Checks before counting, so exactly max_depth_ containers may be open. Call it before moving past
// the opening bracket, so that the error names that bracket, and pair each success with leave().
std::expected<void, JsonError> Lexer::enter() {
  if (depth_ >= max_depth_) return std::unexpected(peek_error("recursion limit exceeded"));
  ++depth_;
  return {};
}

// Set `first` to true before the first call. True means an element should follow, with the comma
// before it consumed; false leaves the cursor on "]". In "[,1]" the first call returns true, and
// the comma is then refused by whoever reads the value.
std::expected<bool, JsonError> Lexer::array_has_next(bool& first) {
  auto c = peek_nonspace();
  if (!c) return std::unexpected(peek_error(kEofList));
  if (*c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (*c != ',') return std::unexpected(peek_error("expected `,` or `]`"));
  ++pos_;
  auto d = peek_nonspace();
  if (!d) return std::unexpected(peek_error(kEofValue));
  if (*d == ']') return std::unexpected(peek_error(kTrailingComma));
  return true;
}

// After array_has_next() has returned false the bracket is there. The other branches matter to a
// caller that stops early: leaving "[1,2]" after the 1 gives "trailing characters".
std::expected<void, JsonError> Lexer::end_array() {
  auto c = peek_nonspace();
  if (!c) return std::unexpected(peek_error(kEofList));
  if (*c == ']') {
    ++pos_;
    return {};
  }
  if (*c == ',') {
    ++pos_;
    auto d = peek_nonspace();
    return std::unexpected(peek_error(d && *d == ']' ? kTrailingComma : kTrailingCharacters));
  }
  return std::unexpected(peek_error(kTrailingCharacters));
}

// On true the key has been read into `key`, replacing its contents, and the cursor is just after
// the closing quote, so object_colon() must come before the value. On false the cursor is on the
// closing brace.
std::expected<bool, JsonError> Lexer::object_next_key(bool& first, std::string& key) {
  auto c = peek_nonspace();
  if (!c) return std::unexpected(peek_error(kEofObject));
  if (*c == '}') return false;
  std::optional<char> next;
  // A comma before the first member takes the next branch instead, and so ends as "key must be a
  // string".
  if (*c == ',' && !first) {
    ++pos_;
    next = peek_nonspace();
  } else if (first) {
    first = false;
    next = c;
  } else {
    return std::unexpected(peek_error("expected `,` or `}`"));
  }
  if (!next) return std::unexpected(peek_error(kEofValue));
  if (*next == '"') {
    if (auto r = read_string_into(key); !r) return std::unexpected(std::move(r.error()));
    return true;
  }
  // An empty object has already returned above, so a brace seen here follows a comma.
  if (*next == '}') return std::unexpected(peek_error(kTrailingComma));
  return std::unexpected(peek_error("key must be a string"));
}

std::expected<void, JsonError> Lexer::object_colon() {
  auto c = peek_nonspace();
  if (!c) return std::unexpected(peek_error(kEofObject));
  if (*c != ':') return std::unexpected(peek_error("expected `:`"));
  ++pos_;
  return {};
}

std::expected<void, JsonError> Lexer::end_object() {
  auto c = peek_nonspace();
  if (!c) return std::unexpected(peek_error(kEofObject));
  if (*c == '}') {
    ++pos_;
    return {};
  }
  // Unlike end_array(), this reports a comma without looking at what comes after it.
  return std::unexpected(peek_error(*c == ',' ? kTrailingComma : kTrailingCharacters));
}

// Iterative, so that a deeply nested skipped value cannot exhaust the stack:
// the open containers are one bit each (object or array), and `first` is the
// state of the innermost one (a finished nested value is never its first).
std::expected<void, JsonError> Lexer::skip_value(SkipDepth depth) {
  // When counted, the skipped containers add to the lexer's own depth and share its limit with
  // those already open; otherwise nesting is limited by memory alone.
  const bool counted = depth == SkipDepth::counted;
  std::vector<bool> open;  // true: object
  bool first = true;
  // Strings and keys are decoded in full and then dropped, so a skipped value meets the same
  // escape and UTF-8 rules as one that is read.
  std::string scratch;
  for (;;) {
    // A value starts here.
    auto c = peek_nonspace();
    if (!c) return std::unexpected(peek_error(kEofValue));
    if (*c == '[' || *c == '{') {
      if (counted) {
        if (auto r = enter(); !r) return r;
      }
      ++pos_;
      open.push_back(*c == '{');
      first = true;
    } else if (*c == '"') {
      if (auto r = read_string_into(scratch); !r) return r;
    } else if (*c == 't' || *c == 'f' || *c == 'n') {
      if (auto r = read_literal(); !r) return std::unexpected(std::move(r.error()));
    } else if (*c == '-' || is_digit(*c)) {
      if (auto r = read_number(); !r) return std::unexpected(std::move(r.error()));
    } else {
      return std::unexpected(peek_error("expected value"));
    }
    // Close every container that ends here, up to one that goes on.
    for (;;) {
      // No container is open, so the value that just ended is the one to skip. For {"a":[1]} the
      // loop closes the array, then the object, and returns here.
      if (open.empty()) return {};
      if (open.back()) {
        auto more = object_next_key(first, scratch);
        if (!more) return std::unexpected(std::move(more.error()));
        if (*more) {
          if (auto r = object_colon(); !r) return r;
          break;
        }
        if (auto r = end_object(); !r) return r;
      } else {
        auto more = array_has_next(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (*more) break;
        if (auto r = end_array(); !r) return r;
      }
      open.pop_back();
      if (counted) leave();
      // The enclosing container has just received this value, so its next element needs a comma.
      // Without this, `first` could still be true after an empty container, and "[[] 1]" would
      // pass.
      first = false;
    }
  }
}

// For callers whose text must hold a single value: whitespace may remain, anything else is an
// error at its first byte.
std::expected<void, JsonError> Lexer::finish() {
  if (peek_nonspace()) return std::unexpected(peek_error(kTrailingCharacters));
  return {};
}

}  // namespace qor::support::json
