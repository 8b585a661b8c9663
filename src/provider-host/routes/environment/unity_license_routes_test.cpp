#include "provider-host/routes/environment/unity_license_routes.h"

#include <gtest/gtest.h>

#include "provider-host/routes/environment/unity_license_check.h"
#include "provider-host/routes/environment/unity_license_probe.h"
#include "tests/support/temp_dir.h"

namespace qor::host::unity_license_routes_test {
namespace {

namespace oc = orchestrator;
using support::json::Value;

// A lane that records what it was given and accepts it under one id.
struct RecordingLane final : ProductionLane {
  std::vector<oc::CommandIdempotency> submitted;
  // The task itself is dropped, so its body does not run; the idempotency data is kept for the
  // assertions, and "prod-1" must reappear as the receipt's taskId.
  std::expected<std::string, oc::AppErrorV1> submit_lane_task(oc::TaskSpec, oc::CommandIdempotency i) override {
    submitted.push_back(i);
    return std::string("prod-1");
  }
};
struct Routes final : WykProductionRoutes {
  std::shared_ptr<ProductionLane> lane;
  std::shared_ptr<ProductionLane> production_lane() const override { return lane; }
};
// Accepts the root "/U" and refuses others with the error the real probe uses, so one request text
// selects success or refusal.
struct AnyEditorProbe final : UnityLicenseProbe {
  LicenseObservation observe_license_state() const override { return {}; }
  std::expected<CheckEditor, oc::AppErrorV1> resolve_check_editor(const std::string& root) const override {
    if (root != "/U") return std::unexpected(unity_license_error("editor_unavailable"));
    return CheckEditor{"/U/Editor/Unity", "2022.3.22f1"};
  }
  bool ensure_hub_started(const std::function<bool()>&) const override { return false; }
};

// A complete command envelope. Its request and correlation ids repeat those in `ids` below, which
// the handler receives separately.
Value command(const std::string& editor) {
  return Value{{"contractVersion", "0.1"}, {"requestId", "r1"}, {"correlationId", "c1"},
               {"kind", "command"},        {"method", "environment.checkUnityLicense"},
               {"params", {{"schemaVersion", "0.1"}, {"editorPath", editor}}},
               {"commandId", "cmd-1"}};
}

TEST(UnityLicenseRoutes, CheckCommandAnswersTheReceiptOrTheRefusal) {
  test_support::TempDir dir;
  auto lane = std::make_shared<RecordingLane>();
  auto routes = std::make_shared<Routes>();
  routes->lane = lane;
  auto context = std::make_shared<UnityLicenseContext>();
  context->data_folder = support::RootName::named(dir.path());
  context->probe = std::make_shared<AnyEditorProbe>();
  context->wyk_production = routes;
  const RequestIds ids{"r1", "c1"};

  EXPECT_EQ(support::json::write_compact(
                unity_license_routes_handle(context, "environment.checkUnityLicense", command("/U"), ids)),
            R"({"contractVersion":"0.1","requestId":"r1","ok":true,"value":{"schemaVersion":"0.1","taskId":"prod-1"}})");
  // ASSERT rather than EXPECT, because the lines below index element 0.
  ASSERT_EQ(lane->submitted.size(), 1u);
  EXPECT_EQ(lane->submitted[0].command_kind, "environment.checkUnityLicense");
  EXPECT_EQ(lane->submitted[0].idempotency_key, "cmd-1");
  // SHA-256 of "/U".
  EXPECT_EQ(lane->submitted[0].request_fingerprint, "7e246e09c1089c2158a5255ba74b4f6018ea04ff98fa64fe2551e3e488905755");

  EXPECT_EQ(support::json::write_compact(
                unity_license_routes_handle(context, "environment.checkUnityLicense", command("/V"), ids)),
            R"({"contractVersion":"0.1","requestId":"r1","ok":false,"error":{"contractVersion":"0.1",)"
            R"("code":"qor.unity_license.editor_unavailable","category":"validation",)"
            R"("messageKey":"errors.unityLicense.failed","recoverable":true,"retryable":false,"correlationId":"c1"}})");
  // Still the one submission from "/U": resolving "/V" failed before the lane was reached.
  EXPECT_EQ(lane->submitted.size(), 1u) << "no task for a refused editor";

  // Checked before the context is looked for.
  auto bad = command("/U");
  // With both the command id and the context missing, invalid_params has to win; the intact
  // command on the next call gets past that check and meets the null context.
  bad.erase("commandId");
  EXPECT_EQ(unity_license_routes_handle(nullptr, "environment.checkUnityLicense", bad, ids)["error"]["code"],
            "qor.unity_license.invalid_params");
  EXPECT_EQ(unity_license_routes_handle(nullptr, "environment.checkUnityLicense", command("/U"), ids)["error"]["code"],
            "qor.unity_license.unavailable");
}

}  // namespace
}  // namespace qor::host
