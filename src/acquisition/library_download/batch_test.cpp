// Library download batches on a fixture product: begin with its refusals and
// the replacement table, observations checked against the recorded download
// events, the advance to the final states, the adoption fold, checkpoint
// loading, restart and cancellation, and batch tasks without a checkpoint.

#include <gtest/gtest.h>

#include "acquisition/library_download/batch_advance.h"
#include "acquisition/library_download/library_test_util.h"
#include "bdl-store/artifacts.h"
#include "bdl-store/managed_files.h"
#include "orchestrator/task_store/command_idempotency.h"
#include "orchestrator/task_store/task_rows.h"

namespace qor::acquisition::batch_test {
namespace {

namespace oc = orchestrator;
namespace ld = library_download;
using bdl::DownloadEventKind;
using support::json::Value;
using testing::LibraryFixture;
using testing::planned;

// Both ids have text after "library-download-"; the bare prefix is refused as a batch id.
const std::string B1 = "library-download-b1";
const std::string B2 = "library-download-b2";

// Folds an answer into one string, so a test can compare success and refusals in the same way.
std::string word(const std::expected<Value, std::string>& r) { return r ? "ok" : r.error(); }

// Views list the files in the order begin was given, so the index is the position in that list.
std::string phase_of(const Value& view, std::size_t i) { return view["files"][i]["phase"].get<std::string>(); }

TEST(LibraryDownloadBatches, BeginPlansAndRepeatsWithoutWriting) {
  LibraryFixture f;
  auto view = f.begin(B1);
  ASSERT_TRUE(view.has_value()) << view.error();
  // The whole text is compared, so the order of members and the explicit nulls are part of what is
  // checked. Revision 3 comes from the insert and the moves to preparing and running.
  EXPECT_EQ(support::json::write_compact(*view),
            R"({"schemaVersion":"0.1","batchId":"library-download-b1","taskId":"library-download-b1",)"
            R"("productId":"booth:7","revision":3,"state":"running","cancellationRequested":false,)"
            R"("recoveryDisposition":"none","files":[{"downloadableId":41,"fileName":"a.zip","phase":"queued",)"
            R"("downloadId":null,"errorCode":null,"entryId":null,"copyId":null,"artifactSha256":null,"replaced":false},)"
            R"({"downloadableId":42,"fileName":"b.zip","phase":"queued","downloadId":null,"errorCode":null,)"
            R"("entryId":null,"copyId":null,"artifactSha256":null,"replaced":false}]})");
  // Accepted, preparing and running reached the shell's queue.
  EXPECT_EQ(f.events->lock()->size(), 3u);
  // The size of the journal stands for "was anything written" here and in the tests below.
  const auto written = f.journal_size();
  EXPECT_TRUE(f.begin(B1).has_value());
  EXPECT_EQ(f.journal_size(), written);
  // The same ids in another order are not a repeat.
  EXPECT_EQ(word(f.begin(B1, "[42, 41]")), "batch_conflict");
  // B1 still holds 42. The next line asks for 43, which is free, and 44, which the product does
  // not list.
  EXPECT_EQ(word(f.begin(B2, "[43, 42]")), "file_busy");
  EXPECT_EQ(word(f.begin(B2, "[43, 44]")), "file_not_captured");
  // Neither refused begin left a task behind, so both the id B2 and file 43 are still free.
  EXPECT_TRUE(f.begin(B2, "[43]").has_value());
}

// Each refused case breaks one rule, so a failure points at the rule; the printed parameters tell
// which one.
TEST(LibraryDownloadBatches, BeginParameterRules) {
  LibraryFixture f;
  std::string many = "[";
  // The ids 1 to 201 are each valid and distinct, so the count, one above the limit of 200, is the
  // reason for the refusal.
  for (int i = 1; i <= 201; ++i) many += (i > 1 ? "," : "") + std::to_string(i);
  const std::pair<std::string, std::string> cases[] = {
      {R"({"schemaVersion":"0.1","batchId":"library-download-x","productId":"booth:","downloadableIds":[41]})",
       "invalid_params"},
      {R"({"schemaVersion":"0.1","batchId":"library-download-x","productId":"booth:7","downloadableIds":[0]})",
       "invalid_params"},
      {R"({"schemaVersion":"0.1","batchId":"library-download-x","productId":"booth:7","downloadableIds":[9007199254740992]})",
       "invalid_params"},
      {R"({"schemaVersion":"0.1","batchId":"library-download-x","productId":"booth:7","downloadableIds":[41,41]})",
       "invalid_params"},
      {R"({"schemaVersion":"0.1","batchId":"library-download-x","productId":"booth:7","downloadableIds":)" + many +
           "]}",
       "invalid_params"},
      {R"({"schemaVersion":"0.1","batchId":"library-download-x","productId":"booth:7","downloadableIds":[41],)"
       R"("replacementTargets":[{"downloadableId":42,"copyId":"c"}]})",
       "invalid_params"},
      {R"({"schemaVersion":"0.2","batchId":"library-download-x","productId":"booth:7","downloadableIds":[41]})",
       "invalid_params"},
      {R"({"schemaVersion":"0.1","batchId":"library-download-","productId":"booth:7","downloadableIds":[41]})",
       "invalid_params"},
      {R"({"schemaVersion":"0.1","batchId":"library-download-x","productId":"booth:7","downloadableIds":[9007199254740991]})",
       "file_not_captured"},
  };
  // The last case holds the largest id allowed. It gets past the parameter check and is refused
  // later, because the product lists no such file.
  for (const auto& [params, expected] : cases) EXPECT_EQ(word(f.call("library.beginDownload", params)), expected) << params;
  // The kind of the adoption command is not a method of these routes, and an unknown method gets
  // the same word as bad parameters.
  EXPECT_EQ(word(f.call("library.adoptBatch", "{}")), "invalid_params");
  // No refusal above wrote a task.
  EXPECT_EQ(f.journal_size(), 0u);
}

// A text in the form of a digest, 64 times the same character, so that each artifact is easy to
// tell apart.
std::string sha(char c) { return "sha256:" + std::string(64, c); }

// Goes through the choice of the replaced copy: a managed binding, several candidates with and
// without a target, and a single candidate.
TEST(LibraryDownloadBatches, ReplacementTable) {
  LibraryFixture f;
  // 41 is bound to a managed copy; 42 was downloaded into two copies, 43
  // into one.
  for (char c : {'a', 'b', 'c', 'd'}) {
    // Each artifact carries the download id "d-a" to "d-d". The reports further down use the same
    // ids, which links copies to downloadables.
    ASSERT_TRUE(bdl::register_local_artifact(*f.bdl, {sha(c), 5, std::nullopt, std::string("d-") + c, "t"}));
  }
  // Binds 41 to the entry whi-m; the copy id expected for it below is "cpy-whi-m".
  ASSERT_TRUE(bdl::adopt_managed_download(*f.bdl, {"whi-m", "M", "a.zip", "/w/a.zip", sha('a'), "d-a", "t", 41}));
  bdl::IdSource ids;
  auto item = bdl::create_warehouse_item(*f.bdl, ids, "X", "imported_material", "t");
  ASSERT_TRUE(item.has_value());
  const std::string x = item->warehouse_item_id;
  auto b = bdl::add_artifact_copy(*f.bdl, ids, x, sha('b'), "b.zip", "/w/b.zip", bdl::ArtifactRole::original, "t");
  auto c = bdl::add_artifact_copy(*f.bdl, ids, x, sha('c'), "b2.zip", "/w/b2.zip", bdl::ArtifactRole::original, "t");
  auto d = bdl::add_artifact_copy(*f.bdl, ids, x, sha('d'), "c.up", "/w/c.up", bdl::ArtifactRole::original, "t");
  ASSERT_TRUE(b && c && d);
  // From here on 42 has the candidates b and c, and 43 has d. Without these events the copies
  // would have no tie to a downloadable.
  f.report("d-b", 42, DownloadEventKind::started);
  f.report("d-c", 42, DownloadEventKind::started);
  f.report("d-d", 43, DownloadEventKind::started);

  // Gives a fragment with a leading comma, to be put between the id list and the closing brace.
  const auto target = [](std::int64_t id, const std::string& copy) {
    return R"(,"replacementTargets":[{"downloadableId":)" + std::to_string(id) + R"(,"copyId":")" + copy + "\"}]";
  };
  const auto begin = [&](const std::string& batch, const std::string& ids_text, const std::string& extra) {
    return f.call("library.beginDownload", R"({"schemaVersion":"0.1","batchId":")" + batch +
                                               R"(","productId":"booth:7","downloadableIds":)" + ids_text + extra + "}");
  };
  // The managed binding of 41 can't be overruled by a target.
  EXPECT_EQ(word(begin(B1, "[41]", target(41, "cpy-other"))), "replacement_target_conflict");
  // Two candidates and no target: begin refuses to choose. The copy d in the next line exists, but
  // it belongs to 43 and so is no candidate for 42.
  EXPECT_EQ(word(begin(B1, "[42]", "")), "replacement_ambiguous");
  EXPECT_EQ(word(begin(B1, "[42]", target(42, d->copy_id))), "replacement_target_conflict");

  // Just 42 needs a target; 41 has its binding and 43 a single candidate.
  auto view = begin(B1, "[41, 42, 43]", target(42, c->copy_id));
  ASSERT_TRUE(view.has_value()) << view.error();
  // The stored checkpoint is read, since the view leaves out the expected digest.
  const auto cp = f.checkpoint(B1);
  EXPECT_EQ(cp.files[0].copy_id, "cpy-whi-m");
  EXPECT_EQ(cp.files[0].entry_id, "whi-m");
  EXPECT_EQ(cp.files[0].expected_sha256, sha('a'));
  EXPECT_EQ(cp.files[1].copy_id, c->copy_id);
  EXPECT_EQ(cp.files[1].expected_sha256, sha('c'));
  EXPECT_EQ(cp.files[2].copy_id, d->copy_id);
  // The view never shows the expected digest.
  EXPECT_FALSE((*view)["files"][0].contains("expectedSha256"));
  // The same begin with its targets is a repeat; a different target a conflict.
  EXPECT_TRUE(begin(B1, "[41, 42, 43]", target(42, c->copy_id)).has_value());
  // b would have been a valid choice for 42 at first, but the stored batch already replaces c.
  EXPECT_EQ(word(begin(B1, "[41, 42, 43]", target(42, b->copy_id))), "batch_conflict");
}

// One batch is led through its whole life, so the steps build on each other: the phases and
// download ids left by one call decide the answer to the next.
TEST(LibraryDownloadBatches, ObservationRules) {
  LibraryFixture f;
  ASSERT_TRUE(f.begin(B1, "[41, 42, 43]"));
  // Left open at the end; each call adds the outcome and the closing brace.
  const std::string p = R"({"schemaVersion":"0.1","batchId":"library-download-b1","downloadableId":41,)";
  // The four refusals cover a null id, a missing id, an id where none is allowed, and an id of 201
  // characters where 200 is the limit.
  EXPECT_EQ(word(f.call("library.observeDownload", p + R"("outcome":"cancelled","downloadId":null})")), "invalid_params");
  EXPECT_EQ(word(f.call("library.observeDownload", p + R"("outcome":"settled"})")), "invalid_params");
  EXPECT_EQ(word(f.call("library.observeDownload", p + R"("outcome":"unconfirmed","downloadId":"d"})")), "invalid_params");
  EXPECT_EQ(word(f.call("library.observeDownload", p + R"("outcome":"started","downloadId":")" + std::string(201, 'd') + "\"}")),
            "invalid_params");
  EXPECT_EQ(word(f.observe(B1, 44, "cancelled")), "file_not_selected");
  EXPECT_EQ(word(f.observe("library-download-none", 41, "cancelled")), "batch_not_found");

  // Nothing recorded, or events of another downloadable's address.
  EXPECT_EQ(word(f.observe(B1, 41, "started", "d1")), "delivery_not_persisted");
  // d1 now has events, but for the address of 42, so it proves nothing about 41.
  f.report("d1", 42, DownloadEventKind::started);
  EXPECT_EQ(word(f.observe(B1, 41, "started", "d1")), "delivery_not_persisted");

  f.report("d2", 41, DownloadEventKind::started);
  f.report("d2", 41, DownloadEventKind::progress);
  // The transfer is still running, so "settled" is refused while "started" is accepted just below.
  EXPECT_EQ(word(f.observe(B1, 41, "settled", "d2")), "delivery_not_settled");
  auto v = f.observe(B1, 41, "started", "d2");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(phase_of(*v, 0), "downloading");
  EXPECT_EQ((*v)["files"][0]["downloadId"], Value("d2"));
  // A repeated "started" writes the checkpoint again.
  const auto before = f.journal_size();
  EXPECT_TRUE(f.observe(B1, 41, "started", "d2"));
  // One event is the persisted checkpoint. The advance adds none, because files are still open.
  EXPECT_EQ(f.journal_size(), before + 1);
  // d3 has no recorded events at all; the answer shows that the binding to d2 is checked before
  // the history.
  EXPECT_EQ(word(f.observe(B1, 41, "started", "d3")), "delivery_conflict");
  // A running download is not ended by a report without an id.
  EXPECT_EQ(word(f.observe(B1, 41, "cancelled")), "delivery_not_settled");

  f.report("d2", 41, DownloadEventKind::failed);
  // The recorded failure sets the phase and the error code; the report itself just says "settled".
  v = f.observe(B1, 41, "settled", "d2");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(phase_of(*v, 0), "failed");
  EXPECT_EQ((*v)["files"][0]["errorCode"], Value("qor.library.transfer_failed"));
  // A settled file takes no observation and nothing is written.
  const auto settled = f.journal_size();
  EXPECT_TRUE(f.observe(B1, 41, "cancelled"));
  EXPECT_EQ(f.journal_size(), settled);

  // 42 was never started, which is the case this outcome is for: no download id, and the file
  // fails directly.
  v = f.observe(B1, 42, "initiation_failed");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["files"][1]["errorCode"], Value("qor.library.initiation_failed"));
  // The last file settles the batch: none stored, so it fails.
  v = f.observe(B1, 43, "cancelled");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(phase_of(*v, 2), "cancelled");
  const auto row = f.task(B1);
  // Two files failed and one was cancelled. With nothing stored, the failures make the batch
  // failed, not cancelled.
  EXPECT_EQ(row.state, oc::TaskState::failed);
  ASSERT_TRUE(row.error.has_value());
  EXPECT_EQ(row.error->code, "qor.library.download_failed");
  ASSERT_TRUE(row.result.has_value());
  EXPECT_EQ((*row.result)["state"], Value("failed"));
  // The view in the result carries the revision of the very change that stores it, not the one
  // before.
  EXPECT_EQ((*row.result)["revision"], Value(row.revision));
  EXPECT_EQ(support::json::write_compact((*row.result)["files"][2]),
            R"({"downloadableId":43,"fileName":"c.unitypackage","phase":"cancelled","downloadId":null,)"
            R"("errorCode":null,"entryId":null,"copyId":null,"artifactSha256":null,"replaced":false})");
  // The batch has ended by now, yet the answer is not "batch_terminal", because a settled file is
  // looked at first.
  EXPECT_EQ(word(f.observe(B1, 41, "started", "d2")), "ok");  // settled file: the view
}

// Checks how recorded events and the reported outcome together give the phase.
TEST(LibraryDownloadBatches, ObservedFoldStates) {
  struct Case {
    std::vector<DownloadEventKind> events;
    std::string outcome;
    std::string expected;  // phase or refusal word
  };
  // "started" after a completed transfer gives downloaded, and after a failed one failed: the
  // recorded events win over the reported word.
  const Case cases[] = {
      {{DownloadEventKind::started}, "started", "downloading"},
      {{DownloadEventKind::started}, "settled", "delivery_not_settled"},
      {{DownloadEventKind::started, DownloadEventKind::completed}, "started", "downloaded"},
      {{DownloadEventKind::started, DownloadEventKind::completed}, "settled", "downloaded"},
      {{DownloadEventKind::started, DownloadEventKind::cancelled}, "settled", "cancelled"},
      {{DownloadEventKind::started, DownloadEventKind::failed}, "started", "failed"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so that the events of "d" don't add up from one case to the
    // next.
    LibraryFixture f;
    // 42 is never reported, so the batch stays open and the phase of 41 is seen just as the
    // observation left it.
    ASSERT_TRUE(f.begin(B1, "[41, 42]"));
    for (auto k : c.events) f.report("d", 41, k);
    auto v = f.observe(B1, 41, c.outcome, "d");
    EXPECT_EQ(v ? phase_of(*v, 0) : v.error(), c.expected) << c.outcome << " after " << c.events.size();
  }
}

TEST(LibraryDownloadBatches, CancellationRequestCancelsArrivedFiles) {
  LibraryFixture f;
  // 43 stays open until the end, which keeps the batch from settling before both deliveries have
  // been looked at.
  ASSERT_TRUE(f.begin(B1, "[41, 42, 43]"));
  f.deliver("d1", 41);
  f.deliver("d2", 42);
  // Before the request, so this file is first recorded as downloaded.
  ASSERT_TRUE(f.observe(B1, 41, "settled", "d1"));
  // Recorded straight in the store without propagate_batch_cancellation; the next observation has
  // to notice it by itself.
  ASSERT_TRUE(oc::task_store_request_cancellation(*f.tasks, "", "fp", B1, std::nullopt, "t").has_value());
  // Completed while cancelling: cancelled, not downloaded.
  auto v = f.observe(B1, 42, "settled", "d2");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(phase_of(*v, 1), "cancelled");
  v = f.observe(B1, 43, "initiation_failed");
  ASSERT_TRUE(v.has_value());
  const auto row = f.task(B1);
  // The request decides the end state: the batch is cancelled although one file failed, where
  // without a request a failed file and cancelled ones make it failed.
  EXPECT_EQ(row.state, oc::TaskState::cancelled);
  // 41 had already arrived; it was the advance that turned it from downloaded to cancelled.
  EXPECT_EQ(phase_of(*row.result, 0), "cancelled");
  EXPECT_EQ(phase_of(*row.result, 1), "cancelled");
  EXPECT_EQ(phase_of(*row.result, 2), "failed");
}

// Writes finished checkpoints by hand and lets the advance choose the end state, without going
// through observations.
TEST(LibraryDownloadBatches, AdvanceFinalStates) {
  using FP = FilePhase;
  // Each file is given as its phase and optional error code; an empty list stands for a batch
  // without files.
  struct Case {
    std::vector<std::pair<FP, std::optional<std::string>>> files;
    oc::TaskState expected;
  };
  // Stored files alone succeed; an error code on one of them or a failed file beside them adds
  // warnings. Cancelled files alone, even with an error code, or no files at all give cancelled.
  // Nothing stored and something unconfirmed gives failed.
  const Case cases[] = {
      {{{FP::stored, std::nullopt}, {FP::stored, std::nullopt}}, oc::TaskState::succeeded},
      {{{FP::stored, std::nullopt}, {FP::stored, "qor.library.staging_cleanup_failed"}},
       oc::TaskState::succeeded_with_warnings},
      {{{FP::stored, std::nullopt}, {FP::failed, "qor.library.transfer_failed"}}, oc::TaskState::succeeded_with_warnings},
      {{{FP::cancelled, std::nullopt}, {FP::cancelled, "qor.library.x"}}, oc::TaskState::cancelled},
      {{{FP::cancelled, std::nullopt}, {FP::unconfirmed, "qor.library.delivery_unconfirmed"}}, oc::TaskState::failed},
      {{}, oc::TaskState::cancelled},
  };
  for (const auto& c : cases) {
    LibraryFixture f;
    ASSERT_TRUE(f.begin(B1, "[41, 42]"));
    auto cp = f.checkpoint(B1);
    // Begin can't make a batch without files, so the last case cuts the list down to nothing here.
    cp.files.resize(c.files.size());
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      cp.files[i].phase = c.files[i].first;
      cp.files[i].error_code = c.files[i].second;
    }
    // Must be stored first, because this form of the advance loads the checkpoint by its id.
    ASSERT_TRUE(persist_download_checkpoint(*f.service, cp, *f.events));
    ASSERT_TRUE(advance_download_batch(*f.service, B1, *f.events));
    const auto row = f.task(B1);
    EXPECT_EQ(row.state, c.expected) << c.files.size();
    // The result already names the end state, though it is written by the same change that enters
    // it.
    EXPECT_EQ((*row.result)["state"], Value(std::string(codec::word(c.expected))));
    EXPECT_EQ((*row.result)["revision"], Value(row.revision));
    // An inspection is asked for when any file is unconfirmed or kept a staging cleanup error, so
    // in the second and fifth cases; a plain transfer failure does not ask for one.
    const bool inspect = std::ranges::any_of(c.files, [](const auto& p) {
      return p.first == FP::unconfirmed || p.second == "qor.library.staging_cleanup_failed";
    });
    EXPECT_EQ((*row.result)["recoveryDisposition"], Value(inspect ? "inspect_required" : "none"));
  }
}

// Follows a batch from its last delivery through the adoption task to its end, with an adoption
// that reports on one file fully, on one halfway and on one that is not in the batch.
TEST(LibraryDownloadBatches, AdoptionReportsAreFolded) {
  LibraryFixture f;
  auto stored = planned(41, "a.zip", FilePhase::stored);
  stored.copy_id = "cpy-new";
  stored.artifact_sha256 = sha('e');
  auto inspecting = planned(42, "b.zip", FilePhase::inspecting);
  // The reports come in another order than the batch's files, and 99 is unknown to it, so they
  // have to be matched by id and the stranger dropped.
  f.adopt_body = testing::scripted_adoption({inspecting, stored, planned(99, "x", FilePhase::stored)},
                                            oc::TaskState::cancelled);
  // Comes before begin: a restart after it would leave the batch interrupted, and the advance
  // passes over those.
  f.restart();
  ASSERT_TRUE(f.begin(B1, "[41, 42]"));
  f.deliver("d1", 41);
  f.deliver("d2", 42);
  ASSERT_TRUE(f.observe(B1, 41, "settled", "d1"));
  // The last file arrives, so this call also starts the adoption task, whose id is in the
  // checkpoint right after.
  auto v = f.observe(B1, 42, "started", "d2");
  ASSERT_TRUE(v.has_value());
  const auto adoption = f.checkpoint(B1).adoption_task_id;
  ASSERT_TRUE(adoption.has_value());
  // The adoption runs on its own; the fold below needs its final state as well as its reports.
  ASSERT_TRUE(f.wait_terminal(*adoption));
  // The forwarders would run this for each of the adoption task's events.
  ASSERT_TRUE(advance_download_batch(*f.service, B1, *f.events));
  const auto cp = f.checkpoint(B1);
  // The reported file is taken over whole, with its new copy id and digest.
  EXPECT_EQ(cp.files[0], stored);
  EXPECT_EQ(cp.files[1].phase, FilePhase::cancelled);  // the adoption was cancelled while inspecting
  EXPECT_FALSE(cp.files[1].error_code.has_value());
  // One stored and one cancelled file: a success with warnings, even though the adoption task
  // itself was cancelled.
  EXPECT_EQ(f.task(B1).state, oc::TaskState::succeeded_with_warnings);
  // Another event of the adoption task changes nothing.
  const auto written = f.journal_size();
  // Running it again must be harmless, because it runs for every event of a task that works for
  // the batch.
  ASSERT_TRUE(advance_download_batch(*f.service, B1, *f.events));
  EXPECT_EQ(f.journal_size(), written);
  // The submission is idempotent under the batch id with the checkpoint text.
  auto receipts = oc::task_store_list_idempotency_keys(*f.tasks, "library.adoptBatch");
  ASSERT_TRUE(receipts.has_value());
  ASSERT_EQ(receipts->size(), 1u);
  EXPECT_EQ((*receipts)[0].idempotency_key, B1);
  // The fingerprint is the checkpoint from before the adoption id was recorded, hence the null.
  // Taken afterwards it would contain the new id and differ from the first one.
  EXPECT_NE((*receipts)[0].request_fingerprint.find(R"("adoptionTaskId":null})"), std::string::npos);
}

// The adoption ends without a single report. The file had been handed over, so what became of it
// is not known: it becomes unconfirmed instead of failed.
TEST(LibraryDownloadBatches, FailedAdoptionLeavesFilesUnconfirmed) {
  LibraryFixture f;
  f.adopt_body = testing::scripted_adoption({}, oc::TaskState::failed);
  f.restart();
  ASSERT_TRUE(f.begin(B1, "[41]"));
  f.deliver("d1", 41);
  ASSERT_TRUE(f.observe(B1, 41, "settled", "d1"));
  // Reads the id without a check; the observation above completed the batch's one file and so must
  // have started the adoption.
  ASSERT_TRUE(f.wait_terminal(*f.checkpoint(B1).adoption_task_id));
  ASSERT_TRUE(advance_download_batch(*f.service, B1, *f.events));
  const auto cp = f.checkpoint(B1);
  EXPECT_EQ(cp.files[0].phase, FilePhase::unconfirmed);
  EXPECT_EQ(cp.files[0].error_code, "qor.library.inspection_unconfirmed");
  // With nothing stored, an unconfirmed file makes the batch failed.
  EXPECT_EQ(f.task(B1).state, oc::TaskState::failed);
}

// Shows which of a task's events counts as its checkpoint when there are several, broken ones or
// none.
TEST(LibraryDownloadBatches, CheckpointLoading) {
  LibraryFixture f;
  // Adds a task and one progress event for each payload. The insert leaves revision 1, and each
  // change must name the revision before it, so the counter goes up by one.
  const auto insert = [&](const std::string& id, const std::vector<Value>& payloads) {
    ASSERT_TRUE(oc::task_store_insert_task(*f.tasks, oc::NewTask{id, id, "t"}));
    std::uint64_t revision = 1;
    for (const auto& p : payloads) {
      ASSERT_TRUE(oc::task_store_apply_change(*f.tasks, id, revision++, "t", oc::TaskChange{oc::TaskChange::Progress{p}}));
    }
  };
  ld::Checkpoint good;
  good.batch_id = "library-download-c";
  good.product_id = "booth:7";
  // Names the right operation but has a number where the list of files belongs, so it claims to be
  // a checkpoint and can't be decoded.
  Value bad = Value::object();
  bad["operation"] = "library.download";
  bad["files"] = 1;
  // Two near misses, one by case and one by an extra letter: the operation has to match exactly.
  Value upper = codec::encode(good);
  upper["operation"] = "Library.download";
  Value longer = codec::encode(good);
  longer["operation"] = "library.downloads";

  insert("library-download-c", {codec::encode(good), bad});
  insert("library-download-d", {upper, longer});
  insert("library-download-e", {codec::encode(good), Value::object()});
  insert("library-download-f", {});
  // The broken checkpoint is newer than the good one. Loading reports an error rather than going
  // back to older state.
  EXPECT_EQ(load_download_batch_checkpoint(*f.service, "library-download-c").error(), "store_failed");
  EXPECT_EQ(load_download_batch_checkpoint(*f.service, "library-download-d").error(), "batch_not_found");
  // The newer event names no operation, so it is passed over and the good one before it is found.
  EXPECT_EQ(load_download_batch_checkpoint(*f.service, "library-download-e").value(), good);
  EXPECT_EQ(load_download_batch_checkpoint(*f.service, "library-download-f").error(), "batch_not_found");
}

// A batch task whose checkpoint is missing or unreadable must not stop the
// listing, the removal guard or a new batch.
TEST(LibraryDownloadBatches, BatchTasksWithoutCheckpointAreSkipped) {
  LibraryFixture f;
  // A task that was inserted and got no further, as when begin is cut short after its insert.
  ASSERT_TRUE(oc::task_store_insert_task(*f.tasks, oc::NewTask{"library-download-0", "library-download-0", "t"}));
  // The second task has an event with the right operation and nothing else, so its checkpoint
  // exists but can't be read.
  Value bad = Value::object();
  bad["operation"] = "library.download";
  ASSERT_TRUE(oc::task_store_insert_task(*f.tasks, oc::NewTask{"library-download-00", "library-download-00", "t"}));
  ASSERT_TRUE(oc::task_store_apply_change(*f.tasks, "library-download-00", 1, "t",
                                          oc::TaskChange{oc::TaskChange::Progress{bad}}));
  EXPECT_TRUE(list_library_download_batches(*f.service).value().empty());
  EXPECT_FALSE(active_download_conflicts(*f.service, {}, {"booth:7"}).value());
  // Begin walks over every unfinished batch task and meets both of these on the way.
  ASSERT_TRUE(f.begin(B1).has_value());
  auto listed = list_library_download_batches(*f.service);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].batch_id, B1);
  // B1 is running for this product, so asking by product finds a conflict. Its files replace no
  // copy, so asking by copy finds none, and asking for nothing finds nothing.
  EXPECT_TRUE(active_download_conflicts(*f.service, {}, {"booth:7"}).value());
  EXPECT_FALSE(active_download_conflicts(*f.service, {"cpy-x"}, {}).value());
  EXPECT_FALSE(active_download_conflicts(*f.service, {}, {}).value());
}

// Follows two batches through a restart and cancels one of them; the other shows that nothing else
// is touched.
TEST(LibraryDownloadBatches, RestartInterruptsAndCancellationSettles) {
  LibraryFixture f;
  ASSERT_TRUE(f.begin(B1, "[41, 42]"));
  ASSERT_TRUE(f.begin(B2, "[43]"));
  f.deliver("d1", 41);
  // 41 has arrived and 42 is still queued, so the settling later meets both kinds of file. The
  // open file also means that no adoption task was started.
  ASSERT_TRUE(f.observe(B1, 41, "settled", "d1"));
  f.restart();
  EXPECT_TRUE(f.service->interrupted_batches.contains(B1));
  auto v = f.status(B1);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["recoveryDisposition"], Value("inspect_required"));
  // Status answers for an interrupted batch, but an observation is refused before its file is
  // looked at.
  EXPECT_EQ(word(f.observe(B1, 42, "initiation_failed")), "inspect_required");
  // The advance leaves interrupted batches alone.
  const auto written = f.journal_size();
  ASSERT_TRUE(advance_download_batch(*f.service, B1, *f.events));
  EXPECT_EQ(f.journal_size(), written);

  // Without a cancellation request nothing changes; with one the batch
  // settles at once.
  ASSERT_TRUE(propagate_batch_cancellation(*f.service, B1, *f.events));
  EXPECT_EQ(f.journal_size(), written);
  ASSERT_TRUE(oc::task_store_request_cancellation(*f.tasks, "", "fp", B1, std::nullopt, "t").has_value());
  ASSERT_TRUE(propagate_batch_cancellation(*f.service, B1, *f.events));
  // Settled right here, without any further observation of the open file.
  EXPECT_EQ(f.task(B1).state, oc::TaskState::cancelled);
  const auto cp = f.checkpoint(B1);
  EXPECT_EQ(cp.files[0].phase, FilePhase::cancelled);  // no adoption task: cancelled
  EXPECT_EQ(cp.files[1].phase, FilePhase::cancelled);
  // Cancelling it again, or any other task, changes nothing.
  const auto settled = f.journal_size();
  ASSERT_TRUE(propagate_batch_cancellation(*f.service, B1, *f.events));
  // This id names no batch, so it is ignored without an error.
  ASSERT_TRUE(propagate_batch_cancellation(*f.service, "dl-x-a1", *f.events));
  EXPECT_EQ(f.journal_size(), settled);
  // B2 was interrupted by the same restart, but nobody asked to cancel it.
  EXPECT_EQ(f.task(B2).state, oc::TaskState::running);
}

// The counterpart with an adoption task: what it had stored stays stored, and what it was still
// inspecting has no known outcome.
TEST(LibraryDownloadBatches, InterruptedAdoptionBecomesUnconfirmed) {
  LibraryFixture f;
  ASSERT_TRUE(f.begin(B1, "[41, 42]"));
  auto cp = f.checkpoint(B1);
  // Written by hand; no task with this id was put in the store, so nothing can report on the files
  // any more.
  cp.adoption_task_id = "task-adopt";
  cp.files[0].phase = FilePhase::stored;
  cp.files[1].phase = FilePhase::inspecting;
  ASSERT_TRUE(persist_download_checkpoint(*f.service, cp, *f.events));
  f.restart();
  ASSERT_TRUE(oc::task_store_request_cancellation(*f.tasks, "", "fp", B1, std::nullopt, "t").has_value());
  ASSERT_TRUE(propagate_batch_cancellation(*f.service, B1, *f.events));
  cp = f.checkpoint(B1);
  EXPECT_EQ(cp.files[0].phase, FilePhase::stored);
  // Not cancelled as in the test before: with an adoption task named in the checkpoint, the file
  // may have been worked on.
  EXPECT_EQ(cp.files[1].phase, FilePhase::unconfirmed);
  EXPECT_EQ(cp.files[1].error_code, "qor.library.inspection_unconfirmed");
  // Cancelled even with a stored file, where the advance would end such a batch as a success with
  // warnings. This way of ending also leaves no result view on the task.
  EXPECT_EQ(f.task(B1).state, oc::TaskState::cancelled);
  EXPECT_FALSE(f.task(B1).result.has_value());
}

}  // namespace
}  // namespace qor::acquisition
