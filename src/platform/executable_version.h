#pragma once
// The version resource of an executable. Linux executables carry none, so the
// host implementation reports that no version resource is there; the editor
// verification above it stays as it would be with a reader that finds one.

#include <expected>
#include <string>

namespace qor::platform {

// The product version text of the executable at `path` (else its file
// version), or the reader's message when it has none or cannot be read.
std::expected<std::string, std::string> read_executable_version(const std::string& path);

}  // namespace qor::platform
