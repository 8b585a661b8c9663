#pragma once
// The project identity probe the job execution face builds at start: the
// orchestrator's prober over the provider's shared clock and this process's
// id, always available.

#include <cstdint>
#include <memory>

#include "provider-host/faces/services.h"
#include "support/time.h"

namespace qor::host {

// A probe over `clock` (never null) and `process_id`.
std::shared_ptr<ProjectIdentityProbe> new_project_identity_probe(support::ClockHandle clock,
                                                                 std::uint64_t process_id);

}  // namespace qor::host
