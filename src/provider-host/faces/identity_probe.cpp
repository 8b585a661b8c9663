#include "provider-host/faces/identity_probe.h"

#include "provider-host/host/roots.h"

namespace qor::host {

namespace {

class OrchestratorIdentityProbe final : public ProjectIdentityProbe {
 public:
  OrchestratorIdentityProbe(support::ClockHandle clock, std::uint64_t process_id)
      : prober_(std::move(clock), process_id) {}
  bool is_available() const override { return true; }
  orchestrator::ProjectDraftDocumentV01 probe_project_identity(const support::RequestText& project_path) const override {
    return prober_.probe_project_identity(project_path.text(), provider_host::root_named_by_request(project_path));
  }

 private:
  const orchestrator::ProjectIdentityProber prober_;  // shared by every request
};

}  // namespace

std::shared_ptr<ProjectIdentityProbe> new_project_identity_probe(support::ClockHandle clock,
                                                                 std::uint64_t process_id) {
  return std::make_shared<OrchestratorIdentityProbe>(std::move(clock), process_id);
}

}  // namespace qor::host
