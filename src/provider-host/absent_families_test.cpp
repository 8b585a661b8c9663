/*
 * Checks which requests a route family turns down by itself, before it looks for its service. The
 * tests build payloads from one common envelope, vary a single part and compare the resulting
 * code, where an empty code means the request passed. Limits are tested with the last accepted
 * value next to the first refused one. The final test covers the families that make no check at
 * this stage.
 */
#include "provider-host/absent_families.h"

#include <gtest/gtest.h>

#include <string>

namespace qor::host {
namespace {

// The invalid code the family gives, or "" when the request passes the checks
// the family makes before looking for its service.
std::string refused(RouteFamily family, const std::string& method, const Value& payload) {
  auto r = refusal_before_service(family, method, payload);
  return r ? r->code : "";
}

// The contract members are the same for every request, so a differing result comes from the kind,
// the params or the command id a case sets. "method" stays "m" whatever method is passed to
// refused(), and accepted cases show that the two need not agree. commandId is left out here;
// requests that need one add it themselves.
Value envelope(std::string_view kind, Value params) {
  Value v = Value::object();
  v["contractVersion"] = "0.1";
  v["requestId"] = "r";
  v["correlationId"] = "c";
  v["kind"] = kind;
  v["method"] = "m";
  v["params"] = std::move(params);
  return v;
}

// Gives "booth:1" up to "booth:n", all distinct and without leading zeros, so that 501 ids can be
// refused only for their number. Zero gives an empty array.
Value product_ids(std::size_t n) {
  Value ids = Value::array();
  for (std::size_t i = 1; i <= n; ++i) ids.push_back("booth:" + std::to_string(i));
  return ids;
}

TEST(AbsentFamilies, TermsRequests) {
  auto get = [](std::string product) {
    return envelope("query", {{"schemaVersion", "0.1"}, {"productId", std::move(product)}});
  };
  auto check = [](Value ids, std::string preset = "vrchat_personal") {
    return envelope("query", {{"schemaVersion", "0.1"}, {"presetId", std::move(preset)}, {"productIds", std::move(ids)}});
  };
  // A null argument leaves commandId out of the request altogether, so that case tests a missing
  // member and not one holding null.
  auto refresh = [](Value command_id) {
    Value v = envelope("command", {{"schemaVersion", "0.1"}});
    if (!command_id.is_null()) v["commandId"] = std::move(command_id);
    return v;
  };
  const std::string bad = "qor.terms.invalid_params";
  struct Case {
    const char* what;
    std::string method;
    Value payload;
    std::string code;
  };
  // Twenty nines are more than 64 bits can hold, yet that id passes: the limit is on the count of
  // digits, not on a numeric range. An unknown method gets the same code as bad params.
  const Case cases[] = {
      {"one digit", "terms.getProduct", get("booth:7"), ""},
      {"twenty digits", "terms.getProduct", get("booth:" + std::string(20, '9')), ""},
      {"twenty-one digits", "terms.getProduct", get("booth:" + std::string(21, '9')), bad},
      {"leading zero", "terms.getProduct", get("booth:012"), bad},
      {"no digits", "terms.getProduct", get("booth:"), bad},
      {"kind command for a query", "terms.getProduct",
       envelope("command", {{"schemaVersion", "0.1"}, {"productId", "booth:1"}}), bad},
      {"schemaVersion a number", "terms.getProduct", envelope("query", {{"schemaVersion", 0.1}, {"productId", "booth:1"}}),
       bad},
      {"500 ids", "terms.checkUse", check(product_ids(500)), ""},
      {"501 ids", "terms.checkUse", check(product_ids(501)), bad},
      {"no ids", "terms.checkUse", check(Value::array()), bad},
      {"an id twice", "terms.checkUse", check(Value::array({"booth:1", "booth:1"})), bad},
      {"preset in another case", "terms.checkUse", check(product_ids(1), "VRChat_personal"), bad},
      {"command id of 256", "terms.refreshLibrary", refresh(std::string(256, 'a')), ""},
      {"command id of 257", "terms.refreshLibrary", refresh(std::string(257, 'a')), bad},
      {"command id with a slash", "terms.refreshLibrary", refresh("a/b"), bad},
      {"no command id", "terms.refreshLibrary", refresh(nullptr), bad},
      {"unknown method", "terms.other", refresh("k"), bad},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(RouteFamily::terms, c.method, c.payload), c.code) << c.what;
}

TEST(AbsentFamilies, UnityLicenceRequests) {
  // Both parameters are JSON values so that a case can pass null for the command id, which leaves
  // the member out.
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
  // The path limit counts bytes, 4096 passing and 4097 not. U+0085 is a control character and is
  // refused, while U+00A0, just past the control range U+0080 to U+009F, passes; a check of single
  // bytes below 0x20 would miss the first.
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
  // This query takes schemaVersion alone. The same request with an extra "x" is refused, so
  // unknown params are not ignored.
  EXPECT_EQ(refused(RouteFamily::unity_license, "environment.unityLicense", envelope("query", {{"schemaVersion", "0.1"}})),
            "");
  EXPECT_EQ(refused(RouteFamily::unity_license, "environment.unityLicense",
                    envelope("query", {{"schemaVersion", "0.1"}, {"x", 1}})),
            bad);
}

// Tool command ids end at 128 characters, half of the 256 that terms.refreshLibrary accepts, so
// the families cannot share one limit.
TEST(AbsentFamilies, ToolAndPlayCommandIds) {
  auto act = [](std::string command_id) {
    Value v = envelope("command", {{"toolId", "space"}, {"action", "start"}});
    v["commandId"] = std::move(command_id);
    return v;
  };
  EXPECT_EQ(refused(RouteFamily::external_tool, "tools.actConnection", act(std::string(128, 'a'))), "");
  EXPECT_EQ(refused(RouteFamily::external_tool, "tools.actConnection", act(std::string(129, 'a'))),
            "qor.external_tool.invalid_params");
  EXPECT_EQ(refused(RouteFamily::external_tool, "tools.actConnection", act("a b")), "qor.external_tool.invalid_params");
  EXPECT_EQ(refused(RouteFamily::external_tool, "tools.observeConnection", envelope("query", {{"toolId", "VRCFT"}})),
            "qor.external_tool.invalid_params");
  // One payload is changed step by step, so the order of these lines matters. As a query without a
  // command id it passes for observePlay; adding the id makes it fail there. It also fails for
  // stopPlay while its kind is still "query", and passes once the kind is "command".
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
    // An array is no envelope at all and "x.y" is no real method, so even the loosest check of the
    // request's shape would refuse this.
    EXPECT_FALSE(refusal_before_service(f, "x.y", Value::array()));
  }
}

}  // namespace
}  // namespace qor::host
