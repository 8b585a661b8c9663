/*
 * Drives ingest_library_page through a host with its own BDL store and reads the effects back from
 * the stores, the tasks and the runtime events. IngestHost::ingest lays the given fields over a
 * valid request and returns one string, either the compact reply value or the error's code,
 * message key and category, so success and failure are compared the same way. Tests that need a
 * host build their own, but calls within a test build on what earlier calls stored, so their order
 * matters.
 */
#include "provider-host/routes/acquisition/page_ingest.h"

#include <gtest/gtest.h>

#include "bdl-store/catalog.h"
#include "bdl-store/dependencies.h"
#include "bdl-store/products.h"
#include "provider-host/host/event_forwarding.h"
#include "provider-host/host/host_test_util.h"

namespace qor::host::page_ingest_test {
namespace {

namespace oc = orchestrator;

const RequestIds IDS{"q-1", "c-1"};
// One product, 11, with one file. There is no next link, so with a run id this page is the last
// one of its run.
const std::string LIBRARY_PAGE =
    "<div class='border-b'><a href='/items/11'>Eleven</a></div>"
    "<div><div class='text-14'>e.zip</div><a class='js-download-button' data-href='/downloadables/110'>dl</a></div>"
    "<div class='pager'></div>";
// Product 30, whose description links to item 11; that link is what yields a dependency record.
const std::string PRODUCT_PAGE =
    "<div id='items' data-product-id='30'><article><h2 class='font-bold'>Thirty</h2>"
    "<div class='js-market-item-detail-description description'><a href='/items/11'>lilToon</a></div>"
    "</article></div><ul class='market-items'></ul>";

// The base fixture supplies the state and the directory; the BDL store is added here because page
// ingest writes to it.
struct IngestHost : testing::HostFixture {
  IngestHost() {
    auto b = bdl::open_bdl_store_at(qor::support::RootName::named(dir.path()), "bdl.db");
    EXPECT_TRUE(b.has_value());
    state.bdl_store = std::make_shared<bdl::BdlStore>(std::move(*b));
  }
  // params built from `fields` over a valid "0.1" library page request.
  std::string ingest(const Value& fields, bool replace = false) {
    Value params = Value::object();
    if (!replace) {
      params["schemaVersion"] = "0.1";
      params["html"] = LIBRARY_PAGE;
      params["sourceUrl"] = "https://x.test/p";
      params["fetchedAt"] = "2026-05-01T10:00:00Z";
    }
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      // A null field removes the default, so {"fetchedAt", nullptr} tests a missing parameter and
      // not a JSON null.
      if (it->is_null() && !replace) {
        params.erase(it.key());
      } else {
        params[it.key()] = *it;
      }
    }
    Value request = Value::object();
    request["kind"] = "command";
    request["params"] = params;
    const Value reply = ingest_library_page(state, request, IDS);
    if (reply["ok"] == true) return support::json::write_compact(reply["value"]);
    return reply["error"]["code"].get<std::string>() + " " + reply["error"]["messageKey"].get<std::string>() + " " +
           reply["error"]["category"].get<std::string>();
  }
  // A missing task is reported as a test failure and replaced by an empty one, so the test goes on
  // without dereferencing nothing.
  oc::StoredTask task(const std::string& id) {
    auto t = oc::task_store_get_task(*state.task_store, id);
    EXPECT_TRUE(t && *t);
    return t && *t ? **t : oc::StoredTask{};
  }
};

Value fields(std::initializer_list<std::pair<const char*, Value>> list) {
  Value v = Value::object();
  for (const auto& [k, x] : list) v[k] = x;
  return v;
}

const std::string INVALID = "qor.catalog.invalid_params errors.catalog.invalidParams validation";
const std::string UNSUPPORTED = "qor.catalog.unsupported_schema errors.catalog.unsupportedSchema validation";
const std::string NOT_LIBRARY = "qor.catalog.not_a_library_page errors.catalog.notALibraryPage validation";

TEST(PageIngest, ParameterChecks) {
  IngestHost h;
  struct Case {
    Value fields;
    std::string want;
  };
  const std::string ok =
      R"({"schemaVersion":"0.2","sourceUrl":"https://x.test/p","parsedCount":1,"upsertedCount":1,)"
      R"("rejectedItems":[],"nextPageUrl":null})";
  // The first case breaks two rules at once and expects the schema error, which fixes the order of
  // the checks. The last two show that an empty or wrongly typed optional parameter is treated as
  // absent.
  const Case cases[] = {
      {fields({{"schemaVersion", "0.4"}, {"html", ""}}), UNSUPPORTED},
      {fields({{"schemaVersion", 1}}), UNSUPPORTED},
      {fields({{"schemaVersion", nullptr}}), UNSUPPORTED},
      {fields({{"html", ""}}), INVALID},
      {fields({{"sourceUrl", ""}}), INVALID},
      {fields({{"fetchedAt", nullptr}}), INVALID},
      {fields({{"fetchedAt", 5}}), INVALID},
      {fields({{"libraryType", "Bought"}}), INVALID},
      {fields({{"html", "<p>nothing</p>"}}), NOT_LIBRARY},
      {fields({{"schemaVersion", "0.2"}, {"libraryType", ""}, {"fetchedAt", "whenever"}}), ok},
      {fields({{"schemaVersion", "0.2"}, {"libraryType", 3}, {"runId", ""}}), ok},
  };
  for (const auto& c : cases) EXPECT_EQ(h.ingest(c.fields), c.want) << support::json::write_compact(c.fields);
  // "0.3" is the sync run's page and answers as the run does.
  EXPECT_EQ(h.ingest(fields({{"schemaVersion", "0.3"}})),
            "qor.catalog.invalid_params errors.catalog.syncFailed validation");
  // The accepted cases had no usable run id and the others were refused, so no task may exist.
  EXPECT_TRUE(oc::task_store_list_tasks(*h.state.task_store)->empty());
  // Two cases stored the same page, yet the product has one file: storing a page again does not
  // duplicate it.
  auto files = bdl::list_product_downloadables(*h.state.bdl_store, "booth:11");
  ASSERT_TRUE(files && files->size() == 1);
  EXPECT_EQ((*files)[0].anchor_text, "e.zip");
}

TEST(PageIngest, RunIdsOfOtherTasksAreRefusedBeforeAnythingIsStored) {
  IngestHost h;
  for (auto id : {"prod-x", "dl-x-a1", "library-download-x"}) testing::add_task(*h.state.task_store, id, id, {oc::TaskState::preparing});
  // The last two ids begin like a sync run but have nothing, or a slash, in what follows, so the
  // prefix alone is not enough.
  for (auto id : {"prod-x", "dl-x-a1", "library-download-x", "catalog-sync-", "catalog-sync-a/b"}) {
    EXPECT_EQ(h.ingest(fields({{"runId", id}})), INVALID) << id;
    // The run id is checked before the kind of page is known, so a product page is refused too,
    // although it would not use the id.
    EXPECT_EQ(h.ingest(fields({{"runId", id}, {"html", PRODUCT_PAGE}})), INVALID) << id;
  }
  for (auto id : {"prod-x", "dl-x-a1", "library-download-x"}) {
    // Inserting the task and moving it to preparing make revision 2, so this value means that
    // nothing touched it since.
    EXPECT_EQ(h.task(id).revision, 2u) << id;
    EXPECT_EQ(h.task(id).state, oc::TaskState::preparing) << id;
  }
  EXPECT_TRUE(take_runtime_events(h.state).empty());
  EXPECT_EQ(bdl::get_product_summary(*h.state.bdl_store, "booth:11")->has_value(), false);
}

TEST(PageIngest, RunBookkeepingCreatesSupersedesAndCompletes) {
  IngestHost h;
  testing::add_task(*h.state.task_store, "catalog-sync-old", "catalog-sync-old", {oc::TaskState::preparing});
  // The next link keeps the run open after this page.
  const std::string more = LIBRARY_PAGE + "<a rel='next' href='?page=2'>next</a>";
  const std::string got = h.ingest(fields({{"runId", "catalog-sync-new"}, {"html", more}, {"pageNumber", -1}}));
  EXPECT_EQ(got, R"({"schemaVersion":"0.1","sourceUrl":"https://x.test/p","parsedCount":1,"upsertedCount":1,)"
                 R"("rejectedItems":[],"nextPageUrl":"?page=2"})");
  const auto old = h.task("catalog-sync-old");
  EXPECT_EQ(old.state, oc::TaskState::cancelled);
  EXPECT_EQ(support::json::write_compact(*old.result),
            R"({"reason":"superseded_by_resync","supersededBy":"catalog-sync-new"})");
  auto run = h.task("catalog-sync-new");
  EXPECT_EQ(run.state, oc::TaskState::running);
  // The insert is revision 1, preparing 2 and running 3.
  EXPECT_EQ(run.revision, 3u);
  EXPECT_EQ(run.created_at, "2026-05-01T10:00:00Z");
  auto events = take_runtime_events(h.state);
  // In order: the old run cancelled, the new one inserted, then preparing and running. The last
  // event carries the page progress, where pageNumber -1 has become page 1.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].task_id, "catalog-sync-old");
  EXPECT_EQ(support::json::write_compact(events[3].payload),
            R"({"page":1,"pageParsedCount":1,"pageUpsertedCount":1,"pageRejectedCount":0,"nextPageUrl":"?page=2"})");
  EXPECT_EQ(events[3].occurred_at, "2026-05-01T10:00:00Z");

  // The last page of the library completes the run; later pages only store.
  EXPECT_NE(h.ingest(fields({{"runId", "catalog-sync-new"}, {"pageNumber", 2.5}})), INVALID);
  run = h.task("catalog-sync-new");
  EXPECT_EQ(run.state, oc::TaskState::succeeded);
  // The progress of this page is revision 4 and the completion 5.
  EXPECT_EQ(run.revision, 5u);
  // 2.5 is not an integer, so the page number falls back to 1.
  EXPECT_EQ((*run.result)["page"], 1);
  // The run has ended, so this page is stored without raising the revision.
  h.ingest(fields({{"runId", "catalog-sync-new"}}));
  EXPECT_EQ(h.task("catalog-sync-new").revision, 5u);
}

TEST(PageIngest, SinglePageRunWithRejectedItemEndsWithWarnings) {
  IngestHost h;
  // The id "x9" is rejected and "12" is stored. Without a next link the same page both creates and
  // completes the run.
  const std::string cards =
      "<ul class='market-items'><li class='item-card' data-product-id='x9'></li>"
      "<li class='item-card' data-product-id='12'></li></ul>";
  const std::string got = h.ingest(fields({{"runId", "catalog-sync-one"}, {"html", cards}}));
  // Compared as a prefix because the reason text that follows is not fixed here.
  EXPECT_TRUE(got.starts_with(R"({"schemaVersion":"0.1","sourceUrl":"https://x.test/p","parsedCount":2,)"
                              R"("upsertedCount":1,"rejectedItems":[{"index":0,"code":"qor.catalog.invalid_observation",)"
                              R"("reason":")"))
      << got;
  EXPECT_EQ(h.task("catalog-sync-one").state, oc::TaskState::succeeded_with_warnings);
}

TEST(PageIngest, ProductPage) {
  IngestHost h;
  // The product is known from a library page as a gift.
  h.ingest(fields({{"html", "<ul class='market-items'><li class='item-card' data-product-id='30'></li></ul>"},
                   {"libraryType", "gifts"}}));
  // The next link is added to show that a product page still replies with a null nextPageUrl.
  const std::string page = PRODUCT_PAGE + "<a rel='next' href='?page=2'>x</a>";
  EXPECT_EQ(h.ingest(fields({{"html", page}, {"runId", "catalog-sync-p"}, {"sourceUrl", "https://elsewhere/"}})),
            R"({"schemaVersion":"0.1","sourceUrl":"https://elsewhere/","parsedCount":1,"upsertedCount":1,)"
            R"("rejectedItems":[],"nextPageUrl":null})");
  auto summary = bdl::get_product_summary(*h.state.bdl_store, "booth:30");
  ASSERT_TRUE(summary && *summary);
  // The address comes from the configured site and the product id, not from the sourceUrl sent
  // above.
  EXPECT_EQ((*summary)->source_url, "https://market.example.com/en/items/30");
  auto detail = bdl::get_product_detail(*h.state.bdl_store, "booth:30");
  ASSERT_TRUE(detail && *detail);
  // The product page request named no library type, so "gifts" was looked up from the earlier
  // library page.
  EXPECT_EQ((*detail)->library_type, "gifts");
  // No run bookkeeping for a product page; its description links are stored.
  EXPECT_TRUE(oc::task_store_list_tasks(*h.state.task_store)->empty());
  auto deps = bdl::list_product_dependency_observations(*h.state.bdl_store, "booth:30");
  ASSERT_TRUE(deps && deps->size() == 1);
  EXPECT_EQ((*deps)[0].dep_kind, "shader");
  // Dependencies carry the fetchedAt of the request, not the time of storing.
  EXPECT_EQ((*deps)[0].observed_at, "2026-05-01T10:00:00Z");
  // The first #items has no product id: the extraction fails.
  EXPECT_EQ(h.ingest(fields({{"html", "<div id='items'></div><div id='items' data-product-id='5'></div>"}})),
            NOT_LIBRARY);
  // The id "3a" passes the extraction but cannot be stored, so the error is an internal store
  // failure and not a validation error.
  EXPECT_EQ(h.ingest(fields({{"html", "<div id='items' data-product-id='3a'></div>"}})),
            "qor.catalog.store_failed errors.catalog.storeFailed internal");
}

// Without a next page the key stays in the object with a null value.
TEST(PageIngest, ProgressValue) {
  EXPECT_EQ(support::json::write_compact(library_page_progress(3, 5, 4, 1, std::nullopt)),
            R"({"page":3,"pageParsedCount":5,"pageUpsertedCount":4,"pageRejectedCount":1,"nextPageUrl":null})");
}

}  // namespace
}  // namespace qor::host
