#include "provider-host/faces/material_vpm.h"

#include <gtest/gtest.h>

#include "provider-host/host/host_test_util.h"

namespace qor::host::material_vpm_test {
namespace {

// Records the install requests and answers a preview digest.
struct RecordingPackages : testing::FakePackages {
  mutable std::vector<std::string> calls;
  R<pm::vpm::ChangePreviewV1> preview_changes(const std::filesystem::path& project,
                                              const Requests& requests) const override {
    calls.push_back("preview " + project.string() + " " + requests.at(0).package_id +
                    (requests.at(0).version ? "@" + *requests.at(0).version : "") + " of " +
                    std::to_string(requests.size()));
    pm::vpm::ChangePreviewV1 preview;
    preview.digest = "d-1";
    return preview;
  }
  R<support::json::Value> apply_changes(const std::filesystem::path& project, const Requests& requests,
                                        const std::string& digest) const override {
    calls.push_back("apply " + project.string() + " " + requests.at(0).package_id + " " + digest);
    return support::json::Value::object();
  }
};

TEST(BackendMaterialVpm, OneUnversionedInstallAndErrorsUnchanged) {
  auto packages = std::make_shared<RecordingPackages>();
  BackendMaterialVpm vpm(packages);
  EXPECT_EQ(vpm.preview_install("/p", "com.nw-d.qor.local.a"), "d-1");
  EXPECT_TRUE(vpm.apply_install("/p", "com.nw-d.qor.local.a", "d-1"));
  EXPECT_EQ(packages->calls, (std::vector<std::string>{"preview /p com.nw-d.qor.local.a of 1",
                                                       "apply /p com.nw-d.qor.local.a d-1"}));
  auto refused = vpm.register_local_package("/artifacts/a/0.1.0");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), testing::FakePackages::none());
}

class OneResultRunner final : public bridge::BridgeCommandRunner {
 public:
  mutable std::vector<std::pair<bridge::BridgeProject, bridge::BridgeCommand>> calls;
  bridge::BridgeRunOutcome run(const bridge::BridgeProject& project, const bridge::BridgeCommand& command) const override {
    calls.emplace_back(project, command);
    bridge::UnityResult result;
    result.status = bridge::UnityResultStatus::succeeded;
    result.data = {{"projectFingerprint", "v1:abc"}};
    return result;
  }
};

TEST(MaterialFingerprintProbe, InspectsByItsOwnCommandId) {
  auto runner = std::make_shared<OneResultRunner>();
  auto context = std::make_shared<bridge::MaterialPipelineContext>();
  context->bridge_runner = runner;
  context->clock = [] { return std::string("2026-12-18T01:02:03.456Z"); };
  MaterialFingerprintProbe probe(context, "corr-1");
  EXPECT_EQ(probe.project_fingerprint(project_inspect_request("/work/p", "task-7")), "v1:abc");
  ASSERT_EQ(runner->calls.size(), 1u);
  EXPECT_EQ(runner->calls[0].first.root, "/work/p");
  EXPECT_TRUE(runner->calls[0].second.command_id.starts_with("project-inspect-2026-12-18T01-02-03-456Z-"));
  EXPECT_TRUE(runner->calls[0].second.dry_run);
}

}  // namespace
}  // namespace qor::host::material_vpm_test
