#pragma once
// The running processes of this computer, from /proc.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/process/process_identity.h"
#include "orchestrator/process/runner.h"

namespace qor::orchestrator {

// One entry of the process list.
struct RunningProcess {
  std::string executable_name;                 // without folders
  std::optional<std::string> executable_path;  // always none in the list
  std::uint32_t process_id = 0;
  friend bool operator==(const RunningProcess&, const RunningProcess&) = default;
};

// Every process in ascending id order, named by the last component of its
// argv[0] (either separator counts), else by its kernel name (comm); entries
// without a name are left out. The error of opening /proc.
std::expected<std::vector<RunningProcess>, ProcessError> list_running_processes();

// The identity of process `pid` (read_process_identity), or none when it is
// gone or not readable.
std::optional<ProcessIdentity> process_identity(pid_t pid);

// True when some entry has the same id, the same start time and an equal
// executable path: compared component by component, "\" and "/" alike,
// repeated separators and "." components ignored, letter case kept.
bool process_list_contains(const ProcessIdentity& identity, const std::vector<ProcessIdentity>& list);

// The last component of argv[0] (either separator), or `comm` when that is
// empty. Pure.
std::string process_name_from(std::string_view argv0, std::string_view comm);

}  // namespace qor::orchestrator
