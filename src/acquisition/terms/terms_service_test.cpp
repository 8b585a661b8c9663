/*
 * Runs refreshes through the real route, task runtime and SQLite-backed stores in a temporary
 * folder; just the download is faked, and the extractor is a test program. The fixture builds the
 * stores, the runtime and a service over them. Most tests add products, script the fetcher by
 * source id, start a refresh and wait for the task's row to reach a final state. They then compare
 * its state and report, and often the stored sources, the cache file or the number of downloads.
 * The task runs while the test thread waits, which is why the fake's signals are atomic.
 */
#include "acquisition/terms/terms_service.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "acquisition/terms/terms_records.h"
#include "bdl-store/products.h"
#include "bdl-store/terms.h"
#include "orchestrator/task_runtime/task_context.h"
#include "orchestrator/task_store/sqlite_task_store.h"
#include "orchestrator/task_store/task_rows.h"
#include "orchestrator/task_store/task_transitions.h"
#include "support/digest.h"
#include "support/json/json.h"
#include "tests/support/pdf_craft.h"
#include "tests/support/temp_dir.h"

namespace qor::acquisition::terms_service_test {
namespace {

namespace fs = std::filesystem;
namespace oc = orchestrator;
using namespace std::chrono_literals;
using support::json::Value;

// Takes the folder from QOR_BIN_DIR; without it the path is the relative
// "bin/qor-terms-text-standin", which depends on the folder the tests are run from.
PdfTextProgram standin() {
  const char* bin = std::getenv("QOR_BIN_DIR");
  return PdfTextProgram{std::string(bin ? bin : "bin") + "/qor-terms-text-standin", "qor-terms-text-standin", {}};
}

// Answers by source id; counts its calls. A source marked `wait_for_cancel`
// waits, asking the test, until the task is cancelled.
class FakeFetcher final : public TermsFetcher {
 public:
  // Keyed by source id, not by file id: a drive link to F1 is looked up as "drive:F1". It has no
  // lock, so fill it before the refresh starts.
  std::map<std::string, TermsFetchOutcome> outcomes;
  std::string wait_for_cancel;
  // Mutable because the fetcher's method is const, atomic because the running task writes it while
  // the test reads.
  mutable std::atomic<int> calls{0};
  mutable std::atomic<bool> waiting{false};

  TermsFetchOutcome terms_download_task(const TermsSource& source, const CancelTest& cancel) const override {
    ++calls;
    if (source.source_id == wait_for_cancel) {
      // Set before the loop, so a test that sees it knows the download has begun and a
      // cancellation will arrive in the middle of it.
      waiting = true;
      while (!cancel()) std::this_thread::sleep_for(10ms);
      return TermsFetchOutcome::cancelled();
    }
    auto it = outcomes.find(source.source_id);
    // A source without a scripted outcome fails as a network failure, so a forgotten entry shows
    // up as a problem document in the report.
    return it == outcomes.end() ? TermsFetchOutcome::failed("failed", "network_failure") : it->second;
  }
};

std::string drive_link(const std::string& id) { return "https://drive.google.com/file/d/" + id + "/view"; }

class TermsRefresh : public ::testing::Test {
 protected:
  // Uses EXPECT throughout because the ASSERT macros return from the function, which a constructor
  // does not allow.
  TermsRefresh() {
    auto tasks = oc::SqliteTaskStore::create(support::RootName::named(dir / "tasks.db"));
    EXPECT_TRUE(tasks.has_value());
    task_store = std::shared_ptr<oc::SqliteTaskStore>(std::move(*tasks));
    EXPECT_TRUE(oc::task_store_open(*task_store).has_value());
    auto b = bdl::open_bdl_store_at(qor::support::RootName::named(dir.path()), "bdl.db");
    EXPECT_TRUE(b.has_value());
    store = std::make_shared<bdl::BdlStore>(std::move(*b));
    auto r = oc::restore_task_runtime(task_store, support::new_system_clock());
    EXPECT_TRUE(r.has_value());
    runtime = *r;
    service = make_service(standin());
  }

  // Each call gives a service with its own lane and extractor over the same stores, runtime and
  // fetcher, so a later service finds what an earlier one stored.
  TermsServiceHandle make_service(PdfTextProgram program) {
    return new_terms_service(store, runtime, support::RootName::named(dir.path()), fetcher, support::new_system_clock(),
                             std::move(program));
  }

  void add_product(const std::string& id, std::optional<std::string> description, bool in_library = false) {
    bdl::ProductObservation o;
    o.product_id = id;
    // Drops the six characters of "booth:", so "booth:1" gives "1"; ids passed in have to start
    // with that prefix.
    o.native_product_id = id.substr(6);
    o.source_url = "https://market.test/items/" + o.native_product_id;
    o.status = bdl::ProductStatus::complete;
    o.title = "Item";
    o.description = std::move(description);
    // The library type is what puts a product into the library refresh; without it the product is
    // reached only by its own id.
    if (in_library) o.library_type = "bought";
    o.content_hash = "sha256:" + std::string(64, 'a');
    o.observed_at = "2026-01-02T03:04:05.006Z";
    o.processor_version = "catalog-1";
    // ASSERT leaves just this helper; the calling test goes on with the failure recorded.
    ASSERT_TRUE(bdl::upsert_product_observation(*store, o).has_value());
  }

  // Starts a refresh and waits for its end; the stored task row.
  oc::StoredTask refresh(const std::optional<std::string>& product, const std::string& command_id) {
    auto accepted = terms_refresh_route(service, product, "corr-1", command_id);
    EXPECT_TRUE(accepted.has_value()) << (accepted ? "" : accepted.error().code);
    if (!accepted) return {};
    return wait((*accepted)["taskId"].get<std::string>());
  }

  oc::StoredTask wait(const std::string& task_id) {
    // 3000 rounds of 10 ms give the task about 30 seconds before the test reports that it did not
    // end.
    for (int i = 0; i < 3000; ++i) {
      auto row = oc::task_store_get_task(*task_store, task_id);
      // Three checks in order: the read worked, the row exists, the state is final. A failed read
      // or a missing row is simply tried again.
      if (row && *row && oc::task_state_is_terminal((*row)->state)) return **row;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "task " << task_id << " did not end";
    return {};
  }

  // Keeps just the progress payloads, in the order the store returns the events, so tests can
  // compare them as a list.
  std::vector<Value> progress_of(const std::string& task_id) {
    std::vector<Value> out;
    auto events = oc::task_store_events_after(*task_store, task_id, 0);
    EXPECT_TRUE(events.has_value());
    for (const auto& e : *events) {
      if (e.kind == oc::TaskEventKind::progress) out.push_back(e.payload);
    }
    return out;
  }

  static Value report(std::uint64_t processed, std::uint64_t parsed, std::uint64_t problem, std::uint64_t cached) {
    // The arguments follow the record's order: processed, parsed, problem, cached. It uses the
    // same serializer as the task, so the result compares directly with the stored JSON.
    return serialize_terms_refresh_report(RefreshReport{"0.1", processed, parsed, problem, cached});
  }

  // Declared first so that it is destroyed last, after the members below have let go of the stores
  // whose files lie in this folder.
  test_support::TempDir dir;
  std::shared_ptr<oc::SqliteTaskStore> task_store;
  std::shared_ptr<bdl::BdlStore> store;
  oc::TaskRuntimeHandle runtime;
  // Made by its initializer, before the constructor's body runs, because the body already hands it
  // to make_service.
  std::shared_ptr<FakeFetcher> fetcher = std::make_shared<FakeFetcher>();
  TermsServiceHandle service;
  const std::string vn3_pdf = test_support::craft_text_pdf({test_support::read_fixture("terms/vn3-en.txt")}, {.font_size = 4});
};

// Compares whole strings, so key names, order and the explicit null are all pinned. The
// fingerprint texts matter most: they are hashed to recognise a repeated command.
TEST(TermsRefreshReport, EncodesItsFiveKeysInOrder) {
  EXPECT_EQ(support::json::write_compact(serialize_terms_refresh_report(RefreshReport{})),
            R"({"schemaVersion":"0.1","processedProducts":0,"parsedDocuments":0,"problemDocuments":0,"cachedDocuments":0})");
  EXPECT_EQ(terms_refresh_fingerprint("terms.refreshProduct", "booth:1"),
            R"({"method":"terms.refreshProduct","productId":"booth:1"})");
  EXPECT_EQ(terms_refresh_fingerprint("terms.refreshLibrary", std::nullopt),
            R"({"method":"terms.refreshLibrary","productId":null})");
}

// Two refreshes of the same bytes: the first parses them, the second finds the stored parse. The
// report goes from 1, 1, 0, 0 to 1, 1, 0, 1, since a reused document still counts as parsed.
TEST_F(TermsRefresh, ParsesCachesAndThenReusesTheStoredParse) {
  add_product("booth:1", "Terms: " + drive_link("F1"));
  fetcher->outcomes["drive:F1"] = TermsFetchOutcome::fetched(vn3_pdf);
  const oc::StoredTask first = refresh("booth:1", "k-1");
  EXPECT_EQ(first.state, oc::TaskState::succeeded);
  EXPECT_EQ(first.result, report(1, 1, 0, 0));
  EXPECT_EQ(progress_of(first.task_id),
            (std::vector<Value>{Value::parse(R"({"operation":"terms.refreshProduct","processedProducts":0})")}));
  // The cache path is built from the source kind, the file id and the SHA-256 of the bytes, so
  // changed bytes under the same file id would get another name.
  const fs::path cached = dir / "terms" / "drive" / "F1" / (support::sha256_hex(vn3_pdf) + ".pdf");
  EXPECT_EQ(test_support::read_file(cached), vn3_pdf);
  auto terms = bdl::get_product_terms(*store, "booth:1");
  ASSERT_TRUE(terms.has_value());
  EXPECT_EQ(terms->state, "parsed");
  ASSERT_EQ(terms->sources.size(), 1u);
  ASSERT_TRUE(terms->sources[0].document);
  EXPECT_EQ(terms->sources[0].document->language, "en");
  EXPECT_EQ(terms->sources[0].document->items.size(), 24u);

  // The same bytes again: taken from the store, no extractor started (this
  // service's extractor cannot start at all).
  service = make_service(PdfTextProgram{"/nonexistent/extractor", "x", {}});
  // A new command id is needed; repeating "k-1" would answer with the first task instead of
  // starting another.
  const oc::StoredTask second = refresh("booth:1", "k-2");
  EXPECT_EQ(second.state, oc::TaskState::succeeded);
  EXPECT_EQ(second.result, report(1, 1, 0, 1));
  // Two downloads for two refreshes: only the parse is reused, because the digest that finds it is
  // known only once the bytes have arrived.
  EXPECT_EQ(fetcher->calls.load(), 2);
}

// Two kinds of trouble in one product, plus a plain link. Both drive sources count as problems,
// giving 1, 0, 2, 0, while the plain link is neither downloaded nor counted.
TEST_F(TermsRefresh, FailedDownloadsAndUnreadablePdfsAreStoredPerSource) {
  add_product("booth:1", drive_link("Login") + " " + drive_link("Scan") + " https://example.com/terms");
  fetcher->outcomes["drive:Login"] = TermsFetchOutcome::failed("not_public", "login_required");
  fetcher->outcomes["drive:Scan"] = TermsFetchOutcome::fetched(test_support::craft_text_pdf({"x"}, {.no_text = true}));
  const oc::StoredTask task = refresh("booth:1", "k-1");
  EXPECT_EQ(task.state, oc::TaskState::succeeded_with_warnings);
  EXPECT_EQ(task.result, report(1, 0, 2, 0));
  auto terms = bdl::get_product_terms(*store, "booth:1");
  ASSERT_TRUE(terms.has_value());
  ASSERT_EQ(terms->sources.size(), 3u);  // drive:Login, drive:Scan, link:…
  const auto& login = terms->sources[0];
  EXPECT_EQ(login.status, "not_public");
  EXPECT_EQ(login.problem, "login_required");
  // The time is stamped even though nothing was downloaded; together with the problem it records
  // when the attempt was made.
  EXPECT_TRUE(login.fetched_at.has_value());
  EXPECT_FALSE(login.document.has_value());
  const auto& scan = terms->sources[1];
  EXPECT_EQ(scan.status, "unsupported");
  // Unlike the failed download above, a PDF without text does leave a document, whose warning says
  // why there are no terms.
  ASSERT_TRUE(scan.document);
  EXPECT_EQ(scan.document->warnings, (std::vector<TermWarning>{{"no_text_layer", std::nullopt}}));
  EXPECT_EQ(terms->sources[2].status, "link_only");
  EXPECT_EQ(fetcher->calls.load(), 2);
}

// booth:1 and booth:2 share one file, booth:3 has no description and booth:4 is outside the
// library. Three products are processed, but there is one download and one parsed document,
// because the second sight of "drive:Shared" is skipped.
TEST_F(TermsRefresh, LibraryRefreshDownloadsASharedSourceOnce) {
  add_product("booth:1", drive_link("Shared"), true);
  add_product("booth:2", "Same file: " + drive_link("Shared"), true);
  add_product("booth:3", std::nullopt, true);
  add_product("booth:4", drive_link("Other"));  // not in the library
  fetcher->outcomes["drive:Shared"] = TermsFetchOutcome::fetched(vn3_pdf);
  const oc::StoredTask task = refresh(std::nullopt, "k-1");
  EXPECT_EQ(task.state, oc::TaskState::succeeded);
  EXPECT_EQ(task.result, report(3, 1, 0, 0));
  EXPECT_EQ(fetcher->calls.load(), 1);
  EXPECT_EQ(progress_of(task.task_id).size(), 3u);
  // The last progress says 2, not 3, because progress is sent before a product is worked on.
  EXPECT_EQ(progress_of(task.task_id).back(),
            Value::parse(R"({"operation":"terms.refreshLibrary","processedProducts":2})"));
}

// With no products the walk is never entered: no progress event is sent, and the task still
// succeeds with a full report of zeros.
TEST_F(TermsRefresh, EmptyLibraryEndsAtOnceWithZeroCounts) {
  const oc::StoredTask task = refresh(std::nullopt, "k-1");
  EXPECT_EQ(task.state, oc::TaskState::succeeded);
  EXPECT_EQ(task.result, report(0, 0, 0, 0));
  EXPECT_TRUE(progress_of(task.task_id).empty());
}

// 257 different links exceed what the capture accepts. The product is still counted as processed
// and the task ends with warnings, but the fetcher is never called and no document is counted.
TEST_F(TermsRefresh, TooManyLinksAreCountedButNotDownloaded) {
  std::string description;
  for (int i = 0; i < 257; ++i) description += drive_link("F" + std::to_string(i)) + "\n";
  add_product("booth:1", description);
  const oc::StoredTask task = refresh("booth:1", "k-1");
  EXPECT_EQ(task.state, oc::TaskState::succeeded_with_warnings);
  EXPECT_EQ(task.result, report(1, 0, 0, 0));
  EXPECT_EQ(fetcher->calls.load(), 0);
}

// Puts something in the way of the cache before each refresh. What cannot be taken for the
// downloaded file has to fail the task with "cache_failed"; a leftover temporary file must not
// disturb it.
TEST_F(TermsRefresh, CacheFileThatIsNotTheDownloadFailsTheTask) {
  add_product("booth:1", drive_link("F1"));
  fetcher->outcomes["drive:F1"] = TermsFetchOutcome::fetched(vn3_pdf);
  const fs::path folder = dir / "terms" / "drive" / "F1";
  const fs::path file = folder / (support::sha256_hex(vn3_pdf) + ".pdf");
  struct Case {
    const char* what;
    std::function<void()> place;
    bool fails;
  };
  // The first case drops one byte in front and adds one at the end, so the planted file has the
  // right length and only a look at its content or hash tells it apart.
  const Case cases[] = {
      {"other content", [&] { test_support::write_file(file, vn3_pdf.substr(1) + "x"); }, true},
      {"a folder", [&] { fs::create_directories(file); }, true},
      {"a link as the kind folder",
       [&] {
         fs::create_directories(dir / "elsewhere");
         fs::create_directories(dir / "terms");
         fs::create_directory_symlink(dir / "elsewhere", dir / "terms" / "drive");
       },
       true},
      {"a stray temporary file", [&] { test_support::write_file(folder / (file.filename().string() + ".tmp-1-0"), "half"); },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::remove_all(dir / "terms");
    fs::remove_all(dir / "elsewhere");
    // Two levels above the F1 folder is "terms", so this makes just the cache's root.
    fs::create_directories(folder.parent_path().parent_path());
    // The link case has to leave "drive" absent, as the symlink is created under that very name
    // and could not replace an existing folder.
    if (std::string_view(c.what) != "a link as the kind folder") fs::create_directories(folder);
    c.place();
    // A fresh command id for each case, "k-1" to "k-4"; a repeated one would return the earlier
    // task and its outcome.
    const oc::StoredTask task = refresh("booth:1", "k-" + std::to_string(++n));
    if (c.fails) {
      EXPECT_EQ(task.state, oc::TaskState::failed) << c.what;
      ASSERT_TRUE(task.error) << c.what;
      EXPECT_EQ(*task.error, terms_error("cache_failed")) << c.what;
    } else {
      EXPECT_EQ(task.state, oc::TaskState::succeeded) << c.what;
      // The leftover file does not stop the real one from being written complete under its final
      // name.
      EXPECT_EQ(test_support::read_file(file), vn3_pdf);
    }
  }
}

// Both products lack a description, so the tasks have nothing to download and the test can look at
// the route's answers alone.
TEST_F(TermsRefresh, RouteRefusalsAndRepeatedCommands) {
  add_product("booth:1", std::nullopt);
  add_product("booth:2", std::nullopt);
  // The unknown product is refused before a task is submitted, so the command id "k-1" stays free
  // for the next call.
  auto missing = terms_refresh_route(service, "booth:9", "c", "k-1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), terms_error("product_not_found"));
  EXPECT_EQ(missing.error().code, "qor.terms.product_not_found");
  EXPECT_EQ(missing.error().category, oc::ErrorCategory::unavailable);
  EXPECT_EQ(missing.error().message_key, "errors.terms.failed");
  EXPECT_EQ(missing.error().correlation_id, "terms");

  auto first = terms_refresh_route(service, "booth:1", "c", "k-1");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)["schemaVersion"], "0.1");
  // Same id, method and product give the same fingerprint, so the first answer comes back with the
  // same task id.
  auto again = terms_refresh_route(service, "booth:1", "c", "k-1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  // The same id with another product gives a different fingerprint; the runtime refuses it, and
  // the route passes its error on unchanged.
  auto other = terms_refresh_route(service, "booth:2", "c", "k-1");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().code, "qor.task.idempotency_conflict");
  EXPECT_EQ(other.error().category, oc::ErrorCategory::conflict);
  // Lets the accepted task end before the fixture takes the stores and the folder away.
  wait((*first)["taskId"].get<std::string>());
}

TEST_F(TermsRefresh, CancelledWhileDownloadingStoresNothingForTheSource) {
  add_product("booth:1", drive_link("Slow"));
  fetcher->wait_for_cancel = "drive:Slow";
  auto accepted = terms_refresh_route(service, "booth:1", "c", "k-1");
  ASSERT_TRUE(accepted.has_value());
  const std::string id = (*accepted)["taskId"].get<std::string>();
  while (!fetcher->waiting) std::this_thread::sleep_for(5ms);
  // Sent only after the fake has reported that it is waiting, so the cancellation arrives during
  // the download and not before the task has begun.
  ASSERT_TRUE(oc::request_task_cancellation(*runtime, id).has_value());
  EXPECT_EQ(wait(id).state, oc::TaskState::cancelled);
  auto terms = bdl::get_product_terms(*store, "booth:1");
  ASSERT_TRUE(terms.has_value());
  // The link was recorded before the download, so the source exists, but a cancelled download
  // returns before any result is stored: the status stays "pending" and no fetch time is set.
  EXPECT_EQ(terms->sources.at(0).status, "pending");
  EXPECT_FALSE(terms->sources.at(0).fetched_at.has_value());
}

}  // namespace
}  // namespace qor::acquisition
