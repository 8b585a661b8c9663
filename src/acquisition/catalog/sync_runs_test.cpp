#include "acquisition/catalog/sync_runs.h"

#include <gtest/gtest.h>

#include "acquisition/catalog/catalog_test_util.h"
#include "bdl-store/products.h"
#include "support/json/json.h"

namespace qor::acquisition::sync_runs_test {
namespace {

namespace oc = orchestrator;
using support::json::Value;
using testing::card_page;
using testing::CatalogFixture;
using testing::row_page;

const std::string ORIGIN = "https://accounts.market.example.com";
const std::string RUN = "catalog-sync-r1";

std::string text(const SyncResult<Value>& r) {
  return r ? support::json::write_compact(*r) : "error:" + r.error();
}

std::string page_params(int number, std::string_view library, const std::string& url, const std::string& html,
                        const std::string& run = RUN) {
  Value v = Value::object();
  v["schemaVersion"] = "0.3";
  v["runId"] = run;
  v["libraryType"] = std::string(library);
  v["pageNumber"] = number;
  v["sourceUrl"] = url;
  v["html"] = html;
  v["fetchedAt"] = "2026-05-01T10:00:00Z";
  return support::json::write_compact(v);
}

std::string begin_params(std::string_view types, const std::string& run = RUN) {
  return R"({"schemaVersion":"0.3","runId":")" + run + R"(","libraryTypes":)" + std::string(types) + "}";
}

std::string finish_params(std::string_view outcome, std::string_view extra = "", const std::string& run = RUN) {
  return R"({"schemaVersion":"0.3","runId":")" + run + R"(","outcome":")" + std::string(outcome) + "\"" +
         std::string(extra) + "}";
}

TEST(CatalogSyncAddresses, NextPageAddress) {
  struct Case {
    LibraryType library;
    std::string previous;
    std::string link;
    std::optional<std::string> expected;  // none: refused
  };
  const std::string bought = ORIGIN + "/library";
  const Case cases[] = {
      {LibraryType::bought, "https://accounts.market.example.com/library?page=1", "?page=2", bought + "?page=2"},
      {LibraryType::bought, "https://accounts.market.example.com/library", "?page=2", bought + "?page=2"},
      {LibraryType::bought, "https://accounts.market.example.com/library?page=1", "/library?page=3",
       bought + "?page=3"},
      {LibraryType::bought, "x", "https://accounts.market.example.com/library?page=+007", bought + "?page=+007"},
      {LibraryType::bought, bought + "?page=7", "?page=4294967295", bought + "?page=4294967295"},
      {LibraryType::gifts, "https://accounts.market.example.com/library/gifts?page=1", "?page=9",
       ORIGIN + "/library/gifts?page=9"},
      {LibraryType::bought, bought + "?page=1", "page=2", std::nullopt},
      {LibraryType::bought, bought + "?page=1", "//accounts.market.example.com/library?page=2", std::nullopt},
      {LibraryType::bought, bought + "?page=1", "http://accounts.market.example.com/library?page=2", std::nullopt},
      {LibraryType::bought, bought + "?page=1", "?page=0", std::nullopt},
      {LibraryType::bought, bought + "?page=1", "?page=2&x=1", std::nullopt},
      {LibraryType::bought, bought + "?page=1", "?page=4294967296", std::nullopt},
      {LibraryType::bought, bought + "?page=1", "?page=", std::nullopt},
      {LibraryType::bought, bought + "?page=1", "?page=-1", std::nullopt},
      {LibraryType::bought, bought + "?page=1", "", std::nullopt},
      {LibraryType::gifts, bought + "?page=1", "/library?page=2", std::nullopt},
      {LibraryType::bought, bought + "?page=1", "https://market.example.com/library?page=2", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = validate_next_page_url(c.library, c.previous, c.link);
    if (c.expected) {
      EXPECT_EQ(got, *c.expected) << c.link;
    } else {
      EXPECT_EQ(got, std::unexpected(std::string("next_page_url_not_allowed"))) << c.link;
    }
  }
  // "x" has no "?", so the link is appended to all of it; that address is
  // then not the library's.
  EXPECT_FALSE(validate_next_page_url(LibraryType::bought, "x", "?page=4294967295").has_value());
}

TEST(CatalogSyncBegin, RefusedRequests) {
  CatalogFixture f;
  const std::string long_id = "catalog-sync-" + std::string(116, 'a');
  ASSERT_EQ(long_id.size(), 129u);
  const std::string refused[] = {
      begin_params("[]"),
      begin_params(R"(["bought","gifts","free_downloads","bought"])"),
      begin_params(R"(["gifts","gifts"])"),
      begin_params(R"(["gift"])"),
      begin_params(R"(["bought"])", "catalog-sync-"),
      begin_params(R"(["bought"])", "catalog-sync-a/b"),
      begin_params(R"(["bought"])", long_id),
      begin_params(R"(["bought"])", "prod-x"),
      R"({"schemaVersion":"0.2","runId":"catalog-sync-r1","libraryTypes":["bought"]})",
      R"({"schemaVersion":"0.3","runId":"catalog-sync-r1","libraryTypes":["bought"],"pageNumber":1})",
      "null",
  };
  for (const auto& params : refused) {
    EXPECT_EQ(text(f.call("catalog.beginLibrarySync", params)), "error:invalid_params") << params;
  }
  EXPECT_TRUE(f.published.empty());
  // The longest id accepted has 128 characters.
  EXPECT_TRUE(f.call("catalog.beginLibrarySync", begin_params(R"(["bought"])", long_id.substr(0, 128))).has_value());
  EXPECT_EQ(text(f.call("catalog.other", begin_params(R"(["bought"])"))), "error:invalid_params");
}

TEST(CatalogSyncBegin, NewRunThenRepeats) {
  CatalogFixture f;
  const std::string status =
      R"({"schemaVersion":"0.3","runId":"catalog-sync-r1","taskId":"catalog-sync-r1","revision":3,)"
      R"("state":"running","cancellationRequested":false,"recoveryDisposition":"none",)"
      R"("libraryTypes":["bought","gifts"],"completedLibraryTypes":[],"pages":0,"parsedCount":0,)"
      R"("upsertedCount":0,"rejectedCount":0,"nextPageUrl":null,"errorCode":null})";
  EXPECT_EQ(text(f.call("catalog.beginLibrarySync", begin_params(R"(["bought","gifts"])"))), status);
  ASSERT_EQ(f.published.size(), 3u);
  EXPECT_EQ(f.published[0].kind, oc::TaskEventKind::accepted);
  EXPECT_EQ(f.published[1].state, oc::TaskState::preparing);
  EXPECT_EQ(f.published[2].state, oc::TaskState::running);
  EXPECT_EQ(support::json::write_compact(f.published[2].payload),
            R"({"schemaVersion":"0.3","operation":"catalog.sync","runId":"catalog-sync-r1",)"
            R"("libraryTypes":["bought","gifts"],"receipts":[]})");

  // A repeat answers the run again and writes nothing; other libraries conflict.
  EXPECT_EQ(text(f.call("catalog.beginLibrarySync", begin_params(R"(["bought","gifts"])"))), status);
  EXPECT_EQ(text(f.call("catalog.beginLibrarySync", begin_params(R"(["gifts","bought"])"))), "error:run_conflict");
  EXPECT_EQ(f.published.size(), 3u);
  EXPECT_EQ(f.task(RUN).revision, 3u);
  EXPECT_EQ(text(f.call("catalog.librarySyncStatus", R"({"schemaVersion":"0.3","runId":"catalog-sync-zz"})")),
            "error:run_not_found");
}

TEST(CatalogSyncPages, WalkReplayConflictAndFinish) {
  CatalogFixture f;
  ASSERT_TRUE(f.call("catalog.beginLibrarySync", begin_params(R"(["bought","gifts"])")));
  const std::string bought = ORIGIN + "/library";
  const std::string gifts = ORIGIN + "/library/gifts";
  const std::string p1 = row_page({"11", "12"}, "?page=2");
  const std::string p2 = row_page({"13"});
  const std::string p3 = card_page({"21", "x9"});

  // Order: the first page is bought's "?page=1", numbered 1.
  EXPECT_EQ(text(f.call("catalog.ingestLibraryPage", page_params(1, "bought", bought + "?page=2", p1))),
            "error:page_out_of_order");
  EXPECT_EQ(text(f.call("catalog.ingestLibraryPage", page_params(2, "bought", bought + "?page=1", p1))),
            "error:page_out_of_order");
  EXPECT_EQ(text(f.call("catalog.ingestLibraryPage", page_params(1, "gifts", gifts + "?page=1", p1))),
            "error:page_out_of_order");
  for (int n : {0, 51}) {
    EXPECT_EQ(text(f.call("catalog.ingestLibraryPage", page_params(n, "bought", bought + "?page=1", p1))),
              "error:invalid_params");
  }
  EXPECT_EQ(text(f.call("catalog.ingestLibraryPage", page_params(1, "bought", bought + "?page=1", ""))),
            "error:invalid_params");
  EXPECT_EQ(text(f.call("catalog.ingestLibraryPage",
                        page_params(1, "bought", bought + "?page=1",
                                    "<div id='items' data-product-id='5'></div><ul class='market-items'></ul>"))),
            "error:not_a_library_page");
  EXPECT_EQ(text(f.call("catalog.finishLibrarySync", finish_params("completed"))), "error:run_incomplete");

  const std::string r1 =
      R"({"schemaVersion":"0.3","sourceUrl":"https://accounts.market.example.com/library?page=1","parsedCount":2,)"
      R"("upsertedCount":2,"rejectedItems":[],"nextPageUrl":"?page=2","cancellationRequested":false})";
  EXPECT_EQ(text(f.call("catalog.ingestLibraryPage", page_params(1, "bought", bought + "?page=1", p1))), r1);
  // The same page again answers its receipt without a new event; other
  // HTML under the same number conflicts.
  const auto events = f.published.size();
  EXPECT_EQ(text(f.call("catalog.ingestLibraryPage", page_params(1, "bought", bought + "?page=1", p1))), r1);
  EXPECT_EQ(f.published.size(), events);
  EXPECT_EQ(text(f.call("catalog.ingestLibraryPage", page_params(1, "bought", bought + "?page=1", p2))),
            "error:page_conflict");
  // Gifts may not start before bought is complete.
  EXPECT_EQ(text(f.call("catalog.ingestLibraryPage", page_params(2, "gifts", gifts + "?page=1", p3))),
            "error:page_out_of_order");
  EXPECT_TRUE(f.call("catalog.ingestLibraryPage", page_params(2, "bought", bought + "?page=2", p2)));
  EXPECT_EQ(text(f.call("catalog.ingestLibraryPage", page_params(3, "gifts", gifts + "?page=1", p3))),
            R"({"schemaVersion":"0.3","sourceUrl":"https://accounts.market.example.com/library/gifts?page=1",)"
            R"("parsedCount":2,"upsertedCount":1,"rejectedItems":[{"index":1,"code":"qor.catalog.invalid_observation",)"
            R"("reason":"Product observation was rejected"}],"nextPageUrl":null,"cancellationRequested":false})");
  EXPECT_EQ(text(f.call("catalog.ingestLibraryPage", page_params(4, "gifts", gifts + "?page=2", p3))),
            "error:run_complete");

  // Products and their files are stored with the run and the library.
  auto files = bdl::list_product_downloadables(*f.bdl, "booth:12");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].downloadable_id, 120);
  EXPECT_EQ((*files)[0].anchor_text, "12.zip");
  auto gift = bdl::find_library_type_for_native_id(*f.bdl, "21");
  ASSERT_TRUE(gift);
  EXPECT_EQ(*gift, "gifts");

  const std::string end =
      R"({"schemaVersion":"0.3","runId":"catalog-sync-r1","taskId":"catalog-sync-r1","revision":7,)"
      R"("state":"succeeded_with_warnings","cancellationRequested":false,"recoveryDisposition":"none",)"
      R"("libraryTypes":["bought","gifts"],"completedLibraryTypes":["bought","gifts"],"pages":3,"parsedCount":5,)"
      R"("upsertedCount":4,"rejectedCount":1,"nextPageUrl":null,"errorCode":null})";
  EXPECT_EQ(text(f.call("catalog.finishLibrarySync", finish_params("completed"))), end);
  // The completion's result is the status it answers.
  EXPECT_EQ(support::json::write_compact(f.published.back().payload), end);
  const auto finished = f.published.size();
  EXPECT_EQ(text(f.call("catalog.finishLibrarySync", finish_params("failed", R"(,"errorCode":"x")"))), end);
  EXPECT_EQ(text(f.call("catalog.librarySyncStatus", R"({"schemaVersion":"0.3","runId":"catalog-sync-r1"})")), end);
  // Replays still answer after the end; new pages do not.
  EXPECT_EQ(text(f.call("catalog.ingestLibraryPage", page_params(1, "bought", bought + "?page=1", p1))), r1);
  EXPECT_EQ(text(f.call("catalog.ingestLibraryPage", page_params(4, "gifts", gifts + "?page=2", p3))),
            "error:run_terminal");
  EXPECT_EQ(f.published.size(), finished);
}

TEST(CatalogSyncFinish, OutcomesToStateAndError) {
  struct Case {
    std::string_view outcome;
    std::string extra;
    std::string_view want;  // "error:<reason>" or "<state> <errorCode>"
    std::string_view cause = "";  // the failed run's error cause
  };
  const Case cases[] = {
      {"failed", "", "error:invalid_params"},
      {"completed", R"(,"errorCode":"x")", "error:invalid_params"},
      {"failed", R"(,"errorCode":"Sign_In")", "error:invalid_params"},
      {"failed", R"(,"errorCode":"")", "error:invalid_params"},
      {"failed", R"(,"errorCode":null)", "error:invalid_params"},
      {"cancelled", R"(,"errorCode":null)", "error:invalid_params"},
      {"failed", R"(,"errorCode":")" + std::string(129, 'a') + "\"", "error:invalid_params"},
      {"Completed", "", "error:invalid_params"},
      {"failed", R"(,"errorCode":"sign_in_redirect")", "failed qor.catalog.sign_in_required",
       "sign_in_redirect"},
      {"failed", R"(,"errorCode":"net.timeout_2")", "failed qor.catalog.sync_failed",
       "net.timeout_2"},
      {"page_limit_reached", "", "failed qor.catalog.sync_failed",
       "page_limit_reached"},
      {"cancelled", R"(,"errorCode":"x")", "cancelled null"},
      {"cancelled", "", "cancelled null"},
      {"completed", "", "succeeded null"},
  };
  for (const auto& c : cases) {
    CatalogFixture f;
    ASSERT_TRUE(f.call("catalog.beginLibrarySync", begin_params(R"(["bought"])")));
    ASSERT_TRUE(f.call("catalog.ingestLibraryPage", page_params(1, "bought", ORIGIN + "/library?page=1",
                                                                 row_page({"11"}))));
    auto got = f.call("catalog.finishLibrarySync", finish_params(c.outcome, c.extra));
    std::string summary = got ? (*got)["state"].get<std::string>() + " " +
                                    ((*got)["errorCode"].is_null() ? "null" : (*got)["errorCode"].get<std::string>())
                              : "error:" + got.error();
    EXPECT_EQ(summary, c.want) << c.outcome << c.extra;
    const auto task = f.task(RUN);
    if (!got) {
      EXPECT_EQ(task.state, oc::TaskState::running);
      continue;
    }
    EXPECT_EQ((*got)["revision"], 5);
    EXPECT_EQ(task.error.has_value(), !c.cause.empty());
    if (task.error && task.error->params) {
      EXPECT_EQ(task.error->category, oc::ErrorCategory::validation);
      EXPECT_EQ(task.error->message_key, "errors.catalog.syncFailed");
      EXPECT_EQ(task.error->correlation_id, RUN);
      const auto& p = *task.error->params;
      EXPECT_EQ(p.at("cause"), oc::ParamValue{std::string(c.cause)});
      for (auto [name, n] : {std::pair{"pages", 1.0}, {"parsedCount", 1.0}, {"upsertedCount", 1.0}, {"rejectedCount", 0.0}}) {
        EXPECT_EQ(p.at(name), oc::ParamValue{n}) << name;
      }
    }
  }
}

TEST(CatalogSyncFinish, CancellationRequestEndsTheRunCancelled) {
  CatalogFixture f;
  ASSERT_TRUE(f.call("catalog.beginLibrarySync", begin_params(R"(["bought"])")));
  ASSERT_TRUE(oc::task_store_apply_change(*f.tasks, RUN, 3, "t", {oc::TaskChange::CancelRequested{nullptr}}));
  EXPECT_EQ(text(f.call("catalog.ingestLibraryPage",
                        page_params(1, "bought", ORIGIN + "/library?page=1", row_page({"11"})))),
            "error:cancelled");
  auto end = f.call("catalog.finishLibrarySync", finish_params("completed"));
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ((*end)["state"], "cancelled");
  EXPECT_EQ((*end)["cancellationRequested"], true);
}

TEST(CatalogSyncRecovery, InterruptedRunIsReadOnly) {
  CatalogFixture f;
  ASSERT_TRUE(f.call("catalog.beginLibrarySync", begin_params(R"(["bought"])")));
  auto status = f.call("catalog.librarySyncStatus", R"({"schemaVersion":"0.3","runId":"catalog-sync-r1"})", true);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["recoveryDisposition"], "inspect_required");
  auto again = f.call("catalog.beginLibrarySync", begin_params(R"(["bought"])"), true);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["recoveryDisposition"], "inspect_required");
  EXPECT_EQ(text(f.call("catalog.ingestLibraryPage",
                        page_params(1, "bought", ORIGIN + "/library?page=1", row_page({"11"})), true)),
            "error:inspect_required");
  EXPECT_EQ(text(f.call("catalog.finishLibrarySync", finish_params("cancelled"), true)), "error:inspect_required");
  EXPECT_EQ(f.task(RUN).revision, 3u);
}

TEST(CatalogSyncCheckpoint, UndecodableCheckpointIsStoreFailure) {
  CatalogFixture f;
  ASSERT_TRUE(f.call("catalog.beginLibrarySync", begin_params(R"(["bought"])")));
  auto bad = support::json::parse(R"({"operation":"catalog.sync","receipts":{}})");
  ASSERT_TRUE(oc::task_store_apply_change(*f.tasks, RUN, 3, "t", {oc::TaskChange::Progress{*bad}}));
  EXPECT_EQ(text(f.call("catalog.librarySyncStatus", R"({"schemaVersion":"0.3","runId":"catalog-sync-r1"})")),
            "error:store_failed");
  // Payloads that are not checkpoints are passed over.
  ASSERT_TRUE(oc::task_store_apply_change(*f.tasks, RUN, 4, "t", {oc::TaskChange::Progress{Value("x")}}));
  EXPECT_EQ(text(f.call("catalog.librarySyncStatus", R"({"schemaVersion":"0.3","runId":"catalog-sync-r1"})")),
            "error:store_failed");
}

}  // namespace
}  // namespace qor::acquisition
