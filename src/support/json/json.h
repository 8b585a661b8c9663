#pragma once
// The system's JSON text: one value type (insertion-ordered), one reader and
// two writers whose bytes are fixed (escapes, number forms), and the
// fingerprint of a value.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "support/json/lexer.h"

namespace qor::support::json {

// Objects keep insertion order; unsigned, signed and float numbers stay apart.
using Value = nlohmann::ordered_json;

struct ReadOptions {
  std::size_t max_depth = 128;   // nested arrays/objects allowed, outermost included
  // "-0" is held as the signed integer 0, as every other number written
  // without fraction and exponent is held as an integer; by default it is
  // the float -0.0, as record decoders expect.
  bool integer_negative_zero = false;
};

// Reads one JSON text into a value. Whitespace may surround it; anything else
// after it is "trailing characters". A key repeated within one object keeps
// its last value at the position of its first occurrence. Strings must be
// valid UTF-8. Numbers are classified as Number (lexer.h) says. Errors carry
// the reader's message with " at line L column C".
std::expected<Value, JsonError> parse(std::string_view text, ReadOptions options = {});

// Reads one value at the lexer's position (leading whitespace skipped) with
// the rules of parse(), counting its depth on the lexer's limit, and leaves
// the lexer just after it; no check of what follows. For decoders that meet
// a raw JSON member while reading text.
std::expected<Value, JsonError> read_value(Lexer& lex);

// Receives the bytes of a streamed text in chunks.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes the next bytes; returns false when they could not be taken.
  virtual bool write(std::string_view bytes) = 0;
};

// Compact text: no whitespace; escapes: \" \\ \b \t \n \f \r, other control
// characters as \u00xx (lowercase hex), everything else (/, DEL, non-ASCII)
// as its UTF-8 bytes; integers in decimal; floats as write_f64. Members in
// the object's order. (Binary values, which no reader produces, are written
// as null.)
std::string write_compact(const Value& v);
// Appends the compact text to `out`.
void write_compact(const Value& v, std::string& out);
// Streams the compact text into `sink` in chunks of bounded size, without
// building the whole text. Returns false as soon as the sink refuses bytes.
bool write_compact(const Value& v, ByteSink& sink);
// Appends the compact text to `out`, and whenever `out` has grown past a
// chunk (64 KiB) hands all it holds (what it held before the call included)
// to `sink` and empties it: what is left at the end stays in `out`. Returns
// false once the sink refused bytes (it is offered none after that).
bool write_compact(const Value& v, std::string& out, ByteSink& sink);

// Canonical text: the compact text with the members of every object, at
// every depth, sorted by the bytes of their keys (a key that is a prefix of
// another comes first); arrays keep their order. Two values that differ only
// in member order have the same canonical text, which content digests hash.
std::string write_canonical(const Value& v);
// Appends the canonical text to `out`.
void write_canonical(const Value& v, std::string& out);

// Pretty text: two-space indent, "key": value, [] and {} for empty
// containers, same escapes and numbers as the compact form, no final newline.
std::string write_pretty(const Value& v);

// The one float form: shortest digits that read back to the same value;
// plain ("100.0", "12.5", "0.00001") for magnitudes from 1e-5 up to below
// 1e16, else exponent form without "+" or leading zeros ("1e16", "1.5e-7",
// "1.25e17"); zero is "0.0" ("-0.0" for negative zero). Non-finite values
// are written as null.
void write_f64(double d, std::string& out);
std::string write_f64(double d);

// Appends a JSON string literal (quotes included) for `s` with the escapes above.
void write_string(std::string_view s, std::string& out);

// "sha256:" + lowercase hex SHA-256 of write_compact(v); member order counts.
std::string digest_json_value(const Value& v);

// Member `key` of `object`, or null when `object` is no object or has no
// such member. Points into `object`.
const Value* member_of(const Value& object, std::string_view key);

// Removes member `key` from object `obj` the way the stores do it: the last
// member moves into the removed member's place; the others keep their order.
// Returns false (and changes nothing) when `obj` is not an object or lacks `key`.
bool remove_member_swap_last(Value& obj, std::string_view key);

// Equality that keeps integers and floats apart (1 != 1.0). Integers are
// equal by value whether held signed or unsigned; floats by ==
// (-0.0 == 0.0, NaN equals nothing). Objects compare member by member in
// order when `ordered` is true, else as sets of members.
bool equal_strict(const Value& a, const Value& b, bool ordered = false);

}  // namespace qor::support::json
