#pragma once
// The deployment backend: the one implementation of the DeploymentBackend
// face. It observes the software deployment cares about (the core software,
// the production editor folders, the Android modules, the Unity CLI), finds
// the installer editor work would use, and runs one install action at a time
// under the system-wide deployment lock, then checks by a fresh observation
// that the component is really there.
//
// Built once at start-up (resolve_provider_environment) and shared with the
// deployment service; every operation is synchronous and may run on any
// thread. Its fields never change; the region detector keeps its own lock.
//
// An elevated installer that outlives its time limit keeps running; the lock
// then stays held by a waiter until that installer ends, and every install
// action meanwhile answers "qor.deployment.busy".

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orchestrator/deployment/backend.h"
#include "orchestrator/environment/check_items.h"
#include "orchestrator/environment/locations.h"
#include "platform/named_mutex.h"
#include "project-manager/deployment/unity_install.h"
#include "project-manager/deployment/unity_tools.h"
#include "project-manager/network/unity_download_region.h"
#include "support/fs/root_name.h"
#include "support/fs/root_sources.h"

namespace qor::pm {

struct DeploymentAdapterConfig {
  orchestrator::EnvironmentLocations locations;       // what the core-software observation reads
  std::vector<std::filesystem::path> unity_cli_candidates;  // probed in order
  // Installers keep their files below <data_root>/environment; none: no place
  // to keep them (every installer that needs one fails).
  std::optional<support::RootName> data_root;
  // Where the deployment lock lives: the user's folder unless set.
  platform::NamedMutexFolder mutex_folder = platform::default_named_mutex_folder();
  UnityToolContext tools;                             // runner, signer check, host paths, pins, clock
  orchestrator::RunDuration installer_run_limit{1800, 0};  // Steam and PICO Connect installers
  // The core-software check items; observe_core_software by default.
  std::function<std::vector<orchestrator::EnvironmentCheckItemV1>(const orchestrator::EnvironmentLocations&)>
      observe_core;
  // The wait between two verification attempts.
  std::function<void(std::chrono::seconds)> sleep;
  std::shared_ptr<DownloadRegionDetector> region_detector;  // never null
};

// The provider's configuration over `locations`: the data root from
// QOR_PROVIDER_DATA (as it is, empty too), else LOCALAPPDATA/QOR, else "qor"
// in the XDG data folder (XDG_DATA_HOME when absolute, else
// ~/.local/share); the bootstrap CLI then the Unity CLI candidates; this host's
// runner, signer check, drives and pins; the system lock folder (in test
// builds QOR_TEST_NAMED_MUTEX_FOLDER when set). Reads only `read`.
DeploymentAdapterConfig provider_adapter_config(orchestrator::EnvironmentLocations locations,
                                                const support::EnvironmentLookup& read);

class DeploymentAdapter final : public orchestrator::DeploymentBackend {
 public:
  explicit DeploymentAdapter(DeploymentAdapterConfig config);

  orchestrator::DetectedRegion detect_download_region() override;
  std::vector<orchestrator::DeploymentObservation> observe_global(const orchestrator::DeploymentIntent& intent) override;
  std::optional<orchestrator::DeploymentInstaller> observe_targets(const orchestrator::DeploymentIntent& intent) override;
  std::optional<std::string> execute_intent(const orchestrator::DeploymentIntent& intent,
                                            orchestrator::DeploymentTarget target,
                                            const std::optional<orchestrator::DeploymentInstaller>& installer,
                                            orchestrator::ActivitySink& sink) override;

  // Reports `inspecting` and observes up to 16 times, one second apart, until
  // `component` is verified: nothing then, else
  // "qor.deployment.verification_failed" (or the sink's code).
  std::optional<std::string> verify_component_with_retries(const std::string& component,
                                                           orchestrator::ActivitySink& sink,
                                                           const orchestrator::DeploymentIntent& intent);

  const DeploymentAdapterConfig& config() const { return config_; }

 private:
  std::optional<std::string> install(const orchestrator::DeploymentIntent& intent,
                                     orchestrator::DeploymentTarget target,
                                     const std::optional<orchestrator::DeploymentInstaller>& installer,
                                     orchestrator::ActivitySink& sink,
                                     std::shared_ptr<const orchestrator::RunningInstaller>& still_running);
  bool verified_once(const orchestrator::DeploymentIntent& intent, std::string_view component);

  const DeploymentAdapterConfig config_;
};

// The provider's adapter (provider_adapter_config over the process
// environment). Never fails.
std::shared_ptr<DeploymentAdapter> resolve_provider_environment(orchestrator::EnvironmentLocations locations);

}  // namespace qor::pm
