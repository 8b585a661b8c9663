#pragma once
// The face through which planning, the execution task and the scenario check
// observe the computer and install software. The one real implementation is
// the deployment adapter; tests drive fakes. Held through a shared handle and
// callable from any thread.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orchestrator/deployment/errors.h"
#include "orchestrator/deployment/plan.h"

namespace qor::orchestrator {

// Receives an installer's progress, always on the thread that runs the
// install. Returns none to go on, or a code; an install that receives a code
// stops and returns it (cancellation travels this way).
class ActivitySink {
 public:
  virtual ~ActivitySink() = default;
  virtual std::optional<std::string> report(const DeploymentActivity& activity) = 0;
};

// The install action execute_intent carries out; the value is the step's
// DeploymentAction value and the name is the component it installs.
enum class DeploymentTarget : std::uint8_t {
  unity_editor = static_cast<std::uint8_t>(DeploymentAction::install_editor),
  android_modules = static_cast<std::uint8_t>(DeploymentAction::add_android_modules),
  unity_cli = static_cast<std::uint8_t>(DeploymentAction::install_unity_cli),
  steam = static_cast<std::uint8_t>(DeploymentAction::install_steam),
  pico_runtime = static_cast<std::uint8_t>(DeploymentAction::install_pico_runtime),
};

class DeploymentBackend {
 public:
  virtual ~DeploymentBackend() = default;
  virtual DetectedRegion detect_download_region() = 0;
  virtual std::vector<DeploymentObservation> observe_global(const DeploymentIntent& intent) = 0;
  virtual std::optional<DeploymentInstaller> observe_targets(const DeploymentIntent& intent) = 0;
  // None when done and verified, else a deployment code.
  virtual std::optional<std::string> execute_intent(const DeploymentIntent& intent, DeploymentTarget target,
                                                    const std::optional<DeploymentInstaller>& installer,
                                                    ActivitySink& sink) = 0;
};

// Observes through `backend` and plans: the region is detected only when a
// purpose needs the editor (else unknown). Runs on the caller's thread.
std::expected<DeploymentPlan, std::string> plan_with_backend(DeploymentBackend& backend,
                                                             const DeploymentIntent& intent);

// Validates the intent first (its code is returned without asking the
// backend), then plan_with_backend.
std::expected<DeploymentPlan, std::string> plan_deployment(DeploymentBackend& backend,
                                                           const DeploymentIntent& intent);

}  // namespace qor::orchestrator
