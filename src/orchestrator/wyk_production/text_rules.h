#pragma once
// Small text rules that production lines, the face-tracking contract, the
// recipe, fit and release work and the work-project adapter share. A
// character is a Unicode scalar value; a control character is U+0000-U+001F
// or U+007F-U+009F. Pure; any thread.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "support/hex_hash.h"
#include "support/text.h"

namespace qor::orchestrator {

// Lowercase hexadecimal text of bytes, two digits per byte ("" for none).
inline std::string lower_hex_string(std::string_view bytes) { return support::encode_lower_hex(bytes); }

// The first `limit` characters of `text` that are ASCII letters, ASCII
// digits or "-", in order; every other character is skipped, not counted.
std::string collect_identifier_chars(std::string_view text, std::size_t limit);

// The first `limit` characters of `text` that are a line feed or no control
// character (others skipped, not counted): the one visible-text rule,
// support::truncate_text.
inline constexpr auto& collect_visible_text = support::truncate_text;

// True when `text` holds a control character.
bool has_control_character(std::string_view text);

// True when `list` has at most `max_entries` entries, each 1 to
// `max_chars` characters long with no control character, and no two equal
// (byte comparison).
bool is_bounded_text_list(std::span<const std::string> list, std::size_t max_entries, std::size_t max_chars);

// True when `text` is 1 to 20 ASCII digits and does not begin with "0": a
// marketplace item number ("booth:" + the same digits is the product id).
bool is_plain_decimal_id(std::string_view text);

// A content hash without its leading "sha256:" (removed only from a text of
// at least seven characters that begins with exactly that prefix).
std::string_view strip_sha256_prefix(std::string_view text);

}  // namespace qor::orchestrator
