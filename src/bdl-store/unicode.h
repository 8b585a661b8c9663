#pragma once
// Small text helpers of the store. Full lower-casing and White_Space come
// from ICU directly.

#include <string>
#include <string_view>

namespace qor::bdl {

// A to Z become a to z; every other byte is kept.
std::string ascii_lower(std::string_view text);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Full Unicode lower-casing (root locale, so one character may become
// several). Ill-formed UTF-8 sequences become U+FFFD.
std::string full_lower(std::string_view text);

// True when `text` holds no character other than Unicode White_Space
// (the empty text included). Ill-formed bytes count as non-blank.
bool is_blank(std::string_view text);

// `text` without leading and trailing Unicode White_Space.
std::string_view trim_white_space(std::string_view text);

}  // namespace qor::bdl
