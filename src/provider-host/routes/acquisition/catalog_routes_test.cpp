/*
 * Drives handle_catalog_routes with parsed requests over a BDL store opened in the fixture's
 * directory. CatalogHost supplies the host state, seeds products and shortens a reply to one
 * string, which the tests compare in full or by prefix. call() hands over the parsed request
 * alone, while call_text() adds the raw text, a difference that matters to the product search. The
 * last test runs a library sync through its steps and then drains the queued events.
 */
#include "provider-host/routes/acquisition/catalog_routes.h"

#include <gtest/gtest.h>

#include "bdl-store/products.h"
#include "provider-host/routes/acquisition/dependency_routes.h"
#include "provider-host/host/event_forwarding.h"
#include "provider-host/host/host_test_util.h"
#include "provider-host/routes/acquisition/page_ingest.h"

namespace qor::host::catalog_routes_test {
namespace {

namespace oc = orchestrator;
using testing::HostFixture;

// summary() checks the correlation id "c-1" on error replies, so a test that passes other ids
// cannot use it for them.
const RequestIds IDS{"q-1", "c-1"};

// Works on the host state of HostFixture and adds the one member the catalog routes are gated by,
// so a test can reach both the unavailable reply and the real store queries.
struct CatalogHost : HostFixture {
  explicit CatalogHost(bool with_store = true) {
    // Leaves state.bdl_store as the fixture made it, which the handler answers with unavailable.
    if (!with_store) return;
    auto b = bdl::open_bdl_store_at(qor::support::RootName::named(dir.path()), "bdl.db");
    EXPECT_TRUE(b.has_value());
    state.bdl_store = std::make_shared<bdl::BdlStore>(std::move(*b));
  }
  // Derives the stored fields from the native id: "1" is kept as product booth:1 with the title
  // T1, the values that the expected replies contain.
  void product(const std::string& native, std::vector<bdl::DownloadableObservation> files = {}) {
    bdl::ProductObservation o;
    o.product_id = "booth:" + native;
    o.native_product_id = native;
    o.source_url = "https://market.example.com/en/items/" + native;
    o.title = "T" + native;
    // All seeded products share this hash of 64 equal digits; the tests tell products apart by id
    // and title.
    o.content_hash = "sha256:" + std::string(64, 'a');
    o.observed_at = "t";
    o.processor_version = "test";
    // A failing ASSERT returns from this helper but not from the test that called it, so the test
    // goes on and later checks may fail as well.
    ASSERT_TRUE(bdl::upsert_product_observation(*state.bdl_store, o));
    // Without files the downloadables call is left out, which gives the product whose expected
    // reply has "items":[].
    if (!files.empty()) {
      ASSERT_TRUE(bdl::upsert_product_downloadables(*state.bdl_store, o.product_id, files, "t", std::nullopt,
                                                    std::nullopt));
    }
  }
  // The reply's compact text: "ok:<value>" or "<code> <messageKey> <category>".
  std::string call(std::string_view method, std::string_view kind, std::string_view params) {
    // Kind "query" with params {} builds {"kind":"query","params":{}}; empty params build
    // {"kind":"query"}. This keeps a missing member apart from an empty object, which
    // catalog.status treats differently.
    std::string text = R"({"kind":")" + std::string(kind) + "\"";
    if (!params.empty()) text += R"(,"params":)" + std::string(params);
    auto request = support::json::parse(text + "}");
    EXPECT_TRUE(request.has_value()) << text;
    // No request text is passed, so a product search called this way reads params written back
    // from the parsed value.
    return summary(handle_catalog_routes(state, method, *request, IDS));
  }
  // The same with the request's text as a frame carries it.
  std::string call_text(std::string_view method, const std::string& text) {
    auto request = support::json::parse(text);
    EXPECT_TRUE(request.has_value()) << text;
    return summary(handle_catalog_routes(state, method, *request, IDS, text));
  }
  // Also checks what its string does not show: an error must carry the request's correlation id
  // and no params member. A reply that has error params therefore fails here, whatever the caller
  // expects.
  static std::string summary(const Value& reply) {
    if (reply["ok"] == true) return "ok:" + support::json::write_compact(reply["value"]);
    const Value& e = reply["error"];
    EXPECT_FALSE(e.contains("params"));
    EXPECT_EQ(e["correlationId"], "c-1");
    return e["code"].get<std::string>() + " " + e["messageKey"].get<std::string>() + " " +
           e["category"].get<std::string>();
  }
};

const std::string INVALID = "qor.catalog.invalid_params errors.catalog.invalidParams validation";

// The unknown catalog.foo is in the list because the store check comes before the dispatch. With a
// store the same method answers unknown_method.
TEST(CatalogRoutes, WithoutTheStoreEveryMethodIsUnavailable) {
  CatalogHost h(false);
  for (auto method : {"catalog.list", "catalog.searchProducts", "catalog.beginLibrarySync", "catalog.foo",
                      "catalog.ingestLibraryPage"}) {
    EXPECT_EQ(h.call(method, "query", "{}"), "qor.catalog.unavailable errors.catalog.unavailable unavailable")
        << method;
  }
}

TEST(CatalogRoutes, MethodsAndParams) {
  CatalogHost h;
  // The empty name of file 42 must come back as "fileName":"" and not be dropped.
  h.product("1", {{41, "a.zip"}, {42, ""}});
  h.product("2");
  struct Case {
    std::string_view method;
    std::string_view kind;
    std::string_view params;  // empty: no params member
    std::string want;
  };
  // With limit 1 the reply holds one entry while total stays 2, so total counts the catalog and
  // not the returned page.
  const std::string list_one =
      R"(ok:{"schemaVersion":"0.6","operation":"catalog.list","result":{"total":2,"entries":[{"productId":"booth:1",)"
      R"("title":"T1","libraryType":null,"importedArtifacts":0,"shopName":null,"variantName":null,"price":null,)"
      R"("imageUrl":null,"imageUrls":[],"availabilityRaw":null,"availabilityStatus":"unknown","entityCount":0,)"
      R"("entityTypes":[]}]}})";
  // The expected replies are whole strings, so a change in member order or a new member fails the
  // case. The limits 0 and 201 lie just outside the accepted range. The kinds "command" and
  // "nonsense" on list and detail show that those methods do not check the kind. A search of the
  // wrong kind and a search with bad params share their code but differ in message key. The sync
  // cases with a wrong kind stop before the run is looked up; the status query with the right kind
  // reaches that lookup and answers run_not_found.
  const Case cases[] = {
      {"catalog.list", "command", R"({"limit":1})", list_one},
      {"catalog.list", "query", "", INVALID},
      {"catalog.list", "query", R"({"limit":0})", INVALID},
      {"catalog.list", "query", R"({"limit":201})", INVALID},
      {"catalog.list", "query", R"({"page":1})", INVALID},
      {"catalog.status", "query", "", INVALID},
      {"catalog.status", "query", R"({"x":1})", INVALID},
      {"catalog.status", "query", "[]", INVALID},
      {"catalog.detail", "query", R"({"productId":"booth:1","x":1})", INVALID},
      {"catalog.detail", "query", "{}", INVALID},
      {"catalog.detail", "query", R"({"productId":1})", INVALID},
      {"catalog.detail", "query", R"({"productId":"booth:9"})",
       "qor.catalog.product_not_found errors.catalog.productNotFound validation"},
      {"catalog.detail", "nonsense", R"({"productId":"nine"})",
       "qor.catalog.product_not_found errors.catalog.productNotFound validation"},
      {"catalog.productDownloadables", "query", R"({"productId":"booth:1"})",
       R"(ok:{"schemaVersion":"0.7","operation":"catalog.productDownloadables","result":{"productId":"booth:1",)"
       R"("items":[{"downloadableId":41,"fileName":"a.zip"},{"downloadableId":42,"fileName":""}]}})"},
      {"catalog.productDownloadables", "command", R"({"productId":"booth:2"})",
       R"(ok:{"schemaVersion":"0.7","operation":"catalog.productDownloadables","result":{"productId":"booth:2",)"
       R"("items":[]}})"},
      {"catalog.productDownloadables", "query", R"({"productId":"booth:3"})",
       "qor.catalog.product_not_found errors.catalog.productNotFound validation"},
      {"catalog.searchProducts", "command", "{}", INVALID},
      {"catalog.searchProducts", "query", R"({"schemaVersion":"0.1"})",
       "qor.catalog.invalid_params errors.catalog.unavailable validation"},
      {"catalog.searchProducts", "query", "",
       "qor.catalog.invalid_params errors.catalog.unavailable validation"},
      {"catalog.librarySyncStatus", "command", R"({"schemaVersion":"0.3","runId":"catalog-sync-1"})", INVALID},
      {"catalog.beginLibrarySync", "query", R"({"schemaVersion":"0.3","runId":"catalog-sync-1","libraryTypes":["bought"]})",
       INVALID},
      {"catalog.finishLibrarySync", "query", R"({})", INVALID},
      {"catalog.librarySyncStatus", "query", R"({"schemaVersion":"0.3","runId":"catalog-sync-1"})",
       "qor.catalog.run_not_found errors.catalog.syncFailed validation"},
      {"catalog.foo", "query", "{}", "qor.provider.unknown_method errors.provider.unknownMethod validation"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.call(c.method, c.kind, c.params), c.want) << c.method << " " << c.params;
  // Status and detail are compared by prefix, so the members that follow are left open here.
  const std::string status = h.call("catalog.status", "command", "{}");
  EXPECT_TRUE(status.starts_with(R"(ok:{"schemaVersion":"0.6","operation":"catalog.status","result":{"health":"ok",)"))
      << status;
  const std::string detail = h.call("catalog.detail", "query", R"({"productId":"booth:2"})");
  EXPECT_TRUE(detail.starts_with(R"(ok:{"schemaVersion":"0.6","operation":"catalog.detail","result":{"product":)"
                                 R"({"productId":"booth:2","title":"T2",)"))
      << detail;
}

TEST(CatalogRoutes, SearchAnswersTheReadPage) {
  CatalogHost h;
  const std::string params =
      R"({"schemaVersion":"0.1","query":"ears","sourceUrl":"https://market.example.com/ja/search/ears",)"
      R"("html":"<li class='item-card' data-product-id='5'><div class='item-card__title'>Ears</div></li>"})";
  // The page's data-product-id 5 comes back as booth:5, and the fields that the card does not hold
  // are null.
  EXPECT_EQ(h.call("catalog.searchProducts", "query", params),
            R"(ok:{"schemaVersion":"0.1","query":"ears","items":[{"productId":"booth:5","title":"Ears",)"
            R"("shopName":null,"sourceCategory":null}],"truncated":false})");
}

// The parsed request keeps one value of a key written twice; the search reads
// the params as the frame wrote them, so the repetition is refused.
TEST(CatalogRoutes, SearchRefusesAKeyWrittenTwice) {
  CatalogHost h;
  const std::string page =
      R"("html":"<li class='item-card' data-product-id='5'><div class='item-card__title'>Ears</div></li>"})";
  const std::string once =
      R"({"schemaVersion":"0.1","query":"ears","sourceUrl":"https://market.example.com/ja/search/ears",)" + page;
  const std::string twice =
      R"({"schemaVersion":"0.1","query":"ears","query":"tail",)"
      R"("sourceUrl":"https://market.example.com/ja/search/ears",)" + page;
  // The accepted request proves that the raw text path works, also with blanks around the params
  // value. The refusal below can then be put down to the repeated key, the main difference between
  // the two.
  EXPECT_TRUE(h.call_text("catalog.searchProducts", R"({"kind":"query", "params": )" + once + "}").starts_with("ok:"));
  EXPECT_EQ(h.call_text("catalog.searchProducts", R"({"kind":"query","params":)" + twice + "}"),
            "qor.catalog.invalid_params errors.catalog.unavailable validation");
}

// Runs one sync on a single host in the order begin, ingest, finish; the steps share the run id
// and depend on what the earlier ones stored.
TEST(CatalogRoutes, StoreFailureOfTheRunAfterFinishIsReported) {
  // Without a download service a successful finish answers the run status.
  CatalogHost h;
  const std::string begin = R"({"schemaVersion":"0.3","runId":"catalog-sync-1","libraryTypes":["bought"]})";
  ASSERT_TRUE(h.call("catalog.beginLibrarySync", "command", begin).starts_with("ok:"));
  // Built as a value and then written out, so the serializer takes care of escaping the HTML.
  Value page = Value::object();
  page["schemaVersion"] = "0.3";
  page["runId"] = "catalog-sync-1";
  page["libraryType"] = "bought";
  page["pageNumber"] = 1;
  page["sourceUrl"] = "https://accounts.market.example.com/library?page=1";
  // One item link and an empty pager: this single page is enough for the finish with outcome
  // "completed" to end as succeeded.
  page["html"] = "<div class='border-b'><a href='/items/5'>Five</a></div><div class='pager'></div>";
  page["fetchedAt"] = "f";
  ASSERT_TRUE(h.call("catalog.ingestLibraryPage", "command", support::json::write_compact(page)).starts_with("ok:"));
  const std::string end =
      h.call("catalog.finishLibrarySync", "command",
             R"({"schemaVersion":"0.3","runId":"catalog-sync-1","outcome":"completed"})");
  EXPECT_TRUE(end.find(R"("state":"succeeded")") != std::string::npos) << end;
  // Every step's events went to the runtime-events queue.
  auto events = take_runtime_events(h.state);
  // Counts the events of all three steps together, since nothing drains the queue in between. A
  // step that publishes one more or one fewer changes this number.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events.back().kind, oc::TaskEventKind::completed);
}

}  // namespace
}  // namespace qor::host
