/*
 * Tests the dependency params reader on its own and then the whole handler over a real BDL store.
 * QueriesLibrary lets a test choose when the executor appears, so one host passes through the
 * stages of no service, no executor and a working one. call() shortens replies to strings for
 * exact comparison.
 */
#include "provider-host/routes/acquisition/dependency_routes.h"

#include <gtest/gtest.h>

#include "bdl-store/dependencies.h"
#include "bdl-store/products.h"
#include "provider-host/host/host_test_util.h"

namespace qor::host::dependency_routes_test {
namespace {

const RequestIds IDS{"q-1", "c-1"};

// Hands out whatever `executor` holds at the time of the call. It is null until a test sets it,
// which stands for a service without dependency queries.
struct QueriesLibrary : testing::FakeLibrary {
  std::shared_ptr<const acquisition::DependencyQueries> executor;
  const acquisition::DependencyQueries* dependency_queries() const override { return executor.get(); }
};

// `request` is the whole request text, so a test can leave out params or add a kind.
std::string call(const ProviderHostState& state, std::string_view method, std::string_view request) {
  auto r = support::json::parse(request);
  EXPECT_TRUE(r.has_value()) << request;
  const Value reply = handle_dependencies_routes(state, method, *r, IDS);
  if (reply["ok"] == true) return "ok:" + support::json::write_compact(reply["value"]);
  return reply["error"]["code"].get<std::string>() + " " + reply["error"]["messageKey"].get<std::string>() + " " +
         reply["error"]["category"].get<std::string>();
}

const std::string UNAVAILABLE = "qor.catalog.unavailable errors.catalog.unavailable unavailable";
const std::string INVALID = "qor.catalog.invalid_params errors.catalog.invalidParams validation";

TEST(DependencyRoutes, LookupParams) {
  struct Case {
    std::string_view params;
    bool accepted;
  };
  // The limits 200 and 201 sit on either side of the upper bound, and the large offset is one
  // above the signed 64-bit maximum. The depKind "shader" case fails for its missing name, while
  // "Shader" fails because kind words are matched by case.
  const Case cases[] = {
      {R"({"name":"a"})", true},
      {R"({"name":"a","depKind":null,"limit":null,"offset":null})", true},
      {R"({"name":"a","depKind":"avatar_base","limit":200,"offset":0})", true},
      {R"({"name":"a","schemaVersion":"0.5"})", false},
      {R"({"name":"a","limit":0})", false},
      {R"({"name":"a","limit":201})", false},
      {R"({"name":"a","limit":10.0})", false},
      {R"({"name":"a","limit":"10"})", false},
      {R"({"name":"a","offset":-1})", false},
      {R"({"name":"a","offset":9223372036854775808})", false},
      {R"({"name":""})", false},
      {R"({"name":null})", false},
      {R"({"depKind":"shader"})", false},
      {R"({"name":"a","depKind":"Shader"})", false},
      {R"(["a"])", false},
  };
  for (const auto& c : cases) {
    auto v = support::json::parse(c.params);
    ASSERT_TRUE(v);
    EXPECT_EQ(read_dependency_lookup_params(*v).has_value(), c.accepted) << c.params;
  }
  // Leaves out limit and offset to show that the defaults 50 and 0 survive the reading.
  auto p = read_dependency_lookup_params(*support::json::parse(R"({"name":"a","depKind":"tool_package"})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->limit, 50);
  EXPECT_EQ(p->offset, 0);
  EXPECT_EQ(p->dep_kind, acquisition::DependencyKind::tool_package);
}

TEST(DependencyRoutes, Answers) {
  testing::HostFixture h;
  EXPECT_EQ(call(h.state, "dependencies.lookup", R"({"params":{"name":"a"}})"), UNAVAILABLE);
  auto library = std::make_shared<QueriesLibrary>();
  h.state.library = library;
  // With a service but no executor, the unknown method and the empty params still answer
  // unavailable, because that check runs first.
  for (auto m : {"dependencies.lookup", "dependencies.listByProduct", "dependencies.foo"}) {
    EXPECT_EQ(call(h.state, m, R"({"params":{}})"), UNAVAILABLE) << m;
  }
  auto store = bdl::open_bdl_store_at(qor::support::RootName::named(h.dir.path()), "bdl.db");
  ASSERT_TRUE(store);
  auto shared = std::make_shared<bdl::BdlStore>(std::move(*store));
  // `library` and h.state.library point to the same object, so setting the executor here makes the
  // routes available without touching the state again.
  library->executor = acquisition::new_store_dependency_queries(shared);
  bdl::ProductObservation o;
  o.product_id = "booth:1";
  o.native_product_id = "1";
  o.source_url = "u";
  o.content_hash = "sha256:" + std::string(64, 'a');
  o.observed_at = "t";
  o.processor_version = "p";
  ASSERT_TRUE(bdl::upsert_product_observation(*shared, o));

  EXPECT_EQ(call(h.state, "dependencies.foo", R"({"params":{}})"),
            "qor.provider.unknown_method errors.provider.unknownMethod validation");
  EXPECT_EQ(call(h.state, "dependencies.lookup", R"({})"), INVALID);
  EXPECT_EQ(call(h.state, "dependencies.lookup", R"({"params":{"name":"a","limit":0}})"), INVALID);
  EXPECT_EQ(call(h.state, "dependencies.lookup", R"({"params":{"name":"a"}})"),
            R"(ok:{"schemaVersion":"0.6","operation":"dependencies.lookup","result":{"total":0,"matches":[]}})");
  // In turn: no prefix, no digits, an extra member, and a letter after the digits.
  for (auto bad : {R"({"productId":"1"})", R"({"productId":"booth:"})", R"({"productId":"booth:1","x":1})",
                   R"({"productId":"booth:1a"})"}) {
    EXPECT_EQ(call(h.state, "dependencies.listByProduct", std::string(R"({"params":)") + bad + "}"), INVALID) << bad;
  }
  // "booth:01" has a valid form but is not the stored "booth:1", so the answer is
  // product_not_found and not invalid params.
  EXPECT_EQ(call(h.state, "dependencies.listByProduct", R"({"params":{"productId":"booth:01"}})"),
            "qor.catalog.product_not_found errors.catalog.productNotFound validation");
  // The kind "command" is accepted because the handler does not read it. The stored product has no
  // observations, which gives an empty list and not an error.
  EXPECT_EQ(call(h.state, "dependencies.listByProduct", R"({"kind":"command","params":{"productId":"booth:1"}})"),
            R"(ok:{"schemaVersion":"0.6","operation":"dependencies.listByProduct","result":{"productId":"booth:1",)"
            R"("productStatus":"complete","observations":[]}})");
}

}  // namespace
}  // namespace qor::host
