/*
 * Filters characters out of short texts and answers yes-or-no checks on them, by bytes where ASCII
 * is enough and by decoded characters where lengths and control characters count.
 */
#include "orchestrator/wyk_production/text_rules.h"

#include <algorithm>
#include <set>

#include "support/utf8.h"

namespace qor::orchestrator {

std::string collect_identifier_chars(std::string_view text, std::size_t limit) {
  std::string out;
  // Only ASCII bytes can qualify, and no byte of a longer UTF-8 sequence is ASCII.
  for (char c : text) {
    if (out.size() == limit) break;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out.push_back(c);
  }
  return out;
}

bool has_control_character(std::string_view text) {
  for (const support::Utf8View::Item& c : support::Utf8View(text)) {
    if (support::is_control_character(c.code_point)) return true;
  }
  return false;
}

bool is_bounded_text_list(std::span<const std::string> list, std::size_t max_entries, std::size_t max_chars) {
  if (list.size() > max_entries) return false;
  // The views point into the strings of `list`, which outlive the set, so nothing is copied.
  std::set<std::string_view> seen;
  for (const std::string& entry : list) {
    const std::size_t length = support::count_scalar_values(entry);
    if (length == 0 || length > max_chars || has_control_character(entry)) return false;
    if (!seen.insert(entry).second) return false;
  }
  return true;
}

bool is_plain_decimal_id(std::string_view text) {
  // The empty test must come first: front() needs a character, and all_of is true for an empty
  // text. Twenty digits can exceed 64 bits, so an accepted id need not fit an integer.
  return !text.empty() && text.size() <= 20 && text.front() != '0' &&
         std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view strip_sha256_prefix(std::string_view text) {
  return text.starts_with("sha256:") ? text.substr(7) : text;
}

}  // namespace qor::orchestrator
