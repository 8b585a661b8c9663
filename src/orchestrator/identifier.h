#pragma once
// The identifier rule for names that become file names inside a project:
// bridge command identifiers (request, result, plan and import names),
// snapshot identifiers and the identifiers of production decisions. One or
// more characters, each an ASCII letter, an ASCII digit, "_" or "-"; no
// length limit here (the editor package adds its own limit of 128
// characters).

#include <expected>
#include <string_view>

#include "orchestrator/io_error.h"

namespace qor::orchestrator {

// The message of a refused identifier.
inline constexpr std::string_view INVALID_IDENTIFIER = "invalid identifier";

// Nothing when `text` follows the rule; otherwise an IoError of kind
// invalid_input with the message "invalid identifier" (the empty text, and
// any other byte, non-ASCII ones included, break the rule). Pure; any thread.
std::expected<void, IoError> validate_identifier(std::string_view text);

}  // namespace qor::orchestrator
