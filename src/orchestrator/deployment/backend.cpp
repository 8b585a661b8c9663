/*
 * Collects what a backend observes for an intent and passes it to build_deployment_plan, with
 * validation in a separate entry point in front.
 */
#include "orchestrator/deployment/backend.h"

#include <algorithm>

namespace qor::orchestrator {

std::expected<DeploymentPlan, std::string> plan_with_backend(DeploymentBackend& backend,
                                                             const DeploymentIntent& intent) {
  // An empty list of purposes gives false, so the region then stays unknown without a query.
  const bool editor = std::any_of(intent.purposes.begin(), intent.purposes.end(), [](DeploymentPurpose p) {
    return p == DeploymentPurpose::pc_avatar || p == DeploymentPurpose::quest_avatar;
  });
  const DetectedRegion region = editor ? backend.detect_download_region() : DetectedRegion::unknown;
  const auto observations = backend.observe_global(intent);
  const auto installer = backend.observe_targets(intent);
  return build_deployment_plan(intent, observations, installer, region);
}

std::expected<DeploymentPlan, std::string> plan_deployment(DeploymentBackend& backend,
                                                           const DeploymentIntent& intent) {
  // A returned code means refusal and an empty optional means valid; plan_with_backend itself
  // validates nothing.
  if (auto code = validate_deployment_intent(intent)) return std::unexpected(std::move(*code));
  return plan_with_backend(backend, intent);
}

}  // namespace qor::orchestrator
