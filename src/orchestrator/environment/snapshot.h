#pragma once
// The environment snapshot: 23 check items in a fixed order (18 for the play
// zone, then 5 for the create zone) and the time the checks ended. Every call
// observes the computer afresh on the calling thread, one check after another;
// nothing is cached and no check is skipped.

#include <memory>
#include <string>
#include <vector>

#include "orchestrator/environment/check_items.h"
#include "orchestrator/environment/create_checks.h"
#include "orchestrator/environment/locations.h"
#include "orchestrator/process/runner.h"
#include "support/time.h"

namespace qor::orchestrator {

// What the observations are given. Built once, shared, never changed.
struct EnvironmentFacade {
  EnvironmentLocations locations;
  std::shared_ptr<const ProcessRunner> process_runner;         // never null
  support::ClockHandle clock;                                   // never null
  std::shared_ptr<const VccSettingsReader> vcc_settings_reader;  // never null
  std::string vpm_library;          // the built-in VPM client's identifier
  std::string vpm_library_version;  // and its version
};

struct EnvironmentSnapshot {
  std::vector<EnvironmentCheckItemV1> items;  // always 23
  std::string captured_at;                    // the facade clock's text when the checks ended
};

// The zone's items in order: 18 for play, 5 for create.
std::vector<EnvironmentCheckItemV1> observe_environment_zone(const EnvironmentFacade& facade, CheckZone zone);

// Both zones, play first, then the clock's time.
EnvironmentSnapshot capture_environment_snapshot(const EnvironmentFacade& facade);

}  // namespace qor::orchestrator
