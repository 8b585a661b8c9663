#pragma once
// Reading records straight from JSON text: the token-level steps the codec
// shares between records, lists, maps and enumerations, each producing the
// reader's message with its position. Internal to the codec.
//
// Positions: an error about a token already consumed is placed after it; a
// token only peeked at (a wrong bracket, a missing comma) is counted in.

#include <string>
#include <string_view>

#include "support/codec/codec.h"
#include "support/json/lexer.h"

namespace qor::codec::detail {

class TextIn {
 public:
  explicit TextIn(std::string_view text) : lex(text), text_(text) {}

  support::json::Lexer lex;
  // The dialect of the record whose members are being read.
  EnumText enum_text = EnumText::tokens;

  // `message` placed at the current position.
  std::string here(std::string_view message) const { return lex.error(message).message; }
  // `message` placed on the byte that peek_nonspace() returned (or at the end).
  std::string at_peek(std::string_view message) const;

  // Skips white space and sets `c` to the next byte; at the end of the text
  // fails with "EOF while parsing a value".
  bool peek_value(char& c, std::string& err);

  // The message for a value of the wrong type where `expected` was wanted,
  // with the next token peeked: scalars are read so the message can name
  // them; a bracket is named but not consumed.
  std::string invalid_type(std::string_view expected);

  // List steps, with '[' already consumed. Sets `more` when an element
  // follows (consuming the comma before it); at ']' sets `more` false and
  // leaves the bracket for end_list.
  bool next_element(bool& first, bool& more, std::string& err);
  // After the last element wanted: consumes ']'; a comma and anything else
  // is "trailing comma" / "trailing characters".
  bool end_list(std::string& err);

  // Object steps, with '{' already consumed. Sets `more` and reads the key
  // when a member follows; at '}' sets `more` false and leaves the brace.
  bool next_key(bool& first, bool& more, std::string& key, std::string& err);
  // Consumes the ':' after a key.
  bool colon(std::string& err);

  // Reads one whole JSON value (with the reader's depth and syntax rules;
  // a repeated key keeps its last value).
  bool read_value(Value& out, std::string& err);

  // enter() on the lexer, with the error moved into `err`.
  bool enter(std::string& err);

 private:
  std::string_view text_;  // the whole input; outlives this reader
};

}  // namespace qor::codec::detail
