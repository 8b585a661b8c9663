#pragma once
// Whole-file reads for the VPM client's files, as system calls: a folder,
// a missing file or an unreadable one comes back as its system error, never
// as an exception; and the folder a VPM file is written in.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "support/fs/beneath_root.h"

namespace qor::pm::vpm {

// The bytes of `path`, or the error of the failing open or read (ENOENT for
// a missing file, EISDIR for a folder).
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

// The folder that holds `file` (the current folder for a bare name), made
// with its parents when missing and opened as a root: the VPM home and the
// listing caches are the Creator Companion's files in the user's data,
// named by the settings and shared by path with that program. The file
// itself is then written below it (support::write_file_atomic), never opened
// where it stands.
std::expected<support::BeneathDir, support::BeneathError> open_folder_of(const std::filesystem::path& file);

}  // namespace qor::pm::vpm
