#pragma once
// The watchdog that ends every child's process group with the provider.
//
// A small program (qor_group_watchdog, beside the provider's own) that the
// provider starts just before its first child; where it is missing, a fork
// of the provider does the same work. It reads process-group ids from a socket
// whose only writers are the provider and the children it is starting (each
// announces its own group between fork and exec). When the last writer goes,
// whether the provider returned, called exit or was killed outright, the
// socket reports end of file and the watchdog kills every group it was told
// about, grandchildren and thread-independent children included, then exits.
// Groups that have emptied are dropped from its list within about a second,
// so a reused id is never killed by mistake.

#include <sys/types.h>

#include <expected>
#include <string>

namespace qor::platform {

// Starts the watchdog; safe from any thread (the fork that stands in for a
// missing program makes only system calls). Returns our end of the socket
// (close-on-exec; the caller keeps it open for the life of the process and
// hands it to announce_group), or the operating system's text with
// " (os error N)".
std::expected<int, std::string> start_group_watchdog();

// The watchdog program beside this process's own program; empty when that
// path cannot be read.
std::string group_watchdog_program();

// The same with the watchdog program at `program`; when it cannot be started
// from there (empty, missing), a fork of this process stands in for it.
std::expected<int, std::string> start_group_watchdog(const std::string& program);

// Tells the watchdog about one more group. Safe between fork and exec.
void announce_group(int watchdog_fd, pid_t group);

}  // namespace qor::platform
