#pragma once
// The error value of the distribution program: one text. Codes made here are
// snake_case words ("installation_busy"); an operating-system or document
// failure travels as its own message text.

#include <expected>
#include <string>

namespace qor::dist {

using Error = std::string;

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace qor::dist
