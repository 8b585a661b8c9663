#include "distribution/strict_reader.h"

#include <vector>

#include <fmt/format.h>

namespace qor::dist {
namespace {

Error from_json(support::json::JsonError e) { return std::move(e.message); }

std::string expected_keys(std::initializer_list<std::string_view> keys) {
  std::string out;
  std::size_t i = 0;
  for (std::string_view k : keys) {
    if (i > 0) out += i + 1 == keys.size() ? (keys.size() == 2 ? " or " : ", or ") : ", ";
    out += fmt::format("`{}`", k);
    ++i;
  }
  return out;
}

}  // namespace

StrictReader::StrictReader(std::string_view text) : lexer_(text) {}

Error StrictReader::type_error(std::string_view expected) {
  const std::optional<char> c = lexer_.peek_nonspace();
  if (!c) return lexer_.error("EOF while parsing a value").message;
  std::string_view found;
  switch (*c) {
    case '"': found = "string"; break;
    case '{': found = "map"; break;
    case '[': found = "sequence"; break;
    case 't':
    case 'f': found = "boolean"; break;
    case 'n': found = "null"; break;
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) {
        found = "number";
        break;
      }
      return lexer_.error("expected value").message;
  }
  return lexer_.error(fmt::format("invalid type: {}, expected {}", found, expected)).message;
}

Result<void> StrictReader::read_record(std::string_view name, std::initializer_list<std::string_view> keys,
                                       const std::function<Result<void>(std::size_t)>& on_value) {
  if (lexer_.peek_nonspace() != '{') return std::unexpected(type_error(fmt::format("struct {}", name)));
  lexer_.advance();
  if (auto d = lexer_.enter(); !d) return std::unexpected(from_json(d.error()));
  std::vector<bool> seen(keys.size(), false);
  std::optional<char> c = lexer_.peek_nonspace();
  if (c == '}') {
    lexer_.advance();
  } else {
    for (;;) {
      if (!c) return std::unexpected(lexer_.error("EOF while parsing an object").message);
      if (*c != '"') return std::unexpected(lexer_.error("key must be a string").message);
      auto key = lexer_.read_string();
      if (!key) return std::unexpected(from_json(key.error()));
      std::size_t index = 0;
      for (std::string_view k : keys) {
        if (k == *key) break;
        ++index;
      }
      if (index == keys.size()) {
        return std::unexpected(
            lexer_.error(fmt::format("unknown field `{}`, expected {}", *key, expected_keys(keys))).message);
      }
      if (seen[index]) return std::unexpected(lexer_.error(fmt::format("duplicate field `{}`", *key)).message);
      c = lexer_.peek_nonspace();
      if (!c) return std::unexpected(lexer_.error("EOF while parsing an object").message);
      if (*c != ':') return std::unexpected(lexer_.error("expected `:`").message);
      lexer_.advance();
      if (auto v = on_value(index); !v) return v;
      seen[index] = true;
      c = lexer_.peek_nonspace();
      if (c == ',') {
        lexer_.advance();
        c = lexer_.peek_nonspace();
        if (c == '}') return std::unexpected(lexer_.error("trailing comma").message);
        continue;
      }
      if (c == '}') {
        lexer_.advance();
        break;
      }
      if (!c) return std::unexpected(lexer_.error("EOF while parsing an object").message);
      return std::unexpected(lexer_.error("expected `,` or `}`").message);
    }
  }
  lexer_.leave();
  std::size_t index = 0;
  for (std::string_view k : keys) {
    if (!seen[index++]) return std::unexpected(lexer_.error(fmt::format("missing field `{}`", k)).message);
  }
  return {};
}

Result<std::string> StrictReader::read_text() {
  if (lexer_.peek_nonspace() != '"') return std::unexpected(type_error("a string"));
  auto s = lexer_.read_string();
  if (!s) return std::unexpected(from_json(s.error()));
  return std::move(*s);
}

Result<std::uint64_t> StrictReader::read_u64() {
  const std::optional<char> c = lexer_.peek_nonspace();
  if (!c || !(*c == '-' || (*c >= '0' && *c <= '9'))) return std::unexpected(type_error("u64"));
  auto n = lexer_.read_number();
  if (!n) return std::unexpected(from_json(n.error()));
  switch (n->kind) {
    case support::json::Number::Kind::u64:
      return n->u;
    case support::json::Number::Kind::i64:
      return std::unexpected(lexer_.error(fmt::format("invalid value: integer `{}`, expected u64", n->i)).message);
    case support::json::Number::Kind::f64:
      break;
  }
  return std::unexpected(lexer_.error("invalid type: floating point, expected u64").message);
}

Result<bool> StrictReader::read_bool() {
  const std::optional<char> c = lexer_.peek_nonspace();
  if (c != 't' && c != 'f') return std::unexpected(type_error("a boolean"));
  auto lit = lexer_.read_literal();
  if (!lit) return std::unexpected(from_json(lit.error()));
  return *lit == 't';
}

Result<void> StrictReader::read_list(const std::function<Result<void>()>& on_element) {
  if (lexer_.peek_nonspace() != '[') return std::unexpected(type_error("a sequence"));
  lexer_.advance();
  if (auto d = lexer_.enter(); !d) return std::unexpected(from_json(d.error()));
  std::optional<char> c = lexer_.peek_nonspace();
  if (c == ']') {
    lexer_.advance();
    lexer_.leave();
    return {};
  }
  for (;;) {
    if (auto e = on_element(); !e) return e;
    c = lexer_.peek_nonspace();
    if (c == ',') {
      lexer_.advance();
      if (lexer_.peek_nonspace() == ']') return std::unexpected(lexer_.error("trailing comma").message);
      continue;
    }
    if (c == ']') {
      lexer_.advance();
      lexer_.leave();
      return {};
    }
    if (!c) return std::unexpected(lexer_.error("EOF while parsing a list").message);
    return std::unexpected(lexer_.error("expected `,` or `]`").message);
  }
}

Result<std::vector<std::string>> StrictReader::read_text_list() {
  std::vector<std::string> out;
  auto r = read_list([&]() -> Result<void> {
    auto s = read_text();
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<void> StrictReader::finish() {
  if (auto f = lexer_.finish(); !f) return std::unexpected(from_json(f.error()));
  return {};
}

}  // namespace qor::dist
