/*
 * Checks the overlay snapshot mostly through the request route, so parameter checks, error codes
 * and the exact JSON text are covered along with the builders. OverlayFixture adds the two
 * production folders to a host state, and tests drop JSON files into them or tasks into the store.
 * overlay() then sends one request and strips the success envelope, while a failure keeps its
 * envelope for error_code() to search. Two tests call the card builder directly to look at how it
 * chooses.
 */
#include "provider-host/host/overlay.h"

#include <gtest/gtest.h>

#include "orchestrator/production_docs/build_record_store.h"
#include "provider-host/routes/common/generic_routes.h"
#include "provider-host/host/host_test_util.h"
#include "orchestrator/store_folder_test_util.h"

namespace qor::host::overlay_test {
namespace {

using namespace testing;
using S = orchestrator::TaskState;

// Sends request "r" with correlation id "c" and returns the bare value. The payload must be valid
// JSON, since the parse result is used unchecked.
std::string overlay(const ProviderHostState& state, const std::string& payload = "{}") {
  auto text = outcome_text(handle_generic_request(state, "overlay.getSnapshot", {"r", "c"}, *support::json::parse(payload)));
  const std::string head = R"(R:{"contractVersion":"0.1","requestId":"r","ok":true,"value":)";
  if (!text.starts_with(head)) return text;
  // The extra 1 drops the brace that closes the envelope: after the head, {"tasks":[]}} becomes
  // {"tasks":[]}.
  return text.substr(head.size(), text.size() - head.size() - 1);
}

// Returns the text between the quotes after "code":, or the whole input when there is no code, so
// a failed comparison shows what came back.
std::string error_code(const std::string& text) {
  const auto at = text.find(R"("code":")");
  if (at == std::string::npos) return text;
  // The searched text is 8 characters long, so the code starts at at + 8 and runs to the next
  // quote.
  return text.substr(at + 8, text.find('"', at + 8) - at - 8);
}

// HostFixture alone has no job execution service, and the request is then refused as unavailable.
// The folders added here are what the route reads plans and records from.
struct OverlayFixture : HostFixture {
  OverlayFixture() {
    state.job_execution = std::make_shared<JobExecutionService>();
    state.job_execution->plans = orchestrator::store_folder_at(dir / "production" / "plans");
    state.job_execution->records = orchestrator::store_folder_at(dir / "production" / "records");
  }
  // The id names the file and so decides the place in the listing. The planId inside the body is
  // separate: file p-a holds plan A.
  void plan(const std::string& id, const std::string& body) { dir.write("production/plans/" + id + ".json", body); }
  void record(const std::string& id, const std::string& body) { dir.write("production/records/" + id + ".json", body); }
};

TEST(Overlay, EmptyJournalAndFolders) {
  OverlayFixture f;
  const std::string empty =
      R"({"contractVersion":"0.1","tasks":[],"productionCard":{"currentPlan":null,"latestRecord":null},)"
      R"("downloadCard":{"activeDownloads":[]}})";
  EXPECT_EQ(overlay(f.state), empty);
  // Accepted parameters: missing, null, empty object, any other type.
  for (const char* payload : {R"({"params":null})", R"({"params":{}})", R"({"params":[]})", R"({"params":[1]})",
                              R"({"params":"x"})"}) {
    EXPECT_EQ(overlay(f.state, payload), empty) << payload;
  }
  // One member is enough for a refusal, even with a null value, though the empty object passes.
  EXPECT_EQ(error_code(overlay(f.state, R"({"params":{"a":null}})")), "qor.overlay.invalid_params");
}

TEST(Overlay, WithoutJobExecution) {
  // The plain fixture, without the service: the whole request fails, even though the task cards
  // need just the store.
  HostFixture f;
  EXPECT_EQ(overlay(f.state),
            R"(R:{"contractVersion":"0.1","requestId":"r","ok":false,"error":{"contractVersion":"0.1",)"
            R"("code":"qor.overlay.unavailable","category":"unavailable","messageKey":"errors.overlay.unavailable",)"
            R"("recoverable":true,"retryable":false,"correlationId":"c"}})");
  // The parameter check comes first.
  EXPECT_EQ(overlay(f.state, R"({"params":{"x":1}})"),
            R"(R:{"contractVersion":"0.1","requestId":"r","ok":false,"error":{"contractVersion":"0.1",)"
            R"("code":"qor.overlay.invalid_params","category":"validation","messageKey":"errors.overlay.invalidParams",)"
            R"("recoverable":true,"retryable":false,"correlationId":"c"}})");
}

TEST(Overlay, TasksAndActiveDownloads) {
  OverlayFixture f;
  auto& store = *f.state.task_store;
  // Of these five tasks this is the one active download. The others show a finished download, an
  // id without the hyphen, an upper-case prefix and an ordinary task.
  add_task(store, "dl-1", "download-a", {S::preparing, S::running});
  add_task(store, "dl-2", "download-b", {S::preparing, S::running, S::failed});
  add_task(store, "dl", "download-c", {});
  add_task(store, "DL-3", "download-d", {});
  add_task(store, "t-1", "corr-1", {S::preparing});
  // The cards come in byte order of the task id, not in the order added: "DL-3" is first because
  // upper-case letters sort before lower-case ones.
  EXPECT_EQ(overlay(f.state),
            R"({"contractVersion":"0.1","tasks":[)"
            R"({"taskId":"DL-3","state":"queued","correlationId":"download-d"},)"
            R"({"taskId":"dl","state":"queued","correlationId":"download-c"},)"
            R"({"taskId":"dl-1","state":"running","correlationId":"download-a"},)"
            R"({"taskId":"dl-2","state":"failed","correlationId":"download-b"},)"
            R"({"taskId":"t-1","state":"preparing","correlationId":"corr-1"}],)"
            R"("productionCard":{"currentPlan":null,"latestRecord":null},)"
            R"("downloadCard":{"activeDownloads":[{"downloadId":"download-a","state":"running","updatedAt":"2026-01-01T00:00:02.000Z"}]}})");
}

TEST(Overlay, ProductionCardPicksTheGreatestText) {
  OverlayFixture f;
  // Equal createdAt: the later document id wins. A plan without createdAt
  // loses to one that has it.
  f.plan("p-a", R"({"planId":"A","status":"approved","createdAt":"2026-03-01T00:00:00Z","recipeId":"r1"})");
  // Ties with p-a and wins by coming later. Its numeric status must come out as empty text, not as
  // 7 and not as an error.
  f.plan("p-b", R"({"planId":"B","status":7,"createdAt":"2026-03-01T00:00:00Z","recipeId":"r2"})");
  f.plan("p-c", R"({"planId":"C","status":"approved"})");
  // Wins by its later finish, 10:00 against 09:00, although b-2 is listed after it. It belongs to
  // plan A while the current plan is B, which shows that the two choices are not linked.
  f.record("b-1", R"({"buildId":"b1","planId":"A","status":"succeeded","finishedAt":"2026-03-02T10:00:00Z"})");
  f.record("b-2", R"({"buildId":"b2","planId":"B","status":"failed","finishedAt":"2026-03-02T09:00:00Z"})");
  // Not a document of the folder: another extension.
  f.dir.write("production/records/readme.txt", "not json");
  auto card = build_overlay_production_card(f.state.job_execution->plans, f.state.job_execution->records);
  ASSERT_TRUE(card) << card.error();
  EXPECT_EQ(support::json::write_compact(*card),
            R"({"currentPlan":{"planId":"B","planStatus":"","createdAt":"2026-03-01T00:00:00Z","recipeId":"r2"},)"
            R"("latestRecord":{"buildId":"b1","planId":"A","status":"succeeded","finishedAt":"2026-03-02T10:00:00Z"}})");
}

TEST(Overlay, PlansThatAllLackTheKeyPickTheLast) {
  OverlayFixture f;
  f.plan("a", R"({"planId":"first"})");
  f.plan("b", R"([1,2])");
  // A createdAt of 5 is not text and counts as empty, like the missing ones before it. Three equal
  // keys leave the last document held, so the array in b is passed over without an error.
  f.plan("c", R"({"planId":"last","createdAt":5})");
  auto card = build_overlay_production_card(f.state.job_execution->plans, f.state.job_execution->records);
  ASSERT_TRUE(card);
  EXPECT_EQ(support::json::write_compact((*card)["currentPlan"]),
            R"({"planId":"last","planStatus":"","createdAt":"","recipeId":""})");
}

TEST(Overlay, UnreadableRecordFailsTheRequest) {
  OverlayFixture f;
  f.record("b-1", R"({"buildId":"b1"})");
  // One file that does not parse fails the request, although b-1 beside it is readable.
  f.record("b-2", "{not json");
  EXPECT_EQ(error_code(overlay(f.state)), "qor.overlay.store_failed");
  EXPECT_NE(overlay(f.state).find(R"("category":"internal","messageKey":"errors.overlay.storeFailed")"),
            std::string::npos);
}

// Which names in a production folder the listing reads, skips or fails on.
TEST(Overlay, DocumentNamesOutsideTheIdRuleFailTheListing) {
  struct Case {
    std::string name;
    bool fails;
  };
  // The id is the name without ".json": 128 characters pass and 129 fail. Hidden files and other
  // extensions are skipped, but a bad id fails the listing instead of being ignored.
  const std::vector<Case> cases = {
      {"b 1.json", true},                       // a blank
      {".json", true},                          // the empty id
      {std::string(129, 'a') + ".json", true},  // one character too long
      {"b\xc3\xa9.json", true},                 // not ASCII
      {std::string(128, 'a') + ".json", false},
      {".b-1.tmp.json", false},                 // hidden: a write in progress
      {"notes.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, since a bad name left in the folder would fail the cases after
    // it.
    OverlayFixture f;
    // The body is valid in each case, so a failure can come from the name alone.
    f.dir.write("production/records/" + c.name, R"({"buildId":"x"})");
    EXPECT_EQ(orchestrator::list_build_records(f.state.job_execution->records).has_value(), !c.fails);
    // For a good name the response holds no code and error_code() returns it whole, which differs
    // from the store_failed code as wanted.
    EXPECT_EQ(error_code(overlay(f.state)) == "qor.overlay.store_failed", c.fails);
  }
}

}  // namespace
}  // namespace qor::host
