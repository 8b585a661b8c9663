#pragma once
// Small file helpers shared by the distribution modules. Failures come back
// as the operating system's message text.

#include <filesystem>
#include <string>
#include <string_view>

#include "distribution/error.h"

namespace qor::dist {

// "<strerror text> (os error N)" for `err`, naming `path` when given.
Error os_error_text(int err, const std::filesystem::path& path = {});

// Reads the whole file (following links). Errors: the open or read failure.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Writes all of `bytes` to the open descriptor, retrying interrupted writes;
// a write that accepts nothing is an error.
Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& path);

// Whether an entry exists at `path` without following a final link, and
// whether it is a symbolic link. Missing or unreadable entries: none.
enum class EntryKind { missing, link, other };
EntryKind entry_kind_nofollow(const std::filesystem::path& path);

}  // namespace qor::dist
