#include "support/json/member_text.h"

#include <string>

#include "support/json/lexer.h"

namespace qor::support::json {

namespace {

// The text of member `key` of `object_text`: the first one when `first_only`,
// else the last, which the whole text must then be read for.
std::optional<std::string_view> member_text(std::string_view object_text, std::string_view key, bool first_only) {
  Lexer lex(object_text);
  if (lex.peek_nonspace() != '{' || !lex.enter()) return std::nullopt;
  lex.advance();
  std::optional<std::string_view> found;
  bool first = true;
  std::string name;
  for (;;) {
    auto more = lex.object_next_key(first, name);
    if (!more) return std::nullopt;
    if (!*more) break;
    if (!lex.object_colon()) return std::nullopt;
    (void)lex.peek_nonspace();
    const std::size_t start = lex.offset();
    if (!lex.skip_value()) return std::nullopt;
    if (name == key) {
      found = object_text.substr(start, lex.offset() - start);
      if (first_only) return found;
    }
  }
  if (!lex.end_object()) return std::nullopt;
  lex.leave();
  if (!lex.finish()) return std::nullopt;
  return found;
}

}  // namespace

std::optional<std::string_view> object_member_text(std::string_view object_text, std::string_view key) {
  return member_text(object_text, key, false);
}

std::optional<std::string_view> written_object_member_text(std::string_view object_text, std::string_view key) {
  return member_text(object_text, key, true);
}

}  // namespace qor::support::json
