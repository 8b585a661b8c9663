// The catalog and dependency route families through the real provider: a
// library sync run over two libraries handed in as frames, its task event
// frames and replies, the reconcile it starts, a run interrupted by the end
// of the process, page ingest of a product page, and the dependency queries
// over what that page's description linked to.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <regex>

#include "bdl-store/artifacts.h"
#include "bdl-store/managed_files.h"
#include "bdl-store/products.h"
#include "bdl-store/store.h"
#include "bdl-store/warehouse.h"
#include "harness.h"
#include "orchestrator/task_store/command_idempotency.h"
#include "orchestrator/task_store/task_rows.h"
#include "support/digest.h"
#include "support/json/json.h"
#include "wire_lines.h"

namespace qor::e2e::provider_catalog_test {
namespace {

// Drives the provider process over its line protocol and compares whole reply and event lines with
// strings built by small JSON helpers. A request goes out through request(), until_response()
// collects the lines up to its reply, and the expected lines come from the same run id, page texts
// and counts that were sent. Provider keeps the journal, store and warehouse under one temporary
// directory, so a later process or the test itself can open what an earlier process left.
// Reconcile frames arrive from another thread and are set aside in g_reconcile_lines, a global
// that tests must clear before they rely on it.
const std::string RUN = "catalog-sync-e2e";
const std::string ORIGIN = "https://accounts.market.example.com";

// Owns the directory that a provider process works in. It holds no process itself, so one Provider
// can serve several ProgramRun objects in turn, which is how the interruption test hands the
// journal of a killed process to its successor.
struct Provider {
  TempDir dir;
  std::filesystem::path journal() const { return dir.path() / "journal" / "tasks.db"; }
  RunOptions options() const {
    return {.args = {"--database", journal().string()},
            .env = {{"QOR_PROVIDER_DATA", (dir.path() / "data").string()},
                    {"QOR_WAREHOUSE_ROOT", (dir.path() / "warehouse").string()}}};
  }
  // The imported copy seed_managed_copy made.
  std::filesystem::path copy_path;
  // A library-managed file and an imported copy of the same content, so a
  // reconcile has a copy to check.
  void seed_managed_copy() {
    // This is the "bdl" directory below the path that options() passes as QOR_PROVIDER_DATA, so
    // the provider works with the rows seeded here. Tests call this before they start the process.
    // A failed ASSERT leaves only this function, not the calling test.
    auto store = bdl::open_bdl_store_at(qor::support::RootName::named(dir.path() / "data" / "bdl"), "bdl.db");
    ASSERT_TRUE(store.has_value());
    bdl::ProductObservation o;
    o.product_id = "booth:7";
    o.native_product_id = "7";
    o.source_url = "https://market.example.com/en/items/7";
    o.content_hash = "sha256:" + std::string(64, 'a');
    o.observed_at = "2026-01-02T03:04:05.006Z";
    o.processor_version = "seed";
    ASSERT_TRUE(bdl::upsert_product_observation(*store, o).has_value());
    // Downloadable 41 is named again when the managed file is adopted below, so the two numbers
    // must stay equal.
    ASSERT_TRUE(bdl::upsert_product_downloadables(*store, "booth:7", {{41, "a.zip"}}, "t", std::nullopt, std::nullopt));
    const std::string content = "same bytes";
    // The artifact, the managed file and the imported copy all use this one digest. It is computed
    // from the bytes really written, so changing the content keeps the three records in agreement;
    // the registered size follows too, 10 for "same bytes".
    const std::string sha = "sha256:" + support::sha256_hex(content);
    ASSERT_TRUE(bdl::register_local_artifact(*store, {sha, static_cast<std::int64_t>(content.size()), std::nullopt,
                                                      std::nullopt, "t"}));
    const auto warehouse = dir.path() / "warehouse";
    std::filesystem::create_directories(warehouse / "whi-m");
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the next call registers its path.
    std::ofstream(warehouse / "whi-m" / "a.zip", std::ios::binary) << content;
    ASSERT_TRUE(bdl::adopt_managed_download(
        *store, {"whi-m", "M", "a.zip", (warehouse / "whi-m" / "a.zip").string(), sha, "d-m", "t", 41}));
    bdl::IdSource ids;
    auto item = bdl::create_warehouse_item(*store, ids, "Imported", "imported_material", "t");
    ASSERT_TRUE(item.has_value());
    // The item id is part of the path, so the warehouse item has to be created before the copy can
    // be placed.
    const auto copy = warehouse / item->warehouse_item_id / "copy.zip";
    copy_path = copy;
    std::filesystem::create_directories(copy.parent_path());
    std::ofstream(copy, std::ios::binary) << content;
    ASSERT_TRUE(bdl::add_artifact_copy(*store, ids, item->warehouse_item_id, sha, "copy.zip", copy.string(),
                                       bdl::ArtifactRole::original, "t"));
  }
};

// Every correlation id is "c-1".
const wire_lines::Frames wire{.correlation = "c-1"};

// The params text is spliced in unescaped and must already be a complete JSON value, such as BEGIN
// or the result of page_params().
std::string request(const std::string& id, const std::string& method, const std::string& kind,
                    const std::string& params) {
  return wire.request_with(id, R"(,"kind":")" + kind + R"(","method":")" + method + R"(","params":)" + params);
}

// Takes the key before the category, while wire.failure takes the category first. All are strings,
// so the compiler would not notice a swap.
std::string error(const std::string& id, const std::string& code, const std::string& key,
                  const std::string& category) {
  return wire.failure(id, code, category, key);
}

// A run task's event frame; its time is masked as "T".
std::string run_event(int revision, const std::string& kind, const std::string& state, const std::string& payload) {
  // RUN is passed in two places because the run's id is also its task id. The payload is raw JSON:
  // pass the word null for no payload, not an empty string.
  return wire_lines::event_line(RUN, revision, "T", RUN, "task." + kind, state, payload);
}

// Reads lines until the response to `id`; reconcile task frames (they run
// on their own thread) are left out and times are masked.
// The reconcile frames left out so far.
std::vector<std::string> g_reconcile_lines;

// The reply, when it comes, is the last element, so callers may look at back(). If the output ends
// first, the lines read so far are returned, possibly none, hence the emptiness checks before
// back(). Passing a null pointer for reconcile drops those frames instead of keeping them.
std::vector<std::string> until_response(ProgramRun& run, const std::string& id,
                                        std::vector<std::string>* reconcile = &g_reconcile_lines) {
  static const std::regex time(R"("occurredAt":"[^"]*")");
  std::vector<std::string> lines;
  // The closing quote after the id keeps "p2" from matching the reply to "p2b". The match also
  // depends on frameId and kind standing next to each other in this order.
  const std::string marker = R"("frameId":")" + id + R"(","kind":"response")";
  while (auto line = run.read_line()) {
    // Tested before anything else, because a reconcile frame can fall between any two lines of the
    // run and would break the exact comparisons. These frames are kept with their real times.
    if (line->find("library-reconcile") != std::string::npos) {
      if (reconcile) reconcile->push_back(*line);
      continue;
    }
    lines.push_back(std::regex_replace(*line, time, R"("occurredAt":"T")"));
    if (line->find(marker) != std::string::npos) break;
  }
  return lines;
}

// One item is two sibling blocks, the title link and then the file with its download button. The
// download number is the id with a 0 appended: id 12 gives /items/12, 12.zip and
// /downloadables/120. Without a next argument the page has no next link, and the expected
// nextPageUrl is null.
std::string row_page(const std::vector<std::string>& ids, const std::string& next = "") {
  std::string html = "<main>";
  for (const auto& id : ids) {
    html += "<div class='border-b'><a href='/items/" + id + "'>Item " + id + "</a></div><div><div class='text-14'>" +
            id + ".zip</div><a class='js-download-button' data-href='/downloadables/" + id + "0'>dl</a></div>";
  }
  if (!next.empty()) html += "<a rel='next' href='" + next + "'>next</a>";
  return html + "<div class='pager'></div></main>";
}

// Built with the JSON writer rather than by concatenation, so whatever quotes or backslashes the
// HTML holds are escaped.
std::string page_params(int number, const std::string& library, const std::string& url, const std::string& html) {
  support::json::Value v = support::json::Value::object();
  v["schemaVersion"] = "0.3";
  v["runId"] = RUN;
  v["libraryType"] = library;
  v["pageNumber"] = number;
  v["sourceUrl"] = url;
  v["html"] = html;
  v["fetchedAt"] = "2026-05-01T10:00:00Z";
  return support::json::write_compact(v);
}

// The rejected and next arguments are raw JSON, so a next link must bring its own quotes and a
// missing one is the word null. Field order matters, since replies are compared as text.
std::string page_result(const std::string& url, int parsed, int upserted, const std::string& rejected,
                        const std::string& next) {
  return R"({"schemaVersion":"0.3","sourceUrl":")" + url + R"(","parsedCount":)" + std::to_string(parsed) +
         R"(,"upsertedCount":)" + std::to_string(upserted) + R"(,"rejectedItems":)" + rejected +
         R"(,"nextPageUrl":)" + next + R"(,"cancellationRequested":false})";
}

// The hash covers the HTML text as handed to page_params(), and the result is embedded as an
// object, the same text that the page's reply carries.
std::string receipt(const std::string& library, const std::string& url, const std::string& html,
                    const std::string& result) {
  return R"({"libraryType":")" + library + R"(","sourceUrl":")" + url + R"(","pageHash":"sha256:)" +
         support::sha256_hex(html) + R"(","result":)" + result + "}";
}

// Receipts appear in the order given, which must be the order of ingest. An empty list gives
// "receipts":[], the checkpoint of a run that has no page yet.
std::string checkpoint(const std::vector<std::string>& receipts) {
  std::string list;
  for (const auto& r : receipts) list += (list.empty() ? "" : ",") + r;
  return R"({"schemaVersion":"0.3","operation":"catalog.sync","runId":")" + RUN +
         R"(","libraryTypes":["bought","gifts"],"receipts":[)" + list + "]}";
}

// The done, next and error_code arguments are raw JSON, while state and recovery are quoted here.
// The counts are totals over the run, not those of the last page.
std::string status(int revision, const std::string& state, const std::string& recovery, const std::string& done,
                   int pages, int parsed, int upserted, int rejected, const std::string& next,
                   const std::string& error_code = "null") {
  return R"({"schemaVersion":"0.3","runId":")" + RUN + R"(","taskId":")" + RUN + R"(","revision":)" +
         std::to_string(revision) + R"(,"state":")" + state + R"(","cancellationRequested":false,)"
         R"("recoveryDisposition":")" + recovery + R"(","libraryTypes":["bought","gifts"],"completedLibraryTypes":)" +
         done + R"(,"pages":)" + std::to_string(pages) + R"(,"parsedCount":)" + std::to_string(parsed) +
         R"(,"upsertedCount":)" + std::to_string(upserted) + R"(,"rejectedCount":)" + std::to_string(rejected) +
         R"(,"nextPageUrl":)" + next + R"(,"errorCode":)" + error_code + "}";
}

// The run id is written out inside these literals and must match RUN. The library types must
// likewise match those in checkpoint() and status().
const std::string BEGIN = R"({"schemaVersion":"0.3","runId":"catalog-sync-e2e","libraryTypes":["bought","gifts"]})";
const std::string STATUS = R"({"schemaVersion":"0.3","runId":"catalog-sync-e2e"})";

// Follows the revisions from 1 to 7: begin takes three, the three distinct pages take 4, 5 and 6,
// and finish takes 7. The repeated page and the repeated finish take none. Because events trail
// their reply, each one is expected in the lines read for the following request.
TEST(ProviderCatalog, LibrarySyncRunFromBeginToRepeatedFinish) {
  Provider p;
  p.seed_managed_copy();
  g_reconcile_lines.clear();
  ProgramRun run("qor_wyk_provider", p.options());

  // The host writes a request's task events after its reply, before it
  // answers the next line.
  const std::string cp0 = checkpoint({});
  run.write_line(request("b1", "catalog.beginLibrarySync", "command", BEGIN));
  // The reply already reports revision 3, though the events for revisions 1 to 3 are read only
  // with the next request.
  EXPECT_EQ(until_response(run, "b1"),
            (std::vector<std::string>{wire.ok("b1", status(3, "running", "none", "[]", 0, 0, 0, 0, "null"))}));

  const std::string u1 = ORIGIN + "/library?page=1";
  const std::string u2 = ORIGIN + "/library?page=2";
  const std::string u3 = ORIGIN + "/library/gifts?page=1";
  // The next link is relative and is expected back just as written, not resolved against the
  // page's URL.
  const std::string h1 = row_page({"11", "12"}, "?page=2");
  const std::string h2 = row_page({"13"});
  // The gifts page uses different markup from row_page(). Card 21 is stored and card x9 comes back
  // as the rejected item with index 1, counted from zero.
  const std::string h3 = "<ul class='market-items'><li class='item-card' data-product-id='21'></li>"
                         "<li class='item-card' data-product-id='x9'></li></ul>";
  const std::string r1 = page_result(u1, 2, 2, "[]", "\"?page=2\"");
  const std::string r2 = page_result(u2, 1, 1, "[]", "null");
  // A rejected item still counts as parsed, so this page gives 2 parsed but 1 upserted.
  const std::string r3 = page_result(
      u3, 2, 1, R"([{"index":1,"code":"qor.catalog.invalid_observation","reason":"Product observation was rejected"}])",
      "null");
  const std::string k1 = receipt("bought", u1, h1, r1);
  const std::string k2 = receipt("bought", u2, h2, r2);
  const std::string k3 = receipt("gifts", u3, h3, r3);

  run.write_line(request("p1", "catalog.ingestLibraryPage", "command", page_params(1, "bought", u1, h1)));
  EXPECT_EQ(until_response(run, "p1"),
            (std::vector<std::string>{run_event(1, "accepted", "queued", "null"),
                                      run_event(2, "stateChanged", "preparing", cp0),
                                      run_event(3, "stateChanged", "running", cp0), wire.ok("p1", r1)}));
  run.write_line(request("p2", "catalog.ingestLibraryPage", "command", page_params(2, "bought", u2, h2)));
  // Event 4 belongs to p1, so its checkpoint holds the first receipt only, although p2 has been
  // ingested by the time its reply is read.
  EXPECT_EQ(until_response(run, "p2"),
            (std::vector<std::string>{run_event(4, "progressed", "running", checkpoint({k1})), wire.ok("p2", r2)}));
  // The same page again: its receipt, and no event of its own.
  run.write_line(request("p2b", "catalog.ingestLibraryPage", "command", page_params(2, "bought", u2, h2)));
  // Event 5 comes from the first sending of page 2. That the repeat made no event shows in the
  // next step, where the reply to p3 stands alone.
  EXPECT_EQ(
      until_response(run, "p2b"),
      (std::vector<std::string>{run_event(5, "progressed", "running", checkpoint({k1, k2})), wire.ok("p2b", r2)}));
  // Page numbers run on across libraries: the first gifts page is page 3 of the run.
  run.write_line(request("p3", "catalog.ingestLibraryPage", "command", page_params(3, "gifts", u3, h3)));
  EXPECT_EQ(until_response(run, "p3"), (std::vector<std::string>{wire.ok("p3", r3)}));

  // The totals add up the three receipts: 2+1+2 = 5 parsed, 2+1+1 = 4 upserted, 1 rejected. The
  // repeated page 2 is not counted again; with it, pages would be 4 and parsed 6.
  const std::string end =
      status(7, "succeeded_with_warnings", "none", R"(["bought","gifts"])", 3, 5, 4, 1, "null");
  run.write_line(request("f1", "catalog.finishLibrarySync", "command",
                         R"({"schemaVersion":"0.3","runId":"catalog-sync-e2e","outcome":"completed"})"));
  EXPECT_EQ(
      until_response(run, "f1"),
      (std::vector<std::string>{run_event(6, "progressed", "running", checkpoint({k1, k2, k3})), wire.ok("f1", end)}));
  run.write_line(request("s1", "catalog.librarySyncStatus", "query", STATUS));
  // The completing event carries the final status object as its payload, where the earlier
  // progress events carry a checkpoint.
  EXPECT_EQ(until_response(run, "s1"),
            (std::vector<std::string>{run_event(7, "completed", "succeeded_with_warnings", end), wire.ok("s1", end)}));
  run.write_line(request("f2", "catalog.finishLibrarySync", "command",
                         R"({"schemaVersion":"0.3","runId":"catalog-sync-e2e","outcome":"completed"})"));
  EXPECT_EQ(until_response(run, "f2"), (std::vector<std::string>{wire.ok("f2", end)}));
  // The files of the pages are listed per product.
  run.write_line(request("d1", "catalog.productDownloadables", "query", R"({"productId":"booth:12"})"));
  // A lone reply here also proves that the second finish made no event, since such an event would
  // have come ahead of it.
  EXPECT_EQ(
      until_response(run, "d1"),
      (std::vector<std::string>{wire.ok("d1", R"({"schemaVersion":"0.7","operation":"catalog.productDownloadables",)"
                                              R"("result":{"productId":"booth:12","items":[{"downloadableId":120,)"
                                              R"("fileName":"12.zip"}]}})")}));
  // The reconcile runs on its own thread and may still be working when the
  // input ends: the provider must end cleanly all the same.
  EXPECT_EQ(run.wait(), 0) << run.stderr_text();

  // One reconcile, keyed by the run, started once for both finishes.
  auto journal = orchestrator::SqliteTaskStore::create(support::RootName::named(p.journal()));
  // The journal is read after the process has ended, so nothing is still writing to it.
  ASSERT_TRUE(journal.has_value());
  ASSERT_TRUE(orchestrator::task_store_open(**journal).has_value());
  auto keys = orchestrator::task_store_list_idempotency_keys(**journal, "library.reconcileSources");
  ASSERT_TRUE(keys.has_value());
  // ASSERT rather than EXPECT, because the next line reads element 0.
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].idempotency_key, "sync:" + RUN);
}

// A FIFO nobody writes in place of the copy a reconcile checks: the copy is
// not taken for present (so its content is never read), the reconcile ends,
// and so does the provider when its input closes. (A FIFO swapped in after
// that look reaches the digest itself: LibraryReconcile's own tests.)
TEST(ProviderCatalog, ReconcileOverAFifoAtACopyEndsAtOnce) {
  Provider p;
  p.seed_managed_copy();
  // The regular file has to go first, since mkfifo fails on a path that exists. Opening a FIFO to
  // read blocks until a writer opens it, so a reconcile that tried to read this copy would hang.
  std::filesystem::remove(p.copy_path);
  ASSERT_EQ(::mkfifo(p.copy_path.c_str(), 0600), 0);
  g_reconcile_lines.clear();
  ProgramRun run("qor_wyk_provider", p.options());
  run.write_line(request("b1", "catalog.beginLibrarySync", "command", BEGIN));
  ASSERT_EQ(until_response(run, "b1").size(), 1u);
  const std::string u1 = ORIGIN + "/library?page=1";
  const std::string u3 = ORIGIN + "/library/gifts?page=1";
  run.write_line(request("p1", "catalog.ingestLibraryPage", "command", page_params(1, "bought", u1, row_page({"11"}))));
  ASSERT_FALSE(until_response(run, "p1").empty());
  run.write_line(request("p3", "catalog.ingestLibraryPage", "command", page_params(2, "gifts", u3, row_page({"21"}))));
  ASSERT_FALSE(until_response(run, "p3").empty());
  run.write_line(request("f1", "catalog.finishLibrarySync", "command",
                         R"({"schemaVersion":"0.3","runId":"catalog-sync-e2e","outcome":"completed"})"));
  const auto finished = until_response(run, "f1");
  ASSERT_FALSE(finished.empty());
  // The substring also accepts succeeded_with_warnings, so this checks only that the run ended
  // well enough, not how.
  ASSERT_NE(finished.back().find("succeeded"), std::string::npos) << finished.back();
  // The reconcile's own end, among the lines read so far or next.
  const auto ended = [] {
    return std::any_of(g_reconcile_lines.begin(), g_reconcile_lines.end(), [](const std::string& l) {
      return l.find("task.completed") != std::string::npos;
    });
  };
  // The reconcile may have ended before the reply to f1, in which case the loop does not run.
  // Otherwise its frames are still unread, as until_response() stops at the reply. Input stays
  // open meanwhile, so the end seen here is not brought about by shutdown.
  while (!ended()) {
    auto line = run.read_line();
    ASSERT_TRUE(line) << "the reconcile never ended";
    if (line->find("library-reconcile") != std::string::npos) g_reconcile_lines.push_back(*line);
  }
  run.close_stdin();
  // The limit covers just the shutdown, because the reconcile has already been seen to end.
  EXPECT_EQ(run.wait(std::chrono::seconds(5)), 0) << run.stderr_text();
}

TEST(ProviderCatalog, RunInterruptedByTheEndOfTheProcessNeedsInspection) {
  Provider p;
  {
    ProgramRun run("qor_wyk_provider", p.options());
    run.write_line(request("b1", "catalog.beginLibrarySync", "command", BEGIN));
    // Waiting for the reply makes sure that the run has begun before the kill; a kill sent earlier
    // could leave no run to find.
    ASSERT_EQ(until_response(run, "b1").size(), 1u);
    ::kill(run.pid(), SIGKILL);
    // Waits for the killed process to be gone before another one opens the same journal. Its exit
    // status is not of interest.
    run.wait();
  }
  ProgramRun run("qor_wyk_provider", p.options());
  run.write_line(request("s1", "catalog.librarySyncStatus", "query", STATUS));
  auto lines = until_response(run, "s1");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(R"("recoveryDisposition":"inspect_required")"), std::string::npos) << lines.back();
  // Beginning again with the same run id does not restart the run: the reply still asks for
  // inspection.
  run.write_line(request("b2", "catalog.beginLibrarySync", "command", BEGIN));
  lines = until_response(run, "b2");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(R"("recoveryDisposition":"inspect_required")"), std::string::npos) << lines.back();
  run.write_line(request("p1", "catalog.ingestLibraryPage", "command",
                         page_params(1, "bought", ORIGIN + "/library?page=1", row_page({"11"}))));
  EXPECT_EQ(until_response(run, "p1"),
            (std::vector<std::string>{
                error("p1", "qor.catalog.inspect_required", "errors.catalog.syncFailed", "validation")}));
  // Even an outcome of cancelled is refused, so a client cannot close an interrupted run this way.
  run.write_line(request("f1", "catalog.finishLibrarySync", "command",
                         R"({"schemaVersion":"0.3","runId":"catalog-sync-e2e","outcome":"cancelled"})"));
  EXPECT_EQ(until_response(run, "f1"),
            (std::vector<std::string>{
                error("f1", "qor.catalog.inspect_required", "errors.catalog.syncFailed", "validation")}));
  EXPECT_EQ(run.wait(), 0);
}

TEST(ProviderCatalog, ProductPageIngestAndDependencyQueries) {
  Provider p;
  ProgramRun run("qor_wyk_provider", p.options());
  support::json::Value params = support::json::Value::object();
  // Version 0.2 sends one page with no runId, libraryType or pageNumber. Its result has no
  // cancellationRequested field, so page_result() cannot be used for the expected line.
  params["schemaVersion"] = "0.2";
  // The page's product id 30 becomes booth:30, and the link in its description is the source of
  // the dependency queried below.
  params["html"] =
      "<div id='items' data-product-id='30'><article><div class='js-market-item-detail-description description'>"
      "<a href='https://market.example.com/items/31'>lilToon</a></div></article></div>";
  params["sourceUrl"] = "https://market.example.com/ja/items/30";
  params["fetchedAt"] = "2026-05-01T10:00:00Z";
  run.write_line(request("i1", "catalog.ingestLibraryPage", "command", support::json::write_compact(params)));
  EXPECT_EQ(
      until_response(run, "i1"),
      (std::vector<std::string>{wire.ok("i1", R"({"schemaVersion":"0.2","sourceUrl":"https://market.example.com/ja/)"
                                              R"(items/30","parsedCount":1,"upsertedCount":1,"rejectedItems":[],)"
                                              R"("nextPageUrl":null})")}));
  // The upper-case name must find "lilToon", so the lookup ignores case.
  run.write_line(request("l1", "dependencies.lookup", "query", R"({"name":"LILTOON"})"));
  // The link text becomes depName and its address becomes rawQuote. The dependency belongs to
  // booth:30, the page that holds the link, and resolvedProductId stays null.
  EXPECT_EQ(until_response(run, "l1"),
            (std::vector<std::string>{wire.ok(
                "l1", R"({"schemaVersion":"0.6","operation":"dependencies.lookup","result":{"total":1,"matches":[)"
                      R"({"productId":"booth:30","productTitle":null,"availabilityRaw":null,"availabilityStatus":)"
                      R"("unknown","depKind":"shader","depName":"lilToon","versionHint":null,"rawQuote":)"
                      R"("https://market.example.com/items/31","sourceSpan":"description_link","extractionMethod":)"
                      R"("link","resolvedProductId":null,"advisory":null}]}})")}));
  // Being linked to does not make 31 a known product, so asking for its dependencies is an error
  // rather than an empty list.
  run.write_line(request("l2", "dependencies.listByProduct", "query", R"({"productId":"booth:31"})"));
  EXPECT_EQ(until_response(run, "l2"),
            (std::vector<std::string>{
                error("l2", "qor.catalog.product_not_found", "errors.catalog.productNotFound", "validation")}));
  run.write_line(request("x1", "catalog.ingestLibraryPage", "command",
                         R"({"schemaVersion":"0.1","html":"<p>","sourceUrl":"u","fetchedAt":"f","runId":"prod-x"})"));
  EXPECT_EQ(until_response(run, "x1"),
            (std::vector<std::string>{
                error("x1", "qor.catalog.invalid_params", "errors.catalog.invalidParams", "validation")}));
  // The refused requests are answered in their replies and do not affect the exit status.
  EXPECT_EQ(run.wait(), 0);
}

}  // namespace
}  // namespace qor::e2e
