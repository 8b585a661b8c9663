#include "support/codec/text_in.h"

#include <limits>

#include "support/codec/messages.h"

namespace qor::codec::detail {

namespace msg = messages;

std::string TextIn::at_peek(std::string_view message) const {
  if (lex.at_end()) return here(message);
  support::json::Position p = lex.position();
  p.column += 1;
  return lex.error_at(message, p).message;
}

bool TextIn::peek_value(char& c, std::string& err) {
  const auto next = lex.peek_nonspace();
  if (!next) {
    err = at_peek("EOF while parsing a value");
    return false;
  }
  c = *next;
  return true;
}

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

bool TextIn::next_element(bool& first, bool& more, std::string& err) {
  auto c = lex.peek_nonspace();
  if (!c) {
    err = at_peek("EOF while parsing a list");
    return false;
  }
  if (*c == ']') {
    more = false;
    return true;
  }
  if (first) {
    first = false;
    more = true;
    return true;
  }
  if (*c != ',') {
    err = at_peek("expected `,` or `]`");
    return false;
  }
  lex.advance();
  c = lex.peek_nonspace();
  if (!c) {
    err = at_peek("EOF while parsing a value");
    return false;
  }
  if (*c == ']') {
    err = at_peek("trailing comma");
    return false;
  }
  more = true;
  return true;
}

bool TextIn::end_list(std::string& err) {
  auto c = lex.peek_nonspace();
  if (!c) {
    err = at_peek("EOF while parsing a list");
    return false;
  }
  if (*c == ']') {
    lex.advance();
    lex.leave();
    return true;
  }
  if (*c == ',') {
    lex.advance();
    c = lex.peek_nonspace();
    err = at_peek(c && *c == ']' ? "trailing comma" : "trailing characters");
    return false;
  }
  err = at_peek("trailing characters");
  return false;
}

bool TextIn::next_key(bool& first, bool& more, std::string& key, std::string& err) {
  auto c = lex.peek_nonspace();
  if (!c) {
    err = at_peek("EOF while parsing an object");
    return false;
  }
  if (*c == '}') {
    more = false;
    return true;
  }
  if (first) {
    first = false;
  } else if (*c == ',') {
    lex.advance();
    c = lex.peek_nonspace();
    if (!c) {
      err = at_peek("EOF while parsing a value");
      return false;
    }
    if (*c == '}') {
      err = at_peek("trailing comma");
      return false;
    }
  } else {
    err = at_peek("expected `,` or `}`");
    return false;
  }
  if (*c != '"') {
    err = at_peek("key must be a string");
    return false;
  }
  auto s = lex.read_string();
  if (!s) {
    err = std::move(s.error().message);
    return false;
  }
  key = std::move(*s);
  more = true;
  return true;
}

bool TextIn::colon(std::string& err) {
  auto c = lex.peek_nonspace();
  if (c && *c == ':') {
    lex.advance();
    return true;
  }
  err = at_peek(c ? "expected `:`" : "EOF while parsing an object");
  return false;
}

bool TextIn::read_value(Value& out, std::string& err) {
  char c = 0;
  if (!peek_value(c, err)) return false;
  const std::size_t start = lex.offset();
  if (auto skipped = lex.skip_value(); !skipped) {
    err = std::move(skipped.error().message);
    return false;
  }
  // The span was just checked by the lexer (syntax and depth), so reading it
  // again cannot fail for a reason the span alone would show.
  support::json::ReadOptions options;
  options.max_depth = std::numeric_limits<std::size_t>::max();
  auto parsed = support::json::parse(text_.substr(start, lex.offset() - start), options);
  if (!parsed) {
    err = here(parsed.error().message);
    return false;
  }
  out = std::move(*parsed);
  return true;
}

bool TextIn::enter(std::string& err) {
  if (auto r = lex.enter(); !r) {
    err = std::move(r.error().message);
    return false;
  }
  return true;
}

}  // namespace qor::codec::detail
