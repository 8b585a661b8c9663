#pragma once
// Byte-level JSON reading shared by the value reader (json.h), the frame
// reader (frame.h) and the record codec's direct-from-text decoder. The lexer
// knows JSON syntax and produces the reader's error texts with their
// positions; it builds no values.
//
// Positions follow the reader's messages. A position is derived from a byte
// offset i of the text: line = 1 + the number of line feeds before i, column =
// i minus the offset of the first byte of that line. Two offsets are used:
//   error()      -> the bytes consumed so far (the fault was found after
//                   taking the offending byte, or at the end of the text);
//   peek_error() -> one byte further, capped at the end of the text (the
//                   fault is the byte that was only looked at).
// So empty input says "line 1 column 0", and "{} x" says "trailing characters
// at line 1 column 4". Every error text produced here already ends in
// " at line L column C".
//
// The input is raw bytes: string contents must be valid UTF-8 (checked when a
// string is read), anything else is the reader's "invalid unicode code point".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qor::support::json {

struct JsonError {
  std::string message;  // complete text, position included where the reader gives one
};

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// A number as the reader classifies it: no fraction and no exponent and fits
// u64 -> unsigned; negative and fits i64 -> signed; everything else (-0
// included, and integers too large for 64 bits) -> f64.
struct Number {
  enum class Kind { u64, i64, f64 } kind = Kind::u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

class Lexer {
 public:
  // `text` must outlive the lexer. `max_depth` is the number of nested
  // arrays/objects allowed (the outermost counts as one).
  explicit Lexer(std::string_view text, std::size_t max_depth = 127)
      : text_(text), max_depth_(max_depth) {}

  // Skips space, tab, line feed and carriage return, then returns the next
  // byte without consuming it, or none at the end of the text.
  std::optional<char> peek_nonspace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++pos_;
    }
    return std::nullopt;
  }
  // The next byte without skipping anything, or none at the end.
  std::optional<char> peek() const {
    if (pos_ < text_.size()) return text_[pos_];
    return std::nullopt;
  }
  // Consumes one byte (which the caller has peeked).
  void advance() { ++pos_; }
  // Consumes the next byte if it equals `c` (no whitespace skipping).
  bool consume(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Position after the bytes consumed so far.
  Position position() const { return position_of(pos_); }
  // Position of the next byte (one past the consumed bytes, capped at the end).
  Position peek_position() const {
    return position_of(pos_ < text_.size() ? pos_ + 1 : text_.size());
  }
  std::size_t offset() const { return pos_; }
  bool at_end() const { return pos_ >= text_.size(); }
  std::size_t depth() const { return depth_; }

  // `message` + " at line L column C" at position().
  JsonError error(std::string_view message) const;
  // The same at peek_position().
  JsonError peek_error(std::string_view message) const;
  // The same at a position saved earlier.
  JsonError error_at(std::string_view message, Position at) const;

  // With the opening quote peeked (not consumed): reads the whole string up
  // to and including the closing quote, decoding escapes, checking UTF-8 and
  // surrogate pairs. Errors: "EOF while parsing a string", "invalid escape",
  // "lone leading surrogate in hex escape", "unexpected end of hex escape",
  // "control character (\u0000-\u001F) found while parsing a string", and
  // "invalid unicode code point" (invalid UTF-8, reported after the closing
  // quote).
  std::expected<std::string, JsonError> read_string();
  // The same, writing into `out` (cleared first) so its buffer can be reused.
  std::expected<void, JsonError> read_string_into(std::string& out);

  // With '-' or a digit peeked: reads one number. Errors: "invalid number",
  // "EOF while parsing a value", "number out of range" (a float that would be
  // infinite; one too small for a double reads as zero). Floats are
  // correctly rounded.
  std::expected<Number, JsonError> read_number();

  // With the first letter of true/false/null peeked: reads the literal and
  // returns 't', 'f' or 'n'. Errors: "expected ident", "EOF while parsing a value".
  std::expected<char, JsonError> read_literal();

  // Whether a skipped value's arrays and objects count towards the depth
  // limit. Members that a record skips are exempt (their value is dropped
  // unread); skipping never recurses, so an uncounted value of any depth is
  // safe.
  enum class SkipDepth { counted, uncounted };
  // Skips whitespace and reads and discards one complete value of any kind
  // (for skipped members), with the same checks as reading it, and the depth
  // limit unless `depth` is uncounted. Errors as for reading; besides "EOF
  // while parsing a value" and "expected value" (peek_error) when no value
  // starts here.
  std::expected<void, JsonError> skip_value(SkipDepth depth = SkipDepth::counted);

  // Depth bookkeeping around each array/object. Call enter() with the
  // opening bracket peeked, before consuming it: it fails with "recursion
  // limit exceeded" (at the bracket) when the limit would be passed. Call
  // leave() after the closing bracket.
  std::expected<void, JsonError> enter();
  void leave() { --depth_; }

  // Inside an array whose '[' was consumed. `first` starts true and is kept
  // by the caller. Returns true when an element follows (positioned at it,
  // after any comma), false when ']' is next (not consumed; call
  // end_array()). Errors: "EOF while parsing a list", "trailing comma",
  // "EOF while parsing a value", "expected `,` or `]`".
  std::expected<bool, JsonError> array_has_next(bool& first);
  // Expects ']' (after whitespace) and consumes it. Where a fixed-length
  // reader stopped early: a ',' gives "trailing comma" when ']' follows it,
  // else "trailing characters"; any other byte "trailing characters"; the
  // end "EOF while parsing a list".
  std::expected<void, JsonError> end_array();

  // Inside an object whose '{' was consumed. `first` starts true and is kept
  // by the caller. Returns true with the next member name in `key` (the
  // closing quote consumed, the ':' not yet), false when '}' is next (not
  // consumed; call end_object()). Errors: "EOF while parsing an object",
  // "expected `,` or `}`", "trailing comma", "key must be a string",
  // "EOF while parsing a value", and the string errors.
  std::expected<bool, JsonError> object_next_key(bool& first, std::string& key);
  // After a member name: skips whitespace and consumes ':'. Errors:
  // "expected `:`", "EOF while parsing an object".
  std::expected<void, JsonError> object_colon();
  // Expects '}' (after whitespace) and consumes it. Otherwise ',' gives
  // "trailing comma", another byte "trailing characters", the end
  // "EOF while parsing an object".
  std::expected<void, JsonError> end_object();

  // After the top-level value: only whitespace may follow, else
  // "trailing characters" (at the offending byte).
  std::expected<void, JsonError> finish();

 private:
  Position position_of(std::size_t offset) const;
  std::expected<void, JsonError> read_escape(std::string& out);
  std::expected<std::uint16_t, JsonError> read_hex4();

  std::string_view text_;    // the whole input; outlives the lexer
  std::size_t pos_ = 0;      // bytes consumed so far, <= text_.size()
  std::size_t depth_ = 0;    // arrays/objects currently open, <= max_depth_
  std::size_t max_depth_;    // limit for depth_
};

}  // namespace qor::support::json
