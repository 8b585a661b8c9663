#pragma once
// Byte-level JSON reading shared by the value reader (json.h) and the record
// codec's direct-from-text decoder. The lexer knows JSON syntax and produces
// the reader's error texts with their positions; it builds no values.
//
// Positions follow the reader's messages: line counted from 1, column = the
// number of bytes consumed on the current line (so an error found before any
// byte of a line was consumed says column 0). Every error text produced here
// already ends in " at line L column C".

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
  explicit Lexer(std::string_view text, std::size_t max_depth = 127);

  // Skips space, tab, line feed and carriage return, then returns the next
  // byte without consuming it, or none at the end of the text.
  std::optional<char> peek_nonspace();
  // The next byte without skipping anything, or none at the end.
  std::optional<char> peek() const;
  // Consumes one byte (which the caller has peeked).
  void advance();
  // Consumes the next byte if it equals `c` (no whitespace skipping).
  bool consume(char c);

  Position position() const;
  std::size_t offset() const { return pos_; }
  bool at_end() const { return pos_ >= text_.size(); }

  // `message` + " at line L column C" at the current position.
  JsonError error(std::string_view message) const;
  // The same at a position saved earlier.
  JsonError error_at(std::string_view message, Position at) const;

  // With the opening quote peeked (not consumed): reads the whole string,
  // decoding escapes, checking UTF-8 and surrogate pairs. Errors: "EOF while
  // parsing a string", "invalid escape", "invalid unicode code point",
  // "lone leading surrogate in hex escape", "unexpected end of hex escape",
  // "control character (\u0000-\u001F) found while parsing a string",
  // "invalid UTF-8".
  std::expected<std::string, JsonError> read_string();

  // With '-' or a digit peeked: reads one number. Errors: "invalid number",
  // "EOF while parsing a value", "number out of range".
  std::expected<Number, JsonError> read_number();

  // With the first letter of true/false/null peeked: reads the literal and
  // returns 't', 'f' or 'n'. Errors: "expected ident", "EOF while parsing a value".
  std::expected<char, JsonError> read_literal();

  // Reads and discards one complete value of any kind (for skipped members),
  // with the same checks and depth limit as reading it.
  std::expected<void, JsonError> skip_value();

  // Depth bookkeeping around each array/object: enter() fails with
  // "recursion limit exceeded" when the limit is passed.
  std::expected<void, JsonError> enter();
  void leave();

  // After the top-level value: only whitespace may follow, else
  // "trailing characters".
  std::expected<void, JsonError> finish();

 private:
  std::string_view text_;   // the whole input; outlives the lexer
  std::size_t pos_ = 0;     // bytes consumed so far
  std::size_t line_ = 1;    // line of pos_, from 1
  std::size_t line_start_ = 0;  // offset of the first byte of line_
  std::size_t depth_ = 0;   // arrays/objects currently open
  std::size_t max_depth_;   // limit for depth_
};

}  // namespace qor::support::json
