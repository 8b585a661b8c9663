#pragma once
// The keeper of a contained start (see child_process.h): the process between
// the provider and a program it runs, a child subreaper, so every process the
// program starts stays among its descendants whatever it does to detach.
//
// It runs in a process forked from a threaded one, so it makes system calls
// only: no allocation, no locks, no standard library streams.

#include <sys/types.h>

#include <cstdint>

namespace qor::platform {

// One note from the keeper to the provider; written whole (8 bytes, below the
// pipe's atomic size).
struct KeeperNote {
  std::int32_t kind = 0;
  std::int32_t value = 0;
};
inline constexpr std::int32_t KEEPER_NOTE_STARTED = 1;  // value: the program's process id
inline constexpr std::int32_t KEEPER_NOTE_ENDED = 2;    // value: the program's wait status

void send_keeper_note(int fd, std::int32_t kind, std::int32_t value);

// The keeper's life after it has started `program`: reaps every child that
// ends (reporting the program's status on `report_fd`) until `control_fd`
// becomes readable or reaches its end (the provider asks it to, or is gone);
// then kills every descendant until none is left, and exits. Every other
// descriptor must be closed before the call.
[[noreturn]] void run_keeper(pid_t program, int control_fd, int report_fd);

}  // namespace qor::platform
