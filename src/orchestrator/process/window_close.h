#pragma once
// Asking one process to close: a close message to each of its top-level
// windows, only while the process's identity is unchanged, never by force.

#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "orchestrator/process/named_processes.h"
#include "platform/window_system.h"

namespace qor::orchestrator {

using IdentityReader = std::function<std::expected<ProcessIdentity, IdentityReadError>(pid_t)>;

// None when at least one close message was posted and nothing failed; else
// the reason ("process identity changed", "no closeable window", or the
// identity read's text). Every window of the process is tried; a window is
// posted to only when the process still has `identity`, so a reused process
// id is never asked to close.
std::optional<std::string> close_windows(const ProcessIdentity& identity, const platform::WindowSystem& windows,
                                         const IdentityReader& read_identity = read_process_identity);

}  // namespace qor::orchestrator
