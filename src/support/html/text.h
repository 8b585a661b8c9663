#pragma once
// Text of parsed HTML as the marketplace readers take it. White space here is
// the Unicode White_Space property (support/text.h trims by it).

#include <string>
#include <string_view>
#include <vector>

#include "support/html/document.h"

namespace qor::support::html {

// The contents of every text node below `n` (CDATA and white-space-only
// nodes included, comments not), in document order. Views live as long as
// the document.
std::vector<std::string_view> text_pieces(Node n);

// The text of an element: its text pieces joined with one space, split at
// every run of Unicode White_Space, the non-empty words joined with one
// space. No leading or trailing white space; may be empty.
std::string normalized_text(Node n);

// Splits `s` at every run of Unicode White_Space into its non-empty words
// (views into `s`; an ill-formed byte is never white space).
std::vector<std::string_view> split_white_space(std::string_view s);

}  // namespace qor::support::html
