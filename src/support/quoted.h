#pragma once
// Texts quoted for messages and diagnostics: between double quotes, with the
// quote, the backslash, \n \r \t \0 escaped and other control characters
// (and DEL) as \u{hex}; everything else unchanged.

#include <string>
#include <string_view>

namespace qor::support {

void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

}  // namespace qor::support
