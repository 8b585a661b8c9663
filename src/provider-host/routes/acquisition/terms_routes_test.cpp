/*
 * Runs handle_terms_routes with a null service, so that the reply code alone tells whether the
 * request checks passed: a good request comes back as unavailable, a bad one as invalid. Three
 * small builders make the payloads for the product query, the use check and the refresh command,
 * and one table pairs each payload with the expected code. One loop then checks the code and the
 * other error fields for each row.
 */
#include "provider-host/routes/acquisition/terms_routes.h"

#include <gtest/gtest.h>

#include <string>

#include "provider-host/host/host_test_util.h"

namespace qor::host::terms_routes_test {
namespace {

using testing::envelope;

// Counts from 1 because "booth:0" would break the rule against a leading zero; the ids are
// distinct, so only their number is under test.
Value product_ids(std::size_t n) {
  Value ids = Value::array();
  for (std::size_t i = 1; i <= n; ++i) ids.push_back("booth:" + std::to_string(i));
  return ids;
}

// Without the service a valid request is unavailable, any other invalid.
TEST(TermsRoutes, RequestChecksComeBeforeTheService) {
  auto get = [](std::string product) {
    return envelope("query", {{"schemaVersion", "0.1"}, {"productId", std::move(product)}});
  };
  // The preset has a valid default, so a row that is about the ids cannot fail because of the
  // preset.
  auto check = [](Value ids, std::string preset = "vrchat_personal") {
    return envelope("query", {{"schemaVersion", "0.1"}, {"presetId", std::move(preset)}, {"productIds", std::move(ids)}});
  };
  // A null argument leaves commandId out altogether instead of sending a JSON null, which is how
  // the "no command id" row is built.
  auto refresh = [](Value command_id) {
    Value v = envelope("command", {{"schemaVersion", "0.1"}});
    if (!command_id.is_null()) v["commandId"] = std::move(command_id);
    return v;
  };
  const std::string bad = "qor.terms.invalid_params";
  // The passing result is itself an error code here, since the null service ends each valid
  // request as unavailable.
  const std::string ok = "qor.terms.unavailable";
  struct Case {
    const char* what;
    std::string method;
    Value payload;
    std::string code;
  };
  // Both start as a valid request and change one thing, so a refusal can only come from the
  // missing kind or from the added member.
  Value no_kind = get("booth:1");
  no_kind.erase("kind");
  Value extra = get("booth:1");
  extra["params"]["x"] = 1;
  // Limits come in pairs, one value on the edge and one past it: 20 and 21 digits, 500 and 501
  // ids, 256 and 257 bytes. Twenty nines do not fit in 64 bits, so the digits cannot be checked by
  // parsing them into such a number. A numeric commandId on a query still passes, as only commands
  // need a valid one.
  const Case cases[] = {
      {"one digit", "terms.getProduct", get("booth:7"), ok},
      {"twenty digits", "terms.getProduct", get("booth:" + std::string(20, '9')), ok},
      {"twenty-one digits", "terms.getProduct", get("booth:" + std::string(21, '9')), bad},
      {"leading zero", "terms.getProduct", get("booth:012"), bad},
      {"no digits", "terms.getProduct", get("booth:"), bad},
      {"one more member", "terms.getProduct", extra, bad},
      {"no kind", "terms.getProduct", no_kind, bad},
      {"kind command for a query", "terms.getProduct",
       envelope("command", {{"schemaVersion", "0.1"}, {"productId", "booth:1"}}), bad},
      {"schemaVersion a number", "terms.getProduct", envelope("query", {{"schemaVersion", 0.1}, {"productId", "booth:1"}}),
       bad},
      {"500 ids", "terms.checkUse", check(product_ids(500)), ok},
      {"501 ids", "terms.checkUse", check(product_ids(501)), bad},
      {"no ids", "terms.checkUse", check(Value::array()), bad},
      {"an id twice", "terms.checkUse", check(Value::array({"booth:1", "booth:1"})), bad},
      {"preset in another case", "terms.checkUse", check(product_ids(1), "VRChat_personal"), bad},
      {"command id of 256", "terms.refreshLibrary", refresh(std::string(256, 'a')), ok},
      {"command id of marks", "terms.refreshLibrary", refresh("a-1.b:c_D"), ok},
      {"command id of 257", "terms.refreshLibrary", refresh(std::string(257, 'a')), bad},
      {"command id with a slash", "terms.refreshLibrary", refresh("a/b"), bad},
      {"command id with a blank", "terms.refreshLibrary", refresh("a b"), bad},
      {"no command id", "terms.refreshLibrary", refresh(nullptr), bad},
      {"query with a bad command id", "terms.getProduct", [&] { Value v = get("booth:1"); v["commandId"] = 5; return v; }(), ok},
      {"unknown method", "terms.other", refresh("k"), bad},
  };
  for (const auto& c : cases) {
    const Value reply = handle_terms_routes(nullptr, c.method, c.payload, RequestIds{"r", "c"});
    EXPECT_EQ(reply["error"]["code"], c.code) << c.what;
    EXPECT_EQ(reply["error"]["messageKey"], "errors.terms.failed") << c.what;
    // The category follows from the code, so the table needs no column for it.
    EXPECT_EQ(reply["error"]["category"], c.code == ok ? "unavailable" : "validation") << c.what;
    EXPECT_EQ(reply["error"]["correlationId"], "c") << c.what;
  }
}

}  // namespace
}  // namespace qor::host
