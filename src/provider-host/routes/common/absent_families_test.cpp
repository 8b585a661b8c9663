/*
 * Exercises refusal_before_service directly, with no dispatcher or service involved. The helper
 * `refused` reduces the answer to its code, with an empty text for a request that passes, so that
 * a pass and a refusal can be compared in the same way. The tests cover the licence texts, the
 * command ids of the tool and play families, and families that make no checks at all.
 */
#include "provider-host/routes/common/absent_families.h"

#include <gtest/gtest.h>

#include <string>

#include "provider-host/host/host_test_util.h"

namespace qor::host::absent_families_test {
namespace {

using testing::envelope;

// The invalid code the family gives, or "" when the request passes the checks
// the family makes before looking for its service.
std::string refused(RouteFamily family, const std::string& method, const Value& payload) {
  auto r = refusal_before_service(family, method, payload);
  return r ? r->code : "";
}

TEST(AbsentFamilies, UnityLicenceRequests) {
  // Builds the command form; a null command_id leaves the member out, so the same builder serves
  // the row without one.
  auto check = [](Value editor_path, Value command_id) {
    Value v = envelope("command", {{"schemaVersion", "0.1"}, {"editorPath", std::move(editor_path)}});
    if (!command_id.is_null()) v["commandId"] = std::move(command_id);
    return v;
  };
  const std::string bad = "qor.unity_license.invalid_params";
  struct Case {
    const char* what;
    Value payload;
    std::string code;
  };
  // Each bad row differs from the valid one in a single member. The two C2 rows mark the end of
  // the control range: U+0085 lies inside 80 to 9F and is refused, U+00A0 lies just past it and
  // passes. The length limits are tested in bytes, 4096 for the path and 256 for the command id.
  const Case cases[] = {
      {"valid", check("C:/U", "k"), ""},
      {"path of 4096 bytes", check(std::string(4096, 'p'), "k"), ""},
      {"path of 4097 bytes", check(std::string(4097, 'p'), "k"), bad},
      {"empty path", check("", "k"), bad},
      {"path with a line feed", check("C:/U\n", "k"), bad},
      {"path with U+0085", check("C:/U\xc2\x85", "k"), bad},
      {"path with U+00A0", check("C:/U\xc2\xa0", "k"), ""},
      {"no command id", check("C:/U", nullptr), bad},
      {"command id with a tab", check("C:/U", "a\tb"), bad},
      {"command id of 257 bytes", check("C:/U", std::string(257, 'k')), bad},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refused(RouteFamily::unity_license, "environment.checkUnityLicense", c.payload), c.code) << c.what;
  }
  // The query form allows schemaVersion alone in params and needs no commandId; the second call
  // shows that one more member is enough for a refusal.
  EXPECT_EQ(refused(RouteFamily::unity_license, "environment.unityLicense", envelope("query", {{"schemaVersion", "0.1"}})),
            "");
  EXPECT_EQ(refused(RouteFamily::unity_license, "environment.unityLicense",
                    envelope("query", {{"schemaVersion", "0.1"}, {"x", 1}})),
            bad);
}

TEST(AbsentFamilies, ToolAndPlayCommandIds) {
  // toolId and action are valid throughout, so only the command id decides: 128 bytes pass, while
  // 129 bytes or a blank do not.
  auto act = [](std::string command_id) {
    Value v = envelope("command", {{"toolId", "space"}, {"action", "start"}});
    v["commandId"] = std::move(command_id);
    return v;
  };
  EXPECT_EQ(refused(RouteFamily::external_tool, "tools.actConnection", act(std::string(128, 'a'))), "");
  EXPECT_EQ(refused(RouteFamily::external_tool, "tools.actConnection", act(std::string(129, 'a'))),
            "qor.external_tool.invalid_params");
  EXPECT_EQ(refused(RouteFamily::external_tool, "tools.actConnection", act("a b")), "qor.external_tool.invalid_params");
  // The tool id differs from an accepted one only in case, which shows that the words are matched
  // exactly.
  EXPECT_EQ(refused(RouteFamily::external_tool, "tools.observeConnection", envelope("query", {{"toolId", "VRCFT"}})),
            "qor.external_tool.invalid_params");
  // One payload is changed step by step, so the order of these lines matters. It passes as a
  // query, fails once it has a commandId, still fails as stopPlay because its kind is "query", and
  // passes when the kind becomes "command".
  Value observe = envelope("query", {{"route", "desktop_play"}});
  EXPECT_EQ(refused(RouteFamily::play_session, "environment.observePlay", observe), "");
  observe["commandId"] = "k";
  EXPECT_EQ(refused(RouteFamily::play_session, "environment.observePlay", observe), "qor.play_session.invalid_params");
  EXPECT_EQ(refused(RouteFamily::play_session, "environment.stopPlay", observe), "qor.play_session.invalid_params");
  observe["kind"] = "command";
  EXPECT_EQ(refused(RouteFamily::play_session, "environment.stopPlay", observe), "");
}

TEST(AbsentFamilies, FamiliesThatLookForTheirServiceFirstRefuseNothing) {
  for (RouteFamily f : {RouteFamily::recipe_draft, RouteFamily::library, RouteFamily::catalog, RouteFamily::packages}) {
    // An empty array is not even an object, so a family that checked the envelope would refuse it;
    // no refusal therefore means that no check ran.
    EXPECT_FALSE(refusal_before_service(f, "x.y", Value::array()));
  }
}

}  // namespace
}  // namespace qor::host
