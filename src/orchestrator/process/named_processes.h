#pragma once
// The running processes of a few programs, each with its identity, as the
// play sessions and the external tools watch them.

#include <sys/types.h>

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "orchestrator/process/process_identity.h"
#include "orchestrator/process/process_list.h"

namespace qor::orchestrator {

// The word every failure of the listing below reports.
inline constexpr std::string_view PROCESSES_UNAVAILABLE = "unavailable";

// The processes whose name, lower-cased (ASCII), equals one of
// `lower_case_names`, in process-list order, each with its identity read by
// `read_identity`. An entry that ended meanwhile is skipped; a list that
// cannot be taken, or any other identity failure, fails the whole listing
// with "unavailable".
std::expected<std::vector<ProcessIdentity>, std::string> list_named_processes(
    const std::vector<std::string>& lower_case_names,
    const std::function<std::expected<std::vector<RunningProcess>, ProcessError>()>& list = list_running_processes,
    const std::function<std::expected<ProcessIdentity, IdentityReadError>(pid_t)>& read_identity =
        read_process_identity);

}  // namespace qor::orchestrator
