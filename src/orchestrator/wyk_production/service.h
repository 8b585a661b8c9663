#pragma once
// The production service: what every production-line operation receives
// first. It holds the production data folder, the production port, the
// source of fits and lighting, the clocks and process id the operations read,
// and the two shared registries:
//   progress   run id -> the latest Unity progress of that line, present only
//              while Unity works for the line or its fingerprint is computed
//              ("WYK progress" in the poisoning message);
//   durations  the usual-duration cache of the line store ("WYK durations").
// The two are never held together.
//
// The data folder is a root (the configuration names it); everything in it,
// the line documents, the records, the stores and each line's work project,
// is reached from it as opened, every name below resolved without following
// a link, never opened as a root of its own.
//
// One service is built when the production face starts and lives until the
// process ends; routes (main thread) and task bodies (task threads) share it
// through a WykProductionServiceHandle. Everything here is thread-safe.
//
// Layout of the data folder (each writer creates the folders it writes):
//   runs/<runId>.json        line documents (line_store.h)
//   runs/<runId>.pending     a save in progress
//   projects/<runId>         the line's Unity work project
//   records/<runId>-<digest16>.json, settings.json, recipes-v04/, releases/
//   snapshot-prune.json      the pruning log (snapshot_pruning.h)

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/unity_progress.h"
#include "orchestrator/wyk_production/line_adjustments.h"
#include "orchestrator/wyk_production/port.h"
#include "support/fs/beneath_root.h"
#include "support/fs/root_name.h"
#include "support/guarded.h"
#include "support/time.h"

namespace qor::orchestrator {

// The time sources and process identity production lines read; tests pin them.
struct ProductionClocks {
  // Wall time of step, creation, record and log times (millisecond texts)
  // and of `observedAt` (seven-digit text).
  support::ClockHandle wall;
  // The reading behind version-record ids (nanoseconds since 1970).
  support::ClockHandle nanos;
  // Monotonic time, for the throttling of progress events.
  std::function<std::chrono::steady_clock::time_point()> steady;
  // This process's id.
  std::uint32_t process_id = 0;
};

// The system's clocks and this process's id.
ProductionClocks system_production_clocks();

// One entry of the usual-duration cache key: a `runs/*.json` entry as the
// folder listing reported it.
struct RunFileStamp {
  std::string name;
  std::uintmax_t size = 0;
  std::int64_t modified_seconds = 0;  // the file's mtime
  std::int64_t modified_nanos = 0;
  bool operator==(const RunFileStamp&) const = default;
};

// The usual duration of each step key, valid while the listing is unchanged.
struct UsualDurationCache {
  std::vector<RunFileStamp> listing;                  // sorted by name
  std::map<std::string, std::uint64_t> durations;     // step key -> whole seconds
};

// An older-form fingerprint that matched, with the current form of that time.
struct OlderFingerprintMatch {
  std::string older;
  std::string current;
  bool operator==(const OlderFingerprintMatch&) const = default;
};

// The work project `project_root` (a line's `projectRoot`, which lies in the
// data folder by its names) opened below the data folder `data_folder`:
// EINVAL when it does not lie below it, ELOOP for a link on the way (at
// `projects` or at the project itself), ENOENT when a name is missing.
std::expected<support::BeneathDir, support::BeneathError> open_work_project(const support::RootName& data_folder,
                                                                            std::string_view project_root);

class WykProductionService {
 public:
  // `data_folder` should be absolute (the host forms it); `port` must not be
  // null; a null `adjustments` answers every question with an empty list.
  WykProductionService(support::RootName data_folder, WykProductionPortHandle port,
                       LineAdjustmentSourceHandle adjustments = nullptr,
                       ProductionClocks clocks = system_production_clocks());
  WykProductionService(const WykProductionService&) = delete;
  WykProductionService& operator=(const WykProductionService&) = delete;

  // The data folder's name, the one thing it is opened from.
  const support::RootName& data_root() const { return data_folder_; }
  // Its path, for messages and for the paths stored in documents.
  const std::filesystem::path& data_folder() const { return data_folder_.path(); }
  // The data folder opened (ENOENT while nothing made it yet), or opened
  // after making it and its parents.
  std::expected<support::BeneathDir, support::BeneathError> open_data_folder() const;
  std::expected<support::BeneathDir, support::BeneathError> open_or_make_data_folder() const;
  // The work project of `line`, opened below the data folder (open_work_project).
  std::expected<support::BeneathDir, support::BeneathError> open_line_project(const ProductionRun& line) const;
  WykProductionPort& port() const { return *port_; }
  const ProductionClocks& clocks() const { return clocks_; }

  // The current wall time as a millisecond text.
  std::string now_text_millis() const { return clocks_.wall->now_text(); }

  // The two questions of LineAdjustmentSource, empty when none was given.
  std::vector<AppliedFit> collect_applied_fits(const ProductionRun& line, const AssemblySelection& selection,
                                               const std::vector<RecipeFit>& recipe_fits) const;
  std::vector<MaterialLighting> read_line_material_lighting(const ProductionRun& line) const;

  // run id -> latest Unity progress of that line.
  support::Guarded<std::map<std::string, UnityProgress>> progress{"WYK progress"};
  // Absent until first computed and after every save.
  support::Guarded<std::optional<UsualDurationCache>> durations{"WYK durations"};
  // Project root -> an older-form fingerprint found equal to the project and
  // the current-form fingerprint the project had then. While the current
  // form stays the same the older one still holds, so a line that recorded
  // the older form is read in full once, not at every comparison.
  mutable support::Guarded<std::map<std::string, OlderFingerprintMatch>> older_fingerprints{"WYK older fingerprints"};

 private:
  const support::RootName data_folder_;              // the production data folder
  const WykProductionPortHandle port_;               // never null
  const LineAdjustmentSourceHandle adjustments_;     // may be null
  const ProductionClocks clocks_;                    // every member set
};

using WykProductionServiceHandle = std::shared_ptr<WykProductionService>;

}  // namespace qor::orchestrator
