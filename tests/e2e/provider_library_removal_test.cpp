// Removal of stored library files through the real provider: the preview of
// an imported entry that a draft names (the provider's stored recipes are
// read too: none here), the removal with its progress
// frames, its status, a repeated and a reordered request, a preview made
// stale by a file deleted on disk; and an unfinished removal left in the
// journal by a stopped provider, listed, blocking, and resolved.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include "harness.h"
#include "orchestrator/task_store/command_idempotency.h"
#include "orchestrator/task_store/sqlite_task_store.h"
#include "orchestrator/task_store/task_rows.h"
#include "store_seed.h"
#include "support/digest.h"
#include "wire_lines.h"

namespace qor::e2e::provider_library_removal_test {
namespace {

namespace fs = std::filesystem;

// Params must be a complete JSON object. The command id is derived from the frame id, so two
// requests with different ids are different commands even when their params are equal, which the
// repeated removal relies on.
std::string request(const std::string& id, const std::string& method, const std::string& kind,
                    const std::string& params) {
  return wire_lines::Frames{}.request_with(id, R"(,"kind":")" + kind + R"(","method":")" + method +
                                                   R"(","commandId":"cmd-)" + id + R"(","params":)" + params);
}

// Cuts the result out of a success frame. Skipping 8 characters passes `"value":`, and dropping 2
// at the end removes the braces of the payload and the frame: from `"value":{"a":1}}}` the text
// `{"a":1}` remains. This holds only while value is the last field of both. A line without a value
// comes back whole, so a failed comparison prints the error.
std::string value_of(const std::string& line) {
  const auto at = line.find(R"("value":)");
  return at == std::string::npos ? line : line.substr(at + 8, line.size() - at - 8 - 2);
}

// Joins code, category and message key with spaces for a one-line comparison. The three fields
// must stand next to each other in this order; otherwise the whole line is returned and shown by
// the failing check.
std::string error_of(const std::string& line) {
  static const std::regex code(R"re("code":"([^"]*)","category":"([^"]*)","messageKey":"([^"]*)")re");
  std::smatch m;
  return std::regex_search(line, m, code) ? m[1].str() + " " + m[2].str() + " " + m[3].str() : line;
}

// Replaces what differs from run to run: times, entry ids, copy ids and the preview hash.
// Different copies all become cpy-X, so after masking only the file name and digest tell two files
// apart. Checks that depend on which copy is meant use the raw ids. Removal ids are chosen by the
// tests and stay readable.
std::string masked(std::string text) {
  static const std::regex time(R"re("20[0-9]{2}-[0-9T:.\-]+Z")re");
  static const std::regex item(R"re(whi-[0-9a-f]{16,})re");
  static const std::regex copy(R"re("cpy-[^"]*")re");
  static const std::regex hash(R"re("previewHash":"sha256:[0-9a-f]{64}")re");
  text = std::regex_replace(text, time, "\"T\"");
  text = std::regex_replace(text, item, "whi-X");
  text = std::regex_replace(text, copy, "\"cpy-X\"");
  return std::regex_replace(text, hash, R"("previewHash":"H")");
}

// Wraps a running provider with its reader. The member order matters: lines refers to run, and
// seen refers into lines, so each must be declared after the one it uses. Pass a Session by
// reference, as import_pack does.
struct Session {
  ProgramRun run;
  ResponseLines lines{run};
  std::vector<std::string>& seen = lines.seen;
  explicit Session(RunOptions options) : run("qor_wyk_provider", std::move(options)) {}
  // Sends a request and returns the line that answers it; lines read along the way stay in seen,
  // where a test can search them later.
  std::string answer(const std::string& id, const std::string& method, const std::string& kind,
                     const std::string& params) {
    return lines.answer(id, request(id, method, kind, params));
  }
  // An empty result means the text did not come, which is why callers compare with "".
  std::string wait_for(const std::string& needle) { return lines.wait_for(needle); }
};

// The paths depend only on the directory. Two sessions with the same TempDir therefore share
// journal, data and warehouse, which is how the restart test lets a second provider find the first
// one's files.
RunOptions options(const TempDir& dir) {
  return {.args = {"--database", (dir.path() / "journal" / "tasks.db").string()},
          .env = {{"QOR_PROVIDER_DATA", (dir.path() / "data").string()},
                  {"QOR_WAREHOUSE_ROOT", (dir.path() / "warehouse").string()}}};
}

// Imports a folder holding a.unitypackage and b.unitypackage; answers the
// entry id.
std::string import_pack(Session& s, const TempDir& dir) {
  // The contents are 4 and 6 bytes long and differ, so the files have different digests and sizes.
  // The tests repeat the same strings to compute the expected digests.
  test_support::write_file(dir.path() / "in" / "Pack" / "a.unitypackage", "aaaa");
  test_support::write_file(dir.path() / "in" / "Pack" / "b.unitypackage", "bbbbbb");
  s.answer("i1", "library.importPaths", "command",
           R"({"schemaVersion":"0.2","sourcePaths":[")" + (dir.path() / "in" / "Pack").string() + R"("]})");
  // The entry is listed only after the import task has completed; the answer to the import command
  // alone does not show that. The correlation id is c- followed by the request id i1. EXPECT is
  // used because ASSERT cannot return from a function that yields a string.
  EXPECT_NE(s.wait_for(R"("correlationId":"c-i1","kind":"task.completed")"), "");
  static const std::regex item(R"re(whi-[0-9a-f]{16,})re");
  std::smatch m;
  const std::string listed = s.answer("l0", "library.list", "query", R"({"schemaVersion":"0.1"})");
  // The first id found in the listing is taken, so the helper expects a warehouse without earlier
  // entries. Without a match the result is an empty string and the test is already marked failed.
  EXPECT_TRUE(std::regex_search(listed, m, item)) << listed;
  return m.str();
}

// Builds one file of the preview in masked form. Digest and size come from the bytes: "aaaa" gives
// sizeBytes 4, "bbbbbb" gives 6. The ids are already cpy-X and whi-X, so compare it only with
// masked text.
std::string planned(const std::string& name, const std::string& bytes) {
  return R"({"copyId":"cpy-X","entryId":"whi-X","fileName":")" + name +
         R"(","role":"original","artifactSha256":")" + support::sha256_prefixed(bytes) + R"(","sizeBytes":)" +
         std::to_string(bytes.size()) + R"(,"presence":"present","superseded":false})";
}

// Runs a removal from preview to success, then asks again in ways that must not start a second
// one. The steps build on each other: the preview supplies copy ids and hash, and the later
// requests reuse the removal id.
TEST(ProviderLibraryRemoval, PreviewRemoveStatusRepeatAndStalePreview) {
  TempDir dir;
  Session s(options(dir));
  const std::string entry = import_pack(s, dir);
  // The draft refers to the file by the digest of its content, so this must be the digest of what
  // import_pack wrote to a.unitypackage.
  const std::string a = support::sha256_prefixed("aaaa");
  // A draft naming a.unitypackage of this entry.
  ASSERT_NE(s.answer("d1", "recipeDraft.save", "command",
                     R"({"schemaVersion":"0.1","draftId":"recipe-draft-look","title":"Look","baseRevision":0,)"
                     R"("selections":[{"identity":")" + a + R"(","displayName":"A","source":"local","warehouseItemId":")" +
                         entry + R"("}]})")
                .find(R"("ok":true)"),
            std::string::npos);
  const std::string target = R"({"kind":"entry","id":")" + entry + R"("})";
  const std::string preview_line =
      s.answer("p1", "library.removalPreview", "query", R"({"schemaVersion":"0.1","target":)" + target + "}");
  EXPECT_EQ(masked(value_of(preview_line)),
            R"({"schemaVersion":"0.1","target":{"kind":"entry","id":"whi-X"},"previewHash":"H","files":[)" +
                planned("a.unitypackage", "aaaa") + "," + planned("b.unitypackage", "bbbbbb") +
                R"(],"references":[{"kind":"draft","id":"recipe-draft-look","title":"Look","revision":1,)"
                R"("copyIds":["cpy-X"],"missingAfterRemoval":true}],"referenceCoverage":"drafts_and_recipes",)"
                R"("unresolvedRecipeAssets":0})");
  // The pattern asks for `"copyId":"` and so skips the reference's copyIds list. What it collects
  // is the two files in preview order, a first and b second.
  static const std::regex ids(R"re("copyId":"(cpy-[^"]*)")re");
  static const std::regex hash(R"re("previewHash":"([^"]*)")re");
  std::vector<std::string> copies;
  for (auto it = std::sregex_iterator(preview_line.begin(), preview_line.end(), ids); it != std::sregex_iterator(); ++it) {
    copies.push_back((*it)[1]);
  }
  std::smatch h;
  // The match points into preview_line rather than holding its own text, so that string must live
  // as long as h is used.
  ASSERT_TRUE(std::regex_search(preview_line, h, hash));
  ASSERT_GE(copies.size(), 2u);
  // The order of the two ids is left to the caller, as the conflict check below swaps them while
  // keeping removal id, target and hash.
  auto removal = [&](const std::string& id, const std::string& first, const std::string& second,
                     const std::string& digest) {
    return R"({"schemaVersion":"0.1","removalId":")" + id + R"(","target":)" + target + R"(,"copyIds":[")" + first +
           R"(",")" + second + R"("],"previewHash":")" + digest + "\"}";
  };
  const std::string params = removal("library-removal-e2e", copies[0], copies[1], h[1]);
  const std::string accepted = s.answer("r1", "library.removeFiles", "command", params);
  static const std::regex task_of(R"re("taskId":"([^"]*)")re");
  std::smatch t;
  ASSERT_TRUE(std::regex_search(accepted, t, task_of)) << accepted;
  const std::string task = t[1];
  EXPECT_EQ(task, "library-removal-e2e");  // the removal id names its task
  // The expected text stops at the opening quote of taskState, because the task may have moved on
  // by the time the answer is written.
  EXPECT_NE(accepted.find(R"("value":{"schemaVersion":"0.1","removalId":"library-removal-e2e","target":)" + target +
                          R"(,"taskId":")" + task + R"(","taskState":")"),
            std::string::npos)
      << accepted;
  // Revision 6 is the end of the task: three revisions up to running, one for each of the two
  // removed files, and one for the finish. Waiting for it comes before counting frames and looking
  // at the disk, which would otherwise race with the removal.
  ASSERT_NE(s.wait_for(R"("taskId":")" + task + R"(","revision":6,)"), "");
  int progress = 0;
  // Counts over everything read so far, because the progress frames may have arrived during either
  // the command's answer or the wait.
  for (const auto& line : s.seen) {
    if (line.find(R"("taskId":")" + task + "\"") != std::string::npos &&
        line.find(R"("kind":"task.progressed")") != std::string::npos &&
        line.find(R"("phase":"removed")") != std::string::npos) {
      ++progress;
    }
  }
  EXPECT_EQ(progress, 2);
  EXPECT_FALSE(fs::exists(dir.path() / "warehouse" / entry / "a.unitypackage"));
  EXPECT_FALSE(fs::exists(dir.path() / "warehouse" / entry / "b.unitypackage"));
  const std::string files = R"([{"copyId":"cpy-X","entryId":"whi-X","fileName":"a.unitypackage","phase":"removed",)"
                            R"("errorCode":null},{"copyId":"cpy-X","entryId":"whi-X","fileName":"b.unitypackage",)"
                            R"("phase":"removed","errorCode":null}])";
  const std::string succeeded =
      R"({"schemaVersion":"0.1","removalId":"library-removal-e2e","target":{"kind":"entry","id":"whi-X"},)"
      R"("taskId":"X","taskState":"succeeded","revision":6,"cancelRequested":false,)"
      R"("recoveryDisposition":"none","state":"succeeded","files":)" + files + "}";
  // The shared mask leaves task ids alone, so this one is replaced separately to match the X in
  // the expected view.
  const std::regex own_task(R"("taskId":")" + task + "\"");
  auto task_masked = [&](const std::string& line) { return std::regex_replace(masked(line), own_task, R"("taskId":"X")"); };
  EXPECT_EQ(task_masked(value_of(s.answer("s1", "library.removalStatus", "query",
                                     R"({"schemaVersion":"0.1","removalId":"library-removal-e2e"})"))),
            succeeded);
  // The same request: the same removal; reordered copy ids: a conflict.
  EXPECT_EQ(task_masked(value_of(s.answer("r2", "library.removeFiles", "command", params))), succeeded);
  // The same two ids in another order count as a different request under a known removal id.
  EXPECT_EQ(error_of(s.answer("r3", "library.removeFiles", "command",
                              removal("library-removal-e2e", copies[1], copies[0], h[1]))),
            "qor.library.removal_conflict conflict errors.library.removalFailed");
  // 6 is the current revision, so the refusal comes from the state: a removal that succeeded has
  // nothing to inspect.
  EXPECT_EQ(error_of(s.answer("r4", "library.resolveRemoval", "command",
                              R"({"schemaVersion":"0.1","removalId":"library-removal-e2e","observedRevision":6})")),
            "qor.library.inspection_not_required validation errors.library.removalFailed");
  EXPECT_EQ(s.run.wait(), 0) << s.run.stderr_text();
}

// Here the disk changes between preview and request. The refusal must leave no record and must not
// touch the remaining file.
TEST(ProviderLibraryRemoval, StalePreviewStartsNothing) {
  TempDir dir;
  Session s(options(dir));
  const std::string entry = import_pack(s, dir);
  const std::string target = R"({"kind":"entry","id":")" + entry + R"("})";
  const std::string preview_line =
      s.answer("p1", "library.removalPreview", "query", R"({"schemaVersion":"0.1","target":)" + target + "}");
  static const std::regex ids(R"re("copyId":"(cpy-[^"]*)")re");
  static const std::regex hash(R"re("previewHash":"([^"]*)")re");
  std::vector<std::string> copies;
  for (auto it = std::sregex_iterator(preview_line.begin(), preview_line.end(), ids); it != std::sregex_iterator(); ++it) {
    copies.push_back((*it)[1]);
  }
  std::smatch h;
  ASSERT_TRUE(std::regex_search(preview_line, h, hash));
  // Exactly two copies, since both indexes are used for the request below.
  ASSERT_EQ(copies.size(), 2u);
  // Must come after the preview and before the request. The hash was taken while both files were
  // present, so the provider finds a different state when it checks.
  fs::remove(dir.path() / "warehouse" / entry / "a.unitypackage");
  const std::string params = R"({"schemaVersion":"0.1","removalId":"library-removal-stale","target":)" + target +
                             R"(,"copyIds":[")" + copies[0] + R"(",")" + copies[1] + R"("],"previewHash":")" +
                             h[1].str() + "\"}";
  EXPECT_EQ(error_of(s.answer("r1", "library.removeFiles", "command", params)),
            "qor.library.preview_changed conflict errors.library.removalFailed");
  // Asking for the status proves that the refused request was not stored under its removal id.
  EXPECT_EQ(error_of(s.answer("s1", "library.removalStatus", "query",
                              R"({"schemaVersion":"0.1","removalId":"library-removal-stale"})")),
            "qor.library.removal_not_found validation errors.library.removalFailed");
  // The file that was still present, and named in the request, has to survive the refusal.
  EXPECT_TRUE(fs::exists(dir.path() / "warehouse" / entry / "b.unitypackage"));
  EXPECT_EQ(s.run.wait(), 0) << s.run.stderr_text();
}

// A removal whose provider stopped before any file was reported: written into
// the journal as the removal route would have accepted it, then moved to
// running.
void write_unfinished_removal(const TempDir& dir, const std::string& plan) {
  namespace oc = orchestrator;
  // This is the same path that options passes as the database, so the next provider opens the
  // journal written here.
  auto journal = oc::SqliteTaskStore::create(support::RootName::named(dir.path() / "journal" / "tasks.db"));
  // A failing ASSERT leaves only this function. The calling test goes on and fails at its own
  // checks.
  ASSERT_TRUE(journal.has_value());
  ASSERT_TRUE(oc::task_store_open(**journal).has_value());
  const std::string id = "library-removal-cut";
  // The receipt says revision 1 and queued, which must agree with the task as accepted, since the
  // changes below start from revision 1.
  support::json::Value receipt = support::json::Value::object();
  receipt["schemaVersion"] = "0.1";
  receipt["taskId"] = id;
  receipt["acceptedRevision"] = 1;
  receipt["initialState"] = "queued";
  // The removal id serves as the command key as well as the first two fields of the task, just as
  // the provider names a removal's task after its removal id. The plan is the text stored with the
  // command.
  ASSERT_TRUE(oc::task_store_accept_idempotent_command(**journal, "library.removeFiles", id, plan,
                                                       {id, id, "2026-03-01T10:00:00.000Z"}, receipt)
                  .has_value());
  // Each number is the revision the task has before the change: preparing is applied at 1 and
  // gives 2, running at 2 gives 3. The restarted provider therefore reports revision 3.
  for (auto [revision, to] : {std::pair{1u, oc::TaskState::preparing}, std::pair{2u, oc::TaskState::running}}) {
    oc::TaskChange change{oc::TaskChange::StateChanged{nullptr, to}};
    ASSERT_TRUE(oc::task_store_apply_change(**journal, id, revision, "2026-03-01T10:00:01.000Z", change).has_value());
  }
}

// Covers what happens to a removal that was running when its provider stopped. A first provider
// imports the files, the test writes the journal by itself, and a second provider has to find the
// removal, block its files and let it be resolved.
TEST(ProviderLibraryRemoval, UnfinishedRemovalAfterRestart) {
  TempDir dir;
  // The product is needed for the download attempt further down, which asks for file 41 of
  // booth:7.
  seed_product_7(dir.path() / "data", {{41, "a.zip"}});
  std::string entry;
  std::vector<std::string> copies;
  {
    // The inner block ends this provider before the test writes to the same journal. The entry and
    // copy ids are kept outside it, because the plan must name files that are really in the
    // warehouse.
    Session s(options(dir));
    entry = import_pack(s, dir);
    const std::string preview = s.answer("p1", "library.removalPreview", "query",
                                         R"({"schemaVersion":"0.1","target":{"kind":"entry","id":")" + entry + "\"}}");
    static const std::regex ids(R"re("copyId":"(cpy-[^"]*)")re");
    for (auto it = std::sregex_iterator(preview.begin(), preview.end(), ids); it != std::sregex_iterator(); ++it) {
      copies.push_back((*it)[1]);
    }
    EXPECT_EQ(s.run.wait(), 0);
  }
  ASSERT_EQ(copies.size(), 2u);
  const fs::path folder = dir.path() / "warehouse" / entry;
  // Describes a file as the stored plan does: the preview's fields plus its path on disk, its
  // products and the affected copies. The product id booth:7 is what the query by product below
  // asks for.
  auto file = [&](const std::string& copy, const std::string& name, const std::string& bytes) {
    return R"({"copyId":")" + copy + R"(","entryId":")" + entry + R"(","fileName":")" + name +
           R"(","role":"original","artifactSha256":")" + support::sha256_prefixed(bytes) + R"(","sizeBytes":)" +
           std::to_string(bytes.size()) + R"(,"presence":"present","superseded":false,"storedPath":")" +
           (folder / name).string() + R"(","productIds":["booth:7"],"affectedCopyIds":[")" + copy + "\"]}";
  };
  // The plan holds the request as it was made and the files it resolved to. Copy ids must appear
  // in both parts in the same order, a before b.
  const std::string plan = R"({"request":{"schemaVersion":"0.1","removalId":"library-removal-cut","target":)"
                           R"({"kind":"entry","id":")" + entry + R"("},"copyIds":[")" + copies[0] + R"(",")" +
                           copies[1] + R"("],"previewHash":"sha256:)" + std::string(64, '0') + R"("},"files":[)" +
                           file(copies[0], "a.unitypackage", "aaaa") + "," +
                           file(copies[1], "b.unitypackage", "bbbbbb") + "]}";
  write_unfinished_removal(dir, plan);
  fs::remove(folder / "a.unitypackage");  // deleted before its event was written

  // Starts only after the journal and the disk are prepared, so the provider meets the unfinished
  // removal at start.
  Session s(options(dir));
  // Builds the masked status view; a and b are the phases of the two files. The field
  // inspectionResolved is added only when true and is absent otherwise, rather than false.
  auto status = [&](const std::string& task_state, int revision, const std::string& recovery,
                    const std::string& state, const std::string& a, const std::string& b, bool resolved) {
    return R"({"schemaVersion":"0.1","removalId":"library-removal-cut","target":{"kind":"entry","id":"whi-X"},)"
           R"("taskId":"library-removal-cut","taskState":")" + task_state + R"(","revision":)" +
           std::to_string(revision) + R"(,"cancelRequested":false,"recoveryDisposition":")" + recovery +
           R"(","state":")" + state + R"(","files":[{"copyId":"cpy-X","entryId":"whi-X","fileName":"a.unitypackage",)"
           R"("phase":")" + a + R"(","errorCode":null},{"copyId":"cpy-X","entryId":"whi-X",)"
           R"("fileName":"b.unitypackage","phase":")" + b + R"(","errorCode":null}])" +
           (resolved ? R"(,"inspectionResolved":true)" : "") + "}";
  };
  // Both files are pending although a.unitypackage is already gone. Before the inspection the view
  // follows the journal, where no file was reported, and not the disk.
  const std::string unconfirmed = status("running", 3, "inspect_required", "unconfirmed", "pending", "pending", false);
  EXPECT_EQ(masked(value_of(s.answer("u1", "library.pendingRemovals", "query",
                                     R"({"schemaVersion":"0.1","target":{"kind":"entry","id":")" + entry + "\"}}"))),
            R"({"schemaVersion":"0.1","target":{"kind":"entry","id":"whi-X"},"items":[)" + unconfirmed + "]}");
  // The same removal is also found through the product, although its own target is the entry.
  EXPECT_EQ(masked(value_of(s.answer("u2", "library.pendingRemovals", "query",
                                     R"({"schemaVersion":"0.1","target":{"kind":"product","id":"booth:7"}})"))),
            R"({"schemaVersion":"0.1","target":{"kind":"product","id":"booth:7"},"items":[)" + unconfirmed + "]}");
  // Its files cannot be removed or downloaded again meanwhile.
  const std::string preview = s.answer("p2", "library.removalPreview", "query",
                                       R"({"schemaVersion":"0.1","target":{"kind":"entry","id":")" + entry +
                                           R"("},"copyIds":[")" + copies[1] + "\"]}");
  static const std::regex hash(R"re("previewHash":"([^"]*)")re");
  std::smatch h;
  ASSERT_TRUE(std::regex_search(preview, h, hash)) << preview;
  // New removal id and a fresh hash, so neither a repeat nor a stale preview can explain the
  // refusal. The file belongs to the open removal, and that makes it busy.
  EXPECT_EQ(error_of(s.answer("r1", "library.removeFiles", "command",
                              R"({"schemaVersion":"0.1","removalId":"library-removal-new","target":{"kind":"entry","id":")" +
                                  entry + R"("},"copyIds":[")" + copies[1] + R"("],"previewHash":")" + h[1].str() +
                                  "\"}")),
            "qor.library.file_busy conflict errors.library.removalFailed");
  // The download is refused with the same code, but as validation and with the download message
  // key, where the removal gives conflict.
  EXPECT_EQ(error_of(s.answer("b1", "library.beginDownload", "command",
                              R"({"schemaVersion":"0.1","batchId":"library-download-e1","productId":"booth:7",)"
                              R"("downloadableIds":[41]})")),
            "qor.library.file_busy validation errors.library.downloadFailed");
  // Resolve: another revision is a conflict; the current one closes it.
  const std::string resolve = R"({"schemaVersion":"0.1","removalId":"library-removal-cut","observedRevision":)";
  // The task stands at 3, so a caller that saw 2 is turned away and the removal stays open for the
  // next step.
  EXPECT_EQ(error_of(s.answer("v1", "library.resolveRemoval", "command", resolve + "2}")),
            "qor.library.removal_conflict conflict errors.library.removalFailed");
  // Resolving looks at the disk: the deleted file is missing_after_inspection, the one still there
  // is kept. The task ends as cancelled at revision 4 and no recovery is left to do.
  const std::string resolved =
      status("cancelled", 4, "none", "cancelled", "missing_after_inspection", "kept", true);
  EXPECT_EQ(masked(value_of(s.answer("v2", "library.resolveRemoval", "command", resolve + "3}"))), resolved);
  // The repeat still names revision 3 although the task is now at 4. It gets the same view instead
  // of a conflict, so a client that lost the first answer can ask again.
  EXPECT_EQ(masked(value_of(s.answer("v3", "library.resolveRemoval", "command", resolve + "3}"))), resolved);
  // Resolving closes the record without finishing the removal, so the second file must remain.
  EXPECT_TRUE(fs::exists(folder / "b.unitypackage"));
  // Once resolved, the removal is no longer listed as pending for its entry.
  EXPECT_EQ(masked(value_of(s.answer("u3", "library.pendingRemovals", "query",
                                     R"({"schemaVersion":"0.1","target":{"kind":"entry","id":")" + entry + "\"}}"))),
            R"({"schemaVersion":"0.1","target":{"kind":"entry","id":"whi-X"},"items":[]})");
  EXPECT_EQ(s.run.wait(), 0) << s.run.stderr_text();
}

}  // namespace
}  // namespace qor::e2e
