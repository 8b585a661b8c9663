#pragma once
// The form of a recorded lighting limit (`min` and `max` of a material's
// lighting record). The records keep limits as text so that a value is
// written back byte for byte; recipe validation and the write-back into
// material files check them with this.

#include <string_view>

namespace qor::orchestrator {

// True when `text` is 1 to 64 bytes and one JSON number, nothing else: an
// optional "-", "0" or a digit 1-9 followed by digits, optionally "." and at
// least one digit, optionally "e"/"E", an optional sign and at least one
// digit. No leading "+", no leading zeros, no white space.
bool is_valid_lighting_value(std::string_view text);

}  // namespace qor::orchestrator
