/*
 * Reads JSON text step by step through the lexer `lex` and turns its `std::expected` results into
 * the codec's convention of a bool plus a message in `err`. An array is read with `open`, repeated
 * `next_element` calls and `close_array`; an object with `open`, `next_key` and `colon` before
 * each value, then `close_object`. `open` enters a nesting level and the closing calls leave it,
 * so they must be paired.
 */
#include "support/codec/text_in.h"

#include "support/codec/internal.h"
#include "support/codec/messages.h"
#include "support/json/json.h"

namespace qor::codec::detail {

namespace msg = messages;

namespace {

// For lexer calls that matter only for success or failure: a value in the result is dropped.
template <class T>
bool take(std::expected<T, support::json::JsonError>&& r, std::string& err) {
  if (r) return true;
  err = std::move(r.error().message);
  return false;
}

}  // namespace

bool TextIn::peek_value(char& c, std::string& err) {
  const auto next = lex.peek_nonspace();
  if (!next) return fail(err, at_peek("EOF while parsing a value"));
  c = *next;
  return true;
}

// Reads the refused scalar in order to name it, which moves the lexer past it, so this belongs on
// a path that ends decoding. Arrays and objects are named from their opening bracket alone.
// Malformed text reports the lexer's own error in place of a type mismatch.
std::string TextIn::invalid_type(std::string_view expected) {
  const auto next = lex.peek_nonspace();
  if (!next) return at_peek("EOF while parsing a value");
  std::string found;
  switch (*next) {
    case 'n':
    case 't':
    case 'f': {
      auto lit = lex.read_literal();
      if (!lit) return std::move(lit.error().message);
      found = *lit == 'n' ? std::string(msg::found_null) : msg::found_bool(*lit == 't');
      break;
    }
    case '"': {
      auto s = lex.read_string();
      if (!s) return std::move(s.error().message);
      found = msg::found_string(*s);
      break;
    }
    case '[':
      return here(msg::invalid_type(msg::found_sequence, expected));
    case '{':
      return here(msg::invalid_type(msg::found_map, expected));
    default: {
      // A number can start only with a minus or a digit, so x, for instance, is reported as
      // "expected value".
      if (*next != '-' && (*next < '0' || *next > '9')) return at_peek("expected value");
      auto n = lex.read_number();
      if (!n) return std::move(n.error().message);
      using K = support::json::Number::Kind;
      found = n->kind == K::u64   ? msg::found_unsigned(n->u)
              : n->kind == K::i64 ? msg::found_signed(n->i)
                                  : msg::found_float(n->f);
    }
  }
  return here(msg::invalid_type(found, expected));
}

bool TextIn::open(std::string& err) {
  // Entering comes first, so if the lexer refuses the new level, the bracket has not been
  // consumed.
  if (!take(lex.enter(), err)) return false;
  lex.advance();
  return true;
}

// Pass the same `first` to each call of one loop, since the lexer tracks through it whether an
// element came before. Once `more` is false, `close_array` is next.
bool TextIn::next_element(bool& first, bool& more, std::string& err) {
  auto r = lex.array_has_next(first);
  if (!r) return fail(err, std::move(r.error().message));
  more = *r;
  return true;
}

bool TextIn::close_array(std::string& err) {
  if (!take(lex.end_array(), err)) return false;
  // The level is left only once the closing bracket has been accepted.
  lex.leave();
  return true;
}

bool TextIn::next_key(bool& first, bool& more, std::string& key, std::string& err) {
  auto r = lex.object_next_key(first, key);
  if (!r) return fail(err, std::move(r.error().message));
  more = *r;
  return true;
}

bool TextIn::colon(std::string& err) { return take(lex.object_colon(), err); }

bool TextIn::close_object(std::string& err) {
  if (!take(lex.end_object(), err)) return false;
  lex.leave();
  return true;
}

bool TextIn::read_value(Value& out, std::string& err) {
  auto value = support::json::read_value(lex);
  if (!value) return fail(err, std::move(value.error().message));
  // Assigned only on success, so a failed read leaves `out` as it was.
  out = std::move(*value);
  return true;
}

}  // namespace qor::codec::detail
