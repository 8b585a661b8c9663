/*
 * Filters one process list by lower-cased name and reads an identity only for the entries that
 * match, through the two functions passed in.
 */
#include "orchestrator/process/named_processes.h"

#include <algorithm>

#include "support/text.h"

namespace qor::orchestrator {

std::expected<std::vector<ProcessIdentity>, std::string> list_named_processes(
    const std::vector<std::string>& lower_case_names,
    const std::function<std::expected<std::vector<RunningProcess>, ProcessError>()>& list,
    const std::function<std::expected<ProcessIdentity, IdentityReadError>(pid_t)>& read_identity) {
  auto processes = list();
  if (!processes) return std::unexpected(std::string(PROCESSES_UNAVAILABLE));
  std::vector<ProcessIdentity> out;
  for (const auto& p : *processes) {
    const std::string name = support::to_ascii_lowercase(p.executable_name);
    // Only the listed name is lower-cased here, so a wanted name holding a capital letter never
    // matches.
    if (std::find(lower_case_names.begin(), lower_case_names.end(), name) == lower_case_names.end()) continue;
    auto identity = read_identity(static_cast<pid_t>(p.process_id));
    if (!identity) {
      if (identity.error().gone) continue;
      // Identities already collected are dropped, so a caller cannot take a partial list for a
      // complete one.
      return std::unexpected(std::string(PROCESSES_UNAVAILABLE));
    }
    out.push_back(std::move(*identity));
  }
  return out;
}

}  // namespace qor::orchestrator
