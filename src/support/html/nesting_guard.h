#pragma once
// A guard against markup nested so deeply that HTML tree construction turns
// quadratic: the parser scans the stack of open elements for many start
// tags, so a few hundred kilobytes of unclosed "<div>" keep it busy for
// minutes. Browsers cap the tree depth for the same reason; we cap it before
// parsing, keeping every character of text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qor::support::html {

// Open elements allowed at once before further start tags are dropped.
inline constexpr std::size_t MAX_OPEN_ELEMENTS = 512;

// Scans `html` with a light tokenizer that estimates how many elements are
// open (void elements, elements whose end tag may be left out, and the
// contents of script, style and other raw-text elements do not count).
// Returns absent when the estimate never exceeds `max_open`, which is the
// case for every ordinary page. Otherwise returns a copy in which each start
// tag that would go deeper, and the end tag that closes it, are removed;
// text, comments and all other markup stay as they were.
std::optional<std::string> flatten_deep_nesting(std::string_view html,
                                                std::size_t max_open = MAX_OPEN_ELEMENTS);

}  // namespace qor::support::html
