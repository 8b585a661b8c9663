#pragma once
// Who a process is: its executable and its start time, read from /proc, so
// that a process can be told apart from a later one that reuses its id, and
// an ended process from one that cannot be read.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>

namespace qor::orchestrator {

// The identity of one running process: its executable, its start time and its
// id, which together tell it apart from a later process that reuses the id.
struct ProcessIdentity {
  std::string executable_path;
  std::uint64_t start_time = 0;  // on this host: clock ticks after boot
  std::uint32_t process_id = 0;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// Why an identity could not be read: the process ended meanwhile (`gone`,
// the "invalid parameter" of the process open), or any other failure.
struct IdentityReadError {
  bool gone = false;
  std::string text;
};

// The identity of process `pid`: its executable (/proc/<pid>/exe) and its
// start time, the kernel's start tick after boot (field 22 of
// /proc/<pid>/stat). The boot time is not added: the kernel derives it from
// the wall clock, so it moves when the clock is adjusted and would make one
// process look like another. A process that has ended or is a zombie is
// `gone`.
std::expected<ProcessIdentity, IdentityReadError> read_process_identity(pid_t pid);

// Now, on the clock of ProcessIdentity::start_time (clock ticks after boot,
// rounded down): a process whose start time is below it started before now.
std::uint64_t process_clock_now();

}  // namespace qor::orchestrator
