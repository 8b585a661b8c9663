// Route families whose service the provider lacks: each refuses a malformed
// request with its own invalid code first where it checks before looking for
// its service, and otherwise answers its unavailable code, always with the
// message key of its own area.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace qor::e2e::provider_absent_families_test {
namespace {

struct Case {
  std::string method;
  std::string members;  // after method: kind, params, commandId as the case needs
  std::string code;
  std::string category;
  std::string message_key;
};

std::string request(std::size_t n, const Case& c) {
  return R"({"frameVersion":"0.1","frameId":"f)" + std::to_string(n) +
         R"(","kind":"request","payload":{"contractVersion":"0.1","requestId":"r)" + std::to_string(n) +
         R"(","correlationId":"c-1","method":")" + c.method + "\"" + c.members + "}}";
}

std::string failure(std::size_t n, const Case& c) {
  return R"({"frameVersion":"0.1","frameId":"f)" + std::to_string(n) +
         R"(","kind":"response","payload":{"contractVersion":"0.1","requestId":"r)" + std::to_string(n) +
         R"(","ok":false,"error":{"contractVersion":"0.1","code":")" + c.code + R"(","category":")" + c.category +
         R"(","messageKey":")" + c.message_key + R"(","recoverable":true,"retryable":false,"correlationId":"c-1"}}})";
}

const std::string kUnavailable = "unavailable";
const std::string kValidation = "validation";

// qor_wyk_provider started without a warehouse root: no library service and,
// as always in this program, no environment service; no family below is served.
TEST(ProviderAbsentFamilies, EachFamilyAnswersWithItsOwnCodeAndKey) {
  const std::vector<Case> cases = {
      // Recipe drafts and the library look for their service first.
      {"recipeDraft.list", R"(,"kind":"query")", "qor.recipe_draft.unavailable", kUnavailable,
       "errors.recipe.draftFailed"},
      {"recipeDraft.save", R"(,"kind":"query")", "qor.recipe_draft.unavailable", kUnavailable,
       "errors.recipe.draftFailed"},
      {"library.list", R"(,"kind":"query","params":{})", "qor.library.unavailable", kUnavailable,
       "errors.library.downloadFailed"},
      // Licence terms check the whole request first.
      {"terms.getProduct", R"(,"kind":"query","params":{"schemaVersion":"0.1","productId":"booth:123"})",
       "qor.terms.unavailable", kUnavailable, "errors.terms.failed"},
      {"terms.checkUse",
       R"(,"kind":"query","params":{"schemaVersion":"0.1","presetId":"vrchat_personal","productIds":["booth:1","booth:2"]})",
       "qor.terms.unavailable", kUnavailable, "errors.terms.failed"},
      {"terms.getProduct", R"(,"kind":"query","params":{"schemaVersion":"0.1","productId":"booth:123","x":1})",
       "qor.terms.invalid_params", kValidation, "errors.terms.failed"},
      {"terms.refreshLibrary", R"(,"kind":"command","params":{"schemaVersion":"0.1"})", "qor.terms.invalid_params",
       kValidation, "errors.terms.failed"},
      {"terms.refreshLibrary", R"(,"kind":"command","params":{"schemaVersion":"0.1"},"commandId":"a-1.b:c_d")",
       "qor.terms.unavailable", kUnavailable, "errors.terms.failed"},
      // The Unity licence family checks the request before it finds no lane
      // for the check.
      {"environment.checkUnityLicense", R"(,"kind":"command","params":{"schemaVersion":"0.1","editorPath":"C:/U"})",
       "qor.unity_license.invalid_params", kValidation, "errors.unityLicense.failed"},
      {"environment.checkUnityLicense",
       R"(,"kind":"command","params":{"schemaVersion":"0.1","editorPath":"C:/U"},"commandId":"k1")",
       "qor.unity_license.unavailable", kUnavailable, "errors.unityLicense.failed"},
      // Deployment checks the envelope, then the service, then the parameters.
      {"environment.planDeployment", R"(,"kind":"query","params":{"intent":"not read yet"})",
       "qor.deployment.unavailable", kUnavailable, "errors.deployment.failed"},
      {"environment.planDeployment", R"(,"kind":"query","params":{},"commandId":"k1")",
       "qor.deployment.invalid_intent", kValidation, "errors.deployment.failed"},
      {"environment.executeDeployment", R"(,"kind":"query","params":{},"commandId":"k1")",
       "qor.deployment.invalid_intent", kValidation, "errors.deployment.failed"},
      {"environment.executeDeployment", R"(,"kind":"command","params":{},"commandId":"k1")",
       "qor.deployment.unavailable", kUnavailable, "errors.deployment.failed"},
      // Manager applications share the play family's message key.
      {"environment.inspectManagerApps", R"(,"kind":"query","params":{})", "qor.manager_apps.unavailable",
       kUnavailable, "errors.playSession.unavailable"},
      {"environment.inspectManagerApps", R"(,"kind":"query","params":{"x":1})", "qor.manager_apps.invalid_params",
       kValidation, "errors.playSession.unavailable"},
      {"environment.observePlay", R"(,"kind":"query","params":{"route":"desktop_play"})",
       "qor.play_session.unavailable", kUnavailable, "errors.playSession.unavailable"},
      {"environment.startPlay", R"(,"kind":"command","params":{"route":"pico_pcvr"})",
       "qor.play_session.invalid_params", kValidation, "errors.playSession.unavailable"},
      // The scenario.
      {"environment.checkScenarioEnvironment",
       R"(,"kind":"query","params":{"schemaVersion":"0.1","intent":{"purposes":["pc_avatar"],"editorRoot":"D:/Unity"}})",
       "qor.scenario.unavailable", kUnavailable, "errors.scenario.failed"},
      {"environment.getScenarioSop", R"(,"kind":"query","params":{"schemaVersion":0.1,"scenario":{}})",
       "qor.scenario.invalid_params", kValidation, "errors.scenario.failed"},
      // Network and external tools.
      {"environment.checkNetwork", R"(,"kind":"query","params":{"intent":{"route":"desktop_play","region":"auto"}})",
       "qor.network.unavailable", kUnavailable, "errors.network.failed"},
      {"environment.testWebsites", R"(,"kind":"query","params":{"urls":[]})", "qor.network.invalid_intent",
       kValidation, "errors.network.failed"},
      {"tools.observeConnection", R"(,"kind":"query","params":{"toolId":"vrcft"})", "qor.external_tool.unavailable",
       kUnavailable, "errors.externalTool.unavailable"},
      {"tools.actConnection", R"(,"kind":"command","params":{"toolId":"vrcft","action":"jump"},"commandId":"k1")",
       "qor.external_tool.invalid_params", kValidation, "errors.externalTool.unavailable"},
      // The game window needs no service; only its own checks refuse here.
      {"environment.observeGameWindow", R"(,"kind":"query","params":{"a":1})", "qor.game_window.invalid_params",
       kValidation, "errors.gameWindow.invalidParams"},
  };
  TempDir dir;
  RunOptions options{.args = {"--database", (dir.path() / "journal" / "tasks.db").string()},
                     .env = {{"QOR_PROVIDER_DATA", (dir.path() / "data").string()}}};
  std::string input;
  for (std::size_t i = 0; i < cases.size(); ++i) input += request(i, cases[i]) + "\n";
  const Outcome o = run_program("qor_wyk_provider", options, input);
  ASSERT_EQ(o.status, 0) << o.err;
  std::vector<std::string> lines;
  for (std::size_t start = 0, nl; start < o.out.size(); start = nl + 1) {
    nl = o.out.find('\n', start);
    if (nl == std::string::npos) break;
    lines.push_back(o.out.substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), cases.size()) << o.out;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i], failure(i, cases[i])) << cases[i].method << cases[i].members;
  }
}

}  // namespace
}  // namespace qor::e2e
