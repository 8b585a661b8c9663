#pragma once
// Texts quoted for messages and diagnostics: between double quotes, with the
// quote, the backslash, \n \r \t \0 escaped and other control characters
// (and DEL) as \u{hex}; everything else unchanged.

#include <string>
#include <string_view>

namespace qor::support {

void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

// As quoted, for a text from the operating system that need not be UTF-8:
// every byte of an ill-formed sequence is written as \xHH (upper-case hex),
// so no byte is lost or replaced.
std::string quoted_os_text(std::string_view bytes);

}  // namespace qor::support
