/*
 * Accepts a name only when it is non-empty and each of its bytes passes one ASCII character test.
 */
#include "orchestrator/identifier.h"

#include <algorithm>
#include <string>

namespace qor::orchestrator {

namespace {

bool identifier_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::expected<void, IoError> validate_identifier(std::string_view text) {
  // all_of is true for an empty range, so the empty text needs its own test.
  if (text.empty() || !std::ranges::all_of(text, identifier_char)) {
    return std::unexpected(IoError{IoErrorKind::invalid_input, 0, std::string(INVALID_IDENTIFIER)});
  }
  return {};
}

}  // namespace qor::bridge
