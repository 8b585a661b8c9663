#pragma once
// Reading records straight from JSON text: the steps the codec shares between
// records, lists, maps and enumerations, on top of the lexer, each failing
// with the reader's message and position. Internal to the codec.
//
// Every step reports failure as false with the complete message in `err`.

#include <string>
#include <string_view>

#include "support/codec/codec.h"
#include "support/json/lexer.h"

namespace qor::codec::detail {

class TextIn {
 public:
  explicit TextIn(std::string_view text) : lex(text) {}

  support::json::Lexer lex;
  // The enumeration dialect of the record whose members are being read.
  EnumText enum_text = EnumText::tokens;

  // `message` placed after the bytes consumed so far.
  std::string here(std::string_view message) const { return lex.error(message).message; }
  // `message` placed on the byte that was only peeked at (or at the end).
  std::string at_peek(std::string_view message) const { return lex.peek_error(message).message; }

  // Skips white space and sets `c` to the next byte; at the end of the text
  // fails with "EOF while parsing a value".
  bool peek_value(char& c, std::string& err);

  // The message for a value of the wrong type where `expected` was wanted,
  // with the value's first byte peeked: scalars are read so the message can
  // name them; a bracket is named but not consumed.
  std::string invalid_type(std::string_view expected);

  // Opens the array or object whose bracket is peeked: depth check, then
  // the bracket is consumed.
  bool open(std::string& err);
  // Inside an array: sets `more` when an element follows.
  bool next_element(bool& first, bool& more, std::string& err);
  // Consumes ']' (or fails on leftovers: "trailing comma", "trailing
  // characters") and closes the array.
  bool close_array(std::string& err);
  // Inside an object: sets `more` and reads the key when a member follows.
  bool next_key(bool& first, bool& more, std::string& key, std::string& err);
  // Consumes the ':' after a key.
  bool colon(std::string& err);
  // Consumes '}' and closes the object.
  bool close_object(std::string& err);

  // Reads one whole JSON value, with the reader's depth and syntax rules; a
  // key repeated in one object keeps its last value.
  bool read_value(Value& out, std::string& err);
};

}  // namespace qor::codec::detail
