#pragma once
// Whole-file reads for the VPM client's files, as system calls: a folder,
// a missing file or an unreadable one comes back as its system error, never
// as an exception.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace qor::pm::vpm {

// The bytes of `path`, or the error of the failing open or read (ENOENT for
// a missing file, EISDIR for a folder).
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace qor::pm::vpm
