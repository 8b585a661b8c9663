#include "support/json/member_text.h"

#include <string>

#include "support/json/lexer.h"

namespace qor::support::json {

std::optional<std::string_view> object_member_text(std::string_view object_text, std::string_view key) {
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
    if (name == key) found = object_text.substr(start, lex.offset() - start);
  }
  if (!lex.end_object()) return std::nullopt;
  lex.leave();
  if (!lex.finish()) return std::nullopt;
  return found;
}

}  // namespace qor::support::json
