#pragma once
// Whole-file reads for the observations, which read small settings and
// metadata files without size limits.

#include <expected>
#include <string>

namespace qor::orchestrator {

// The file's bytes, or the errno of the failed open or read (a folder fails
// with EISDIR).
std::expected<std::string, int> read_file_bytes(const std::string& path);

}  // namespace qor::orchestrator
