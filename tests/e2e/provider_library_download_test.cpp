// The download report routes and the library download group through the
// real provider: download facts in as frames (and files in staging), the
// transfer tasks' event frames and the download intents out; a batch on a
// fixture product from begin to its final status view.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "bdl-store/products.h"
#include "bdl-store/store.h"
#include "harness.h"
#include "store_seed.h"
#include "wire_lines.h"

namespace qor::e2e::provider_library_download_test {
namespace {

// Both tests build on this fixture: it lays out a store and the staging folder before the provider
// program starts, then the test writes request lines and reads lines back until the awaited
// response arrives. Task events and download intents come out between the responses, so the order
// of requests decides which response they precede. Construct it before the ProgramRun: the seeded
// store is then ready at start, and the directory is destroyed after the run object.
struct Provider {
  TempDir dir;
  Provider() {
    seed_product_7(dir.path() / "data", {{41, "a.zip"}, {42, "b.zip"}});
    std::filesystem::create_directories(dir.path() / "downloads-staging");
  }
  // The data directory passed here is the one the constructor seeded, so the two paths must stay
  // equal or the provider would not find product 7. The journal and warehouse folders are only
  // named here, not created by the fixture.
  RunOptions options() const {
    return {.args = {"--database", (dir.path() / "journal" / "tasks.db").string()},
            .env = {{"QOR_PROVIDER_DATA", (dir.path() / "data").string()},
                    {"QOR_WAREHOUSE_ROOT", (dir.path() / "warehouse").string()}}};
  }
};

// Every correlation id is "c-1".
const wire_lines::Frames wire{.correlation = "c-1"};

// The last argument is raw JSON text spliced into the frame, so callers begin it with a comma, as
// in `,"params":{...}`.
std::string request(const std::string& id, const std::string& method, const std::string& rest) {
  return wire.request(id, method, rest);
}

// The attempt is passed as text but lands in the JSON without quotes, so "1" becomes the number 1.
// Kind takes the part after "download.", for example "started".
std::string event(const std::string& kind, const std::string& attempt, const std::string& at,
                  const std::string& extra = "") {
  // The closing quote of occurredAt is added just before the extra text. Extra must therefore be
  // empty or start with a comma, as the progress event's byte counts do.
  return R"({"schemaVersion":"0.1","kind":"download.)" + kind + R"(","downloadId":"d7","attempt":)" + attempt +
         R"(,"sourceUrl":"https://market.example.com/downloadables/41","resumable":true,"occurredAt":")" + at +
         "\"" + extra + "}";
}

// Events are joined by the caller with commas and without the outer brackets. Nothing is checked
// here, which lets a test place a malformed element next to a good one.
std::string ingest(const std::string& id, const std::string& events) {
  return request(id, "download.ingest", R"(,"params":{"schemaVersion":"0.1","events":[)" + events + "]}");
}

// Used for frames compared in full, such as intent events and error responses. The payload is
// inserted as it stands and must be complete JSON.
std::string frame(const std::string& id, const std::string& kind, const std::string& payload) {
  return R"({"frameVersion":"0.1","frameId":")" + id + R"(","kind":")" + kind + R"(","payload":)" + payload + "}";
}

// Transfer tasks are correlated by their download id, hence the default d7; the batch test passes
// its batch id instead. The "task." prefix is added here, so callers give "accepted" or
// "progressed".
std::string task_event(const std::string& task, int revision, const std::string& at, const std::string& kind,
                       const std::string& state, const std::string& payload, const std::string& correlation = "d7") {
  return wire_lines::event_line(task, revision, at, correlation, "task." + kind, state, payload);
}

// Reads lines until one answers `id`, collecting them all.
std::vector<std::string> until_response(ProgramRun& run, const std::string& id) {
  // The answer, when it comes, is the last element, with the events sent ahead of it before it in
  // order. If output ends first, the lines read so far are returned without an answer, possibly
  // none.
  std::vector<std::string> lines;
  // The frame id and the kind are matched as neighbours, so an event frame does not end the loop
  // even if it mentions the id.
  const std::string marker = R"("frameId":")" + id + R"(","kind":"response")";
  while (auto line = run.read_line()) {
    lines.push_back(*line);
    if (line->find(marker) != std::string::npos) break;
  }
  return lines;
}

// One download, d7, is carried through start, progress, interruption, retry and cancellation.
// Comparisons of whole vectors also prove that no extra frame was sent, so a new event in the
// provider shows up as a failure here.
TEST(ProviderLibraryDownload, IngestMirrorsTransferTasksAndRetryQueuesIntents) {
  Provider p;
  ProgramRun run("qor_wyk_provider", p.options());
  const std::string t1 = "2026-03-01T10:00:00.000Z";
  const std::string t2 = "2026-03-01T10:00:01.000Z";
  const std::string t3 = "2026-03-01T10:00:02.000Z";
  // The transfer task's id is built from the download id and the attempt number: d7 and attempt 1
  // give dl-d7-a1.
  const std::string a1 = "dl-d7-a1";
  // A started event carries no byte counts, so completed is 0 and there is no total. After the
  // progress event with 5 of 9 bytes, the same payload has completed 5 and total 9.
  const std::string progress1 =
      R"({"completed":0,"messageKey":"tasks.download.transfer","params":{"operation":"download.transfer","downloadId":"d7","attempt":1}})";

  // Only the answer is expected here. The four task events caused by this frame appear ahead of
  // the answer to i2.
  run.write_line(ingest("i1", event("started", "1", t1)));
  EXPECT_EQ(until_response(run, "i1"),
            (std::vector<std::string>{
                wire.ok("i1", R"({"contractVersion":"0.1","folded":1,"duplicates":0,"rejected":[]})")}));
  // The transfer task's events go out before the next frame is handled; a
  // duplicate adds none, and an undecodable element is rejected on its own.
  run.write_line(ingest("i2", event("started", "1", t1) + R"(,{"kind":"x"})"));
  // Both counts are null because the started event reported neither; the two state changes share
  // this payload.
  const std::string transitions = R"({"receivedBytes":null,"expectedBytes":null})";
  EXPECT_EQ(
      until_response(run, "i2"),
      (std::vector<std::string>{
          task_event(a1, 1, t1, "accepted", "queued", "null"),
          task_event(a1, 2, t1, "stateChanged", "preparing", transitions),
          task_event(a1, 3, t1, "stateChanged", "running", transitions),
          task_event(a1, 4, t1, "progressed", "running", progress1),
          wire.ok(
              "i2",
              R"({"contractVersion":"0.1","folded":0,"duplicates":1,"rejected":[{"index":1,)"
              R"("code":"qor.download.invalid_event","reason":"unknown variant `x`, expected one of `download.started`, )"
              R"(`download.progress`, `download.interrupted`, `download.completed`, `download.cancelled`, )"
              R"(`download.failed`"}]})")}));
  // Both events count as folded, but only the progress leads to a task frame, revision 5 stamped
  // t2. The interruption at t3 adds none: the next answer is preceded by that one line.
  run.write_line(ingest("i3", event("progress", "1", t2, R"(,"receivedBytes":5,"expectedBytes":9,"suggestedFileName":"a.zip")") +
                                  "," + event("interrupted", "1", t3)));
  EXPECT_EQ(until_response(run, "i3"),
            (std::vector<std::string>{
                wire.ok("i3", R"({"contractVersion":"0.1","folded":2,"duplicates":0,"rejected":[]})")}));

  // The retry is answered at once with the decision and intent number 1, while the intent frame
  // itself goes out ahead of the next answer, where the cancellation step picks it up.
  run.write_line(request("r1", "download.retry", R"(,"params":{"taskId":"dl-d7-a1"})"));
  EXPECT_EQ(until_response(run, "r1"),
            (std::vector<std::string>{
                task_event(a1, 5, t2, "progressed", "running",
                           R"({"completed":5,"messageKey":"tasks.download.transfer","params":{"operation":)"
                           R"("download.transfer","downloadId":"d7","attempt":1,"receivedBytes":5,"expectedBytes":9,)"
                           R"("fileName":"a.zip"},"total":9})"),
                wire.ok("r1", R"({"contractVersion":"0.1","taskId":"dl-d7-a1","decision":"resume","intentSeq":1})")}));
  // Cancelling the transfer task shares the intent counter.
  run.write_line(request("c1", "task.requestCancellation", R"(,"commandId":"k-1","params":{"taskId":"dl-d7-a1"})"));
  auto lines = until_response(run, "c1");
  // At least the intent and the answer must be there before index 0 is read. What else the
  // cancellation produces is left open.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], frame("download-intent-d7-1", "event",
                            R"({"kind":"download.intent","downloadId":"d7","intent":"resume","intentSeq":1})"));
  // This request does two jobs: it names a task that does not exist, to get the error, and it
  // brings out the abandon intent queued by the cancellation, numbered 2 after the resume's 1.
  run.write_line(request("r2", "download.retry", R"(,"params":{"taskId":"dl-x"})"));
  lines = until_response(run, "r2");
  ASSERT_FALSE(lines.empty());
  // The position is not fixed, since the cancellation may put other frames around the intent.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      frame("download-intent-d7-2", "event",
                            R"({"kind":"download.intent","downloadId":"d7","intent":"abandon","intentSeq":2})")),
            lines.end());
  EXPECT_EQ(lines.back(),
            frame("r2", "response",
                  R"({"contractVersion":"0.1","requestId":"q-r2","ok":false,"error":{"contractVersion":"0.1",)"
                  R"("code":"qor.task.not_found","category":"validation","messageKey":"errors.task.notFound",)"
                  R"("recoverable":true,"retryable":false,"correlationId":"c-1"}})"));
  EXPECT_EQ(run.wait(), 0) << run.stderr_text();
}

// Times the provider stamps itself are replaced by "T".
std::string masked(const std::string& line) {
  // The key is kept and only its value replaced, so a line can be compared with task_event(...,
  // "T", ...). Times under other keys stay as they are.
  static const std::regex time(R"re("(occurredAt)":"[0-9T:.\-]+Z")re");
  return std::regex_replace(line, time, R"("$1":"T")");
}

TEST(ProviderLibraryDownload, BatchOfFailedAndCancelledFilesEndsWithItsStatusView) {
  Provider p;
  ProgramRun run("qor_wyk_provider", p.options());
  // This text is sent twice, as b1 and later as b2, so the second request differs in its frame id
  // but not in its batch, command id or files.
  const std::string begin =
      R"(,"kind":"command","commandId":"b-1","params":{"schemaVersion":"0.1","batchId":"library-download-e1",)"
      R"("productId":"booth:7","downloadableIds":[41,42]})";
  const std::string files_queued =
      R"([{"downloadableId":41,"fileName":"a.zip","phase":"queued","downloadId":null,"errorCode":null,)"
      R"("entryId":null,"copyId":null,"artifactSha256":null,"replaced":false},{"downloadableId":42,)"
      R"("fileName":"b.zip","phase":"queued","downloadId":null,"errorCode":null,"entryId":null,"copyId":null,)"
      R"("artifactSha256":null,"replaced":false}])";
  // The view already stands at revision 3 and running, yet the answer is the only line. The batch
  // task's first events follow ahead of the answer to o1.
  run.write_line(request("b1", "library.beginDownload", begin));
  EXPECT_EQ(until_response(run, "b1"),
            (std::vector<std::string>{wire.ok(
                "b1", R"({"schemaVersion":"0.1","batchId":"library-download-e1","taskId":"library-download-e1",)"
                      R"("productId":"booth:7","revision":3,"state":"running","cancellationRequested":false,)"
                      R"("recoveryDisposition":"none","files":)" +
                          files_queued + "}")}));
  // The text stops inside the params object; each use adds the file's fields and the closing
  // brace. Both observations carry command id o-1 with different params, and both show in the
  // final view.
  const std::string observe =
      R"(,"kind":"command","commandId":"o-1","params":{"schemaVersion":"0.1","batchId":"library-download-e1",)";
  run.write_line(request("o1", "library.observeDownload", observe + R"("downloadableId":41,"outcome":"initiation_failed"})"));
  auto lines = until_response(run, "o1");
  // Four lines match the task's revisions 1 to 3 plus the answer. Only the first is compared, with
  // its time masked.
  ASSERT_EQ(lines.size(), 4u);
  const std::string batch = "library-download-e1";
  EXPECT_EQ(masked(lines[0]), task_event(batch, 1, "T", "accepted", "queued", "null", batch));
  run.write_line(request("o2", "library.observeDownload", observe + R"("downloadableId":42,"outcome":"cancelled"})"));
  lines = until_response(run, "o2");
  run.write_line(request("s1", "library.downloadStatus",
                         R"(,"kind":"query","params":{"schemaVersion":"0.1","batchId":"library-download-e1"})"));
  lines = until_response(run, "s1");
  ASSERT_FALSE(lines.empty());
  // Started at revision 3, the batch ends at 6. One failed and one cancelled file make the whole
  // batch failed; the failed file has an error code, the cancelled one null.
  EXPECT_EQ(
      lines.back(),
      wire.ok("s1", R"({"schemaVersion":"0.1","batchId":"library-download-e1","taskId":"library-download-e1",)"
                    R"("productId":"booth:7","revision":6,"state":"failed","cancellationRequested":false,)"
                    R"("recoveryDisposition":"none","files":[{"downloadableId":41,"fileName":"a.zip",)"
                    R"("phase":"failed","downloadId":null,"errorCode":"qor.library.initiation_failed",)"
                    R"("entryId":null,"copyId":null,"artifactSha256":null,"replaced":false},)"
                    R"({"downloadableId":42,"fileName":"b.zip","phase":"cancelled","downloadId":null,)"
                    R"("errorCode":null,"entryId":null,"copyId":null,"artifactSha256":null,"replaced":false}]})"));
  // A second begin of the same batch answers the stored view.
  run.write_line(request("b2", "library.beginDownload", begin));
  lines = until_response(run, "b2");
  ASSERT_FALSE(lines.empty());
  // Revision 6 shows that the repeated begin neither restarted the batch nor changed it.
  EXPECT_NE(lines.back().find(R"("revision":6,"state":"failed")"), std::string::npos);
  // The list without params is refused by the view group; an unknown method
  // falls to the download group.
  run.write_line(request("l1", "library.list", R"(,"kind":"query")"));
  run.write_line(request("l2", "library.adoptBatch", R"(,"kind":"command")"));
  EXPECT_EQ(until_response(run, "l1").back(),
            frame("l1", "response",
                  R"({"contractVersion":"0.1","requestId":"q-l1","ok":false,"error":{"contractVersion":"0.1",)"
                  R"("code":"qor.library.invalid_params","category":"validation","messageKey":)"
                  R"("errors.library.downloadFailed","recoverable":true,"retryable":false,"correlationId":"c-1"}})"));
  EXPECT_EQ(until_response(run, "l2").back(),
            frame("l2", "response",
                  R"({"contractVersion":"0.1","requestId":"q-l2","ok":false,"error":{"contractVersion":"0.1",)"
                  R"("code":"qor.library.invalid_params","category":"validation","messageKey":)"
                  R"("errors.library.downloadFailed","recoverable":true,"retryable":false,"correlationId":"c-1"}})"));
  EXPECT_EQ(run.wait(), 0) << run.stderr_text();
}

}  // namespace
}  // namespace qor::e2e
