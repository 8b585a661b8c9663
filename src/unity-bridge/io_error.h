#pragma once
// The failure value of the bridge's file work: a kind, the errno where a
// system call failed, and one complete message. The identifier rule, the
// package staging import and the project layout helpers report with it; the
// production staging turns its message into the caller's text.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/io_error.h"
#include "support/fs/beneath_root.h"

namespace qor::bridge {

// The error value and its errno constructor are the orchestrator's, under
// the bridge's names.
using orchestrator::io_error_from_errno;
using orchestrator::IoError;
using orchestrator::IoErrorKind;

// The fixed short English description of the failure's kind, the `reason`
// that reported errors carry in place of the message (which may name
// paths): invalid_input is "invalid input parameter", invalid_data "invalid
// data", not_found "entity not found"; other takes the description of its
// errno ("permission denied" for EACCES, "no storage space" for ENOSPC, …),
// "other error" without one and "uncategorized error" for an errno outside
// the table.
std::string_view io_error_reason(const IoError& error);

// The names in the open `folder` ("." and ".." left out), sorted by their
// bytes. A failure names "read folder".
std::expected<std::vector<std::string>, IoError> sorted_folder_names(const support::BeneathDir& folder);

// Reads the open descriptor `fd` to its end in chunks of `chunk` bytes and
// hands each chunk to `sink` in order; the first error of the read (naming
// "read" and `file`) or of `sink` ends it. The caller keeps and closes `fd`.
std::expected<void, IoError> read_all_chunks(
    int fd, const std::filesystem::path& file, std::size_t chunk,
    const std::function<std::expected<void, IoError>(std::string_view)>& sink);


// File work below a Unity project's open root, `relative` being
// "/"-separated: every name below the root is resolved without following
// links (a link on the way is the system's error ELOOP; see
// support/fs/beneath_root.h), so nothing outside the project is written,
// moved or removed. The caller opens the project where its name comes from
// (a request's project as a root, a work or staging project below the tree
// that holds it).
// write_project_file replaces the file atomically (a fresh temporary file
// renamed over the name, which is therefore never opened: a FIFO there
// cannot hold the writer), creating its folders; `sync` adds the fsyncs.
std::expected<void, IoError> write_project_file(const support::BeneathDir& project, std::string_view relative,
                                                std::string_view bytes, bool sync = false);
// Creates `relative` and the folders on its way.
std::expected<void, IoError> create_project_folders(const support::BeneathDir& project, std::string_view relative);
// Removes the entry `relative` (a file, a link as a name, or an empty
// folder; ENOTEMPTY for a folder with entries); a missing one is fine.
std::expected<void, IoError> remove_project_entry(const support::BeneathDir& project, std::string_view relative);
// `path` below `project_root` as the relative text the three above take;
// EINVAL when it does not lie below it by its names.
std::expected<std::string, IoError> project_relative(const std::filesystem::path& project_root,
                                                     const std::filesystem::path& path);

}  // namespace qor::bridge
