/*
 * Sets up a throwaway environment for tests and drives the download service through its JSON
 * methods. The constructor seeds one product into a store inside a temporary folder, then
 * restart() builds the service over that store and the task journal. Requests are put together as
 * JSON text and all pass through call(), while download events are written straight to the store,
 * so a test chooses how the two interleave. Checks read the journal and checkpoints back. Scripted
 * adoption bodies take the place of real adoption work once a service has been built with them.
 */
#include "acquisition/library_download/library_test_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "bdl-store/products.h"
#include "orchestrator/task_runtime/task_context.h"
#include "orchestrator/task_store/task_transitions.h"
#include "support/json/json.h"

namespace qor::acquisition::testing {

namespace oc = orchestrator;
using support::json::Value;

namespace {

// Text that does not parse records a test failure and yields a default Value, so the caller goes
// on instead of dereferencing an empty result.
Value parse(std::string_view text) {
  auto v = support::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : Value();
}

}  // namespace

// Uses EXPECT rather than ASSERT because a fatal assertion expands to a return statement with a
// value expression, which a constructor does not accept.
LibraryFixture::LibraryFixture() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qor-library-XXXXXX").string();
  // mkdtemp overwrites the trailing XXXXXX in place, hence the mutable string. Each fixture gets
  // its own folder, so tests running in parallel do not share databases.
  dir = ::mkdtemp(pattern.data());
  auto store = oc::SqliteTaskStore::create(support::RootName::named(dir / "tasks.db"));
  EXPECT_TRUE(store.has_value());
  tasks = std::shared_ptr<oc::SqliteTaskStore>(std::move(*store));
  EXPECT_TRUE(oc::task_store_open(*tasks).has_value());
  auto b = bdl::open_bdl_store_at(qor::support::RootName::named(dir), "bdl.db");
  EXPECT_TRUE(b.has_value());
  bdl = std::make_shared<bdl::BdlStore>(std::move(*b));
  bdl::ProductObservation o;
  o.product_id = std::string(PRODUCT);
  o.native_product_id = "7";
  o.source_url = "https://market.test/items/7";
  o.status = bdl::ProductStatus::complete;
  o.title = "Item 7";
  o.content_hash = "sha256:" + std::string(64, 'a');
  o.observed_at = "2026-01-02T03:04:05.006Z";
  o.processor_version = "catalog-1";
  EXPECT_TRUE(bdl::upsert_product_observation(*bdl, o).has_value());
  EXPECT_TRUE(bdl::upsert_product_downloadables(*bdl, PRODUCT, {{41, "a.zip"}, {42, "b.zip"}, {43, "c.unitypackage"}},
                                                "2026-01-02T03:04:05.006Z", std::nullopt, std::nullopt)
                  .has_value());
  std::filesystem::create_directories(dir / "warehouse");
  std::filesystem::create_directories(dir / "downloads-staging");
  // Comes last because the service needs both stores and both folders. adopt_body still has its
  // default value here; a factory assigned afterwards reaches a service through the next
  // restart().
  restart();
}

LibraryFixture::~LibraryFixture() {
  // The error_code overload reports a failed removal through ec instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Keeps tasks and bdl but replaces the runtime and the service, so what a test sees afterwards
// comes from stored state. The fixture holds the old service until the new one has been built; a
// failed assertion returns early and leaves the old one in place.
void LibraryFixture::restart() {
  auto runtime = oc::restore_task_runtime(tasks, support::new_system_clock());
  ASSERT_TRUE(runtime.has_value());
  auto s = new_library_download_service(tasks, bdl, *runtime, support::RootName::named(dir / "warehouse"),
                                        support::RootName::named(dir / "downloads-staging"));
  ASSERT_TRUE(s.has_value());
  service = *s;
  service->marketplace_host = std::string(HOST);
  service->adopt_body = adopt_body;
}

std::expected<Value, std::string> LibraryFixture::call(std::string_view method, std::string_view params) {
  return handle_library_download(*service, method, parse(params), *events);
}

// Both arguments are pasted in unescaped: ids must be JSON array text, and batch must not need
// escaping. An ids of "[41]" ends the request with "downloadableIds":[41].
std::expected<Value, std::string> LibraryFixture::begin(std::string_view batch, std::string_view ids) {
  return call("library.beginDownload", R"({"schemaVersion":"0.1","batchId":")" + std::string(batch) +
                                           R"(","productId":"booth:7","downloadableIds":)" + std::string(ids) + "}");
}

std::expected<Value, std::string> LibraryFixture::observe(std::string_view batch, std::int64_t id,
                                                          std::string_view outcome,
                                                          std::optional<std::string> download) {
  std::string p = R"({"schemaVersion":"0.1","batchId":")" + std::string(batch) +
                  R"(","downloadableId":)" + std::to_string(id) + R"(,"outcome":")" + std::string(outcome) + "\"";
  // Without a download the member is left out altogether rather than sent as null.
  if (download) p += R"(,"downloadId":")" + *download + "\"";
  return call("library.observeDownload", p + "}");
}

std::expected<Value, std::string> LibraryFixture::status(std::string_view batch) {
  return call("library.downloadStatus", R"({"schemaVersion":"0.1","batchId":")" + std::string(batch) + "\"}");
}

void LibraryFixture::report(const std::string& download, std::int64_t id, bdl::DownloadEventKind kind) {
  bdl::DownloadEventV01 e;
  e.download_id = download;
  e.kind = kind;
  e.source_url = "https://market.test/downloadables/" + std::to_string(id);
  // The enum value becomes the last digit of the seconds, so kinds with higher values get later
  // times: value 2 gives 03:04:02. This holds while the values stay single digits.
  e.occurred_at = "2026-01-02T03:04:0" + std::to_string(static_cast<int>(kind)) + ".000Z";
  e.received_bytes = 5;
  e.expected_bytes = 5;
  // The text "bytes" is five characters long, matching the received and expected sizes set above.
  // The file is closed before the event is recorded, so its content is flushed by the time
  // stored_path points at it.
  if (kind == bdl::DownloadEventKind::completed) {
    const auto staged = dir / "downloads-staging" / (download + ".bin");
    std::FILE* f = std::fopen(staged.c_str(), "wb");
    std::fputs("bytes", f);
    std::fclose(f);
    e.stored_path = staged.string();
  }
  if (kind == bdl::DownloadEventKind::failed) e.failure_kind = bdl::DownloadFailureKind::unknown;
  auto r = bdl::record_download_event(*bdl, e);
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

void LibraryFixture::deliver(const std::string& download, std::int64_t id) {
  report(download, id, bdl::DownloadEventKind::started);
  report(download, id, bdl::DownloadEventKind::completed);
}

// Unlike deliver(), lets the event disagree with the file: bytes "abc" with reported 5 records
// five received bytes for a three-byte file. Path, size and suggested name go on the completed
// event alone.
void LibraryFixture::deliver_file(const std::string& download, std::int64_t id, const std::string& bytes,
                                  std::optional<std::string> suggested, std::optional<std::filesystem::path> staged,
                                  std::optional<std::uint64_t> reported) {
  const auto path = staged.value_or(dir / "downloads-staging" / (download + ".part"));
  // symlink_status does not follow links, so a dangling link placed by a test counts as present.
  // Following it would report nothing there, and fopen would then create the link's target.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path))) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  for (auto kind : {bdl::DownloadEventKind::started, bdl::DownloadEventKind::completed}) {
    bdl::DownloadEventV01 e;
    e.download_id = download;
    e.kind = kind;
    e.source_url = "https://market.test/downloadables/" + std::to_string(id);
    e.occurred_at = kind == bdl::DownloadEventKind::started ? "2026-01-02T03:04:05.000Z" : "2026-01-02T03:04:06.000Z";
    if (kind == bdl::DownloadEventKind::completed) {
      e.stored_path = path.string();
      e.received_bytes = reported.value_or(bytes.size());
      e.suggested_file_name = suggested;
    }
    auto r = bdl::record_download_event(*bdl, e);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
}

library_download::Checkpoint LibraryFixture::checkpoint(std::string_view batch) {
  auto c = load_download_batch_checkpoint(*service, batch);
  EXPECT_TRUE(c.has_value());
  return c.value_or(library_download::Checkpoint{});
}

oc::StoredTask LibraryFixture::task(std::string_view id) {
  auto row = oc::task_store_get_task(*tasks, id);
  EXPECT_TRUE(row.has_value() && row->has_value()) << id;
  // Two layers are checked before the double dereference: the outer one for a failed read, the
  // inner one for a missing row. Either gives a default task after the recorded failure.
  return row && *row ? **row : oc::StoredTask{};
}

// Uses the highest event id as the count, and 0 when the read fails. Comparing two calls shows
// whether anything was appended in between.
std::uint64_t LibraryFixture::journal_size() { return oc::task_store_max_event_id(*tasks).value_or(0); }

// Polls up to 1000 times with 10 ms sleeps, checking before the first sleep so a finished task
// returns at once. A failed read or missing row counts as not finished yet. Running out of tries
// returns false without failing the test, so the caller has to assert the result.
bool LibraryFixture::wait_terminal(std::string_view id) {
  for (int i = 0; i < 1000; ++i) {
    auto row = oc::task_store_get_task(*tasks, id);
    if (row && *row && oc::task_state_is_terminal((*row)->state)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

AdoptBatchBodyFactory scripted_adoption(std::vector<library_download::File> reports, oc::TaskState final_state) {
  // The outer lambda is the factory and ignores its request; the inner one is the task body. Each
  // holds its own copy of the reports, so the factory can be called repeatedly and a body can
  // outlive the caller's vector.
  return [reports, final_state](AdoptBatchRequest) -> oc::TaskBody {
    return [reports, final_state](oc::TaskContext& context) -> oc::TaskBodyResult {
      Value files = Value::array();
      for (const auto& f : reports) {
        Value payload = Value::object();
        payload["libraryFile"] = codec::encode(f);
        oc::report_task_progress(context, std::move(payload));
        files.push_back(codec::encode(f));
      }
      // The ending is chosen after all progress has been reported, so cancelled and failed runs
      // also leave their file reports behind. Cancelled returns an empty optional and drops the
      // collected files.
      if (final_state == oc::TaskState::cancelled) return std::optional<Value>();
      if (final_state == oc::TaskState::failed) {
        return std::unexpected(oc::app_error_new("qor.library.store_failed", oc::ErrorCategory::internal,
                                                  "errors.library.downloadFailed", "x"));
      }
      Value result = Value::object();
      result["files"] = std::move(files);
      return std::optional<Value>(std::move(result));
    };
  };
}

library_download::File planned(std::int64_t id, std::string name, FilePhase phase) {
  library_download::File f;
  f.downloadable_id = id;
  f.file_name = std::move(name);
  f.phase = phase;
  return f;
}

}  // namespace qor::acquisition::testing
