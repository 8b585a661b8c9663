/*
 * Matches a text against the JSON number grammar in one pass: an index moves past sign, integer
 * part, fraction and exponent, and the text is valid only if that index reaches its end.
 */
#include "orchestrator/production_docs/lighting_value.h"

#include <cstddef>

namespace qor::orchestrator {

namespace {

bool is_lighting_digit(char c) { return c >= '0' && c <= '9'; }

// Advances `i` over a run of digits; returns how many there were.
std::size_t digits(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  while (i < s.size() && is_lighting_digit(s[i])) ++i;
  return i - start;
}

}  // namespace

bool is_valid_lighting_value(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  std::size_t i = 0;
  if (text[i] == '-') ++i;
  if (i >= text.size() || !is_lighting_digit(text[i])) return false;
  // A zero ends the integer part, so for "01" the index stops at 1 and the final comparison with
  // size 2 fails.
  if (text[i] == '0') {
    ++i;
  } else {
    digits(text, i);
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits(text, i) == 0) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits(text, i) == 0) return false;
  }
  return i == text.size();
}

}  // namespace qor::orchestrator
