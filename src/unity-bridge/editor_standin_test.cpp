// The stand-in editor answering as the editor package does, without a
// scenario: the core entry point's envelope rules from the shared table,
// the editor version, receipts and replays, the result forms, the
// production entry point's bindings, and a Unity-like log. It is started
// directly with hand-written request files, as Unity would be.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <vector>

#include "orchestrator/process/runner.h"
#include "support/digest.h"
#include "support/json/json.h"
#include "unity-bridge/bridge_runner.h"
#include "unity-bridge/bridge_test_util.h"
#include "unity-bridge/log_watch.h"

namespace qor::bridge::editor_standin_test {
namespace {

namespace fs = std::filesystem;
using support::json::Value;
using testing::TempDir;

// Without QOR_BIN_DIR the path is the relative "bin", so it then depends on the directory the test
// is started from.
fs::path bin_dir() {
  const char* bin = std::getenv("QOR_BIN_DIR");
  return bin ? bin : "bin";
}

// std::getline gives no cell after a final separator, so that empty cell is added by hand:
// "a\tb\t" yields {"a", "b", ""}. Without it a table row whose last cell is empty would come out
// one cell short and fail the callers' count. An empty line yields no cells at all.
std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::stringstream s(line);
  for (std::string cell; std::getline(s, cell, sep);) out.push_back(cell);
  if (!line.empty() && line.back() == sep) out.emplace_back();
  return out;
}

// Installs a copy of the stand-in as <editors>/<version>/Editor/Unity.
fs::path install_editor(const fs::path& editors, const std::string& version, bool with_resource = true) {
  orchestrator::ChildProcessOptions o;
  o.program = (bin_dir() / "unity-standin").string();
  o.args = {"--install", editors.string(), version};
  // Leaves the installed copy without the file that states its version, which the version tests
  // use to make the folder name the source of the version.
  if (!with_resource) o.args.push_back("--no-version-resource");
  o.time_limit = {60, 0};
  o.max_output_bytes = 4096;
  const auto run = orchestrator::SystemProcessRunner().run(o);
  EXPECT_TRUE(run && run->exit_code == 0);
  return editors / version / "Editor" / "Unity";
}

// One scratch project with the settings for starting an editor on it. Runs on the same object
// share the project's receipts, logs and plans, which the replay and log tests depend on; a test
// that wants independent cases makes a new object for each. The member order matters, since
// project is built from dir.
struct Editor {
  TempDir dir;
  fs::path project = dir.path() / "project";
  fs::path program = bin_dir() / "unity-standin";
  std::string method = CORE_ENTRY_POINT;
  bool batch = true;

  // Lays out the least a run here starts from: a placeholder source file for both entry points
  // inside the embedded package, an empty Assets folder and the scenario for interactive sessions.
  // It does not create .qor/bridge; run() does that, and a test that writes a plan before its
  // first run has to make the folder itself.
  Editor() {
    for (const char* script : {"Editor/Bridge/BridgeEntryPoint.cs", "Editor/Wyk/WykProductionEntryPoint.cs"}) {
      const fs::path file = project / "Packages" / "com.nw-d.qor" / script;
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "// entry\n";
    }
    fs::create_directories(project / "Assets");
    // A face-tracking patch session is finished by its user at once.
    fs::create_directories(project / ".qor" / "standin");
    std::ofstream(project / ".qor" / "standin" / "interactive.json") << R"({"ftPatch": {"end": "finish"}})";
  }
  // An empty name gives the bridge folder itself, which is how the callers create it.
  fs::path bridge(const std::string& name) const { return project / ".qor" / "bridge" / name; }
  fs::path log() const { return project / ".qor" / "logs" / "run.log"; }

  // Runs the editor on `request` (written to req.request.json); the exit code.
  int run(const std::string& request, std::vector<std::string> args = {}) const {
    // Writes the request, starts the editor and waits for it. The same request and result names
    // serve each run, and an old result is not removed here, so after a run that writes none
    // result() would still read the previous one.
    fs::create_directories(bridge(""));
    std::ofstream(bridge("req.request.json"), std::ios::binary | std::ios::trunc) << request;
    // Given arguments replace the whole usual command line, including -logFile, so a test can
    // leave out or misplace single options. The batch flags are still put in front of either form
    // by the next step.
    if (args.empty())
      args = {"-projectPath", project.string(), "-executeMethod", method, "-qorRequest",
              bridge("req.request.json").string(), "-qorResult", bridge("req.result.json").string(),
              "-logFile", log().string()};
    if (batch) args.insert(args.begin(), {"-batchmode", "-quit"});
    orchestrator::ChildProcessOptions o;
    o.program = program.string();
    o.args = args;
    o.time_limit = {60, 0};
    o.max_output_bytes = 65536;
    // The exit code is optional in the runner's answer. A run without one is recorded as a failure
    // with the best text at hand: the editor's stderr if there was a run, the runner's message if
    // not.
    const auto out = orchestrator::SystemProcessRunner().run(o);
    EXPECT_TRUE(out && out->exit_code) << (out ? out->stderr_text : out.error().message);
    // -1 differs from both codes the tests expect, 0 and 1, so a run that gave no exit code cannot
    // satisfy an exit code check.
    return out && out->exit_code ? *out->exit_code : -1;
  }
  std::string result_text() const { return testing::read_file(bridge("req.result.json")); }
  // Reads and parses the file anew on each call, so it reflects the latest run; keep a copy to
  // compare two runs. Text that does not parse is recorded as a failure and becomes a null value.
  Value result() const {
    auto v = support::json::parse(result_text());
    EXPECT_TRUE(v.has_value()) << result_text();
    return v ? *v : Value();
  }
};

// A request text as the package reads it; "-" leaves the member out.
std::string request_of(const std::vector<std::string>& cells) {
  // The cells are those of a row of the envelope table: 1 is the schema version, 2 the command id,
  // 3 the operation, 4 the project id, 5 the dry-run flag, 6 the expected fingerprint and 7 the
  // payload as JSON text. NOCOMMAND in the version cell makes the whole request the JSON literal
  // null.
  if (cells[1] == "NOCOMMAND") return "null";
  Value doc = Value::object();
  if (cells[1] != "-") doc["schemaVersion"] = std::stoi(cells[1]);
  doc["commandId"] = cells[2];
  doc["operation"] = cells[3];
  doc["projectId"] = cells[4];
  doc["dryRun"] = cells[5] == "true";
  // The dash and an empty cell differ: "-" omits the member, while an empty cell sends it as an
  // empty string.
  if (cells[6] != "-") doc["expectedProjectFingerprint"] = cells[6];
  doc["payload"] = *support::json::parse(cells[7]);
  return support::json::write_pretty(doc);
}

// Builds a request for the fixed project id "p1". An empty fingerprint leaves the member out
// instead of sending "", so this helper cannot express an empty expectation; the shared table can.
Value command(int schema, const std::string& id, const std::string& op, bool dry_run,
              const std::string& fingerprint = "", Value payload = Value::object()) {
  Value doc = {{"schemaVersion", schema}, {"commandId", id}, {"operation", op}, {"projectId", "p1"}, {"dryRun", dry_run}};
  if (!fingerprint.empty()) doc["expectedProjectFingerprint"] = fingerprint;
  doc["payload"] = std::move(payload);
  return doc;
}

// The stand-in's project: an empty untitled scene.
const std::string FINGERPRINT = "v1:" + support::sha256_hex("|unsaved");

// Cells 1 to 7 of a row make the request and cells 8 to 11 give the answer: status, command id,
// diagnostic code and message. The folder with the table comes from QOR_SOURCE_DIR, or is the
// parent of the working directory.
TEST(EditorStandinTest, EnvelopeRulesFromTheSharedTable) {
  const char* source = std::getenv("QOR_SOURCE_DIR");
  std::ifstream table(fs::path(source ? source : "..") / "tests" / "fixtures" / "bridge-envelope.tsv");
  ASSERT_TRUE(table) << "bridge-envelope.tsv";
  std::string line;
  int rows = 0;
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#' || line.starts_with("case\t")) continue;
    const auto cells = split(line, '\t');
    ASSERT_EQ(cells.size(), 12u) << line;
    SCOPED_TRACE(cells[0]);
    ++rows;
    // A new project for each row keeps receipts apart. With a shared one, two rows that use the
    // same command id could meet as a replay or a conflict instead of being judged by their own
    // envelope.
    Editor e;
    const int code = e.run(request_of(cells));
    const Value r = e.result();
    EXPECT_EQ(r["status"], cells[8]);
    // Rejected and failed both end with exit code 1, so the status in the result file is what
    // tells them apart.
    EXPECT_EQ(code, cells[8] == "succeeded" ? 0 : 1);
    EXPECT_EQ(r["commandId"], cells[9]);
    if (cells[10] == "-") {
      EXPECT_TRUE(r["diagnostics"].empty()) << r["diagnostics"].dump();
    } else {
      ASSERT_EQ(r["diagnostics"].size(), 1u);
      EXPECT_EQ(r["diagnostics"][0]["code"], cells[10]);
      EXPECT_EQ(r["diagnostics"][0]["message"], cells[11]);
      // A diagnostic on a succeeded row is a remark, not an error, so the severity follows from
      // the status and needs no column of its own.
      EXPECT_EQ(r["diagnostics"][0]["severity"], cells[8] == "succeeded" ? "info" : "error");
    }
  }
  // A table that holds just comments and its header would pass without checking anything; this
  // turns that into a failure.
  EXPECT_GT(rows, 0);
}

// Tells apart the failures that can still be reported in a result file from those that cannot.
// Unparsable request text is reported; a missing request path, or a request or result path that is
// not inside this project's bridge folder, ends with exit code 1 and no file.
TEST(EditorStandinTest, EntryPointFailures) {
  struct Case {
    const char* name;
    const char* request;
    std::vector<std::string> args;  // empty: the usual command line
    bool result_written;
    const char* message;  // of bridge.entry_failed
  };
  Editor e;
  const std::string req = e.bridge("req.request.json").string();
  const std::string res = e.bridge("req.result.json").string();
  const std::string p = e.project.string();
  const std::vector<Case> cases = {
      {"request not JSON", "{nope", {}, true, "ArgumentException：无法执行 Unity 命令。"},
      {"-qorRequest last", "{}", {"-projectPath", p, "-executeMethod", CORE_ENTRY_POINT, "-qorResult", res,
                                  "-qorRequest"}, false, nullptr},
      {"request outside the bridge folder", "{}",
       {"-projectPath", p, "-executeMethod", CORE_ENTRY_POINT, "-qorRequest", p + "/.qor/bridge/../x.json",
        "-qorResult", res}, false, nullptr},
      {"the bridge folder itself", "{}",
       {"-projectPath", p, "-executeMethod", CORE_ENTRY_POINT, "-qorRequest", p + "/.qor/bridge", "-qorResult", res},
       false, nullptr},
      {"result in another project", "{}",
       {"-projectPath", p, "-executeMethod", CORE_ENTRY_POINT, "-qorRequest", req, "-qorResult",
        e.dir.path().string() + "/other/.qor/bridge/x.result.json"}, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case does write a result, and the later ones share its path. Without the removal
    // that file would make the check for an absent result fail.
    fs::remove(res);
    EXPECT_EQ(e.run(c.request, c.args), 1);
    ASSERT_EQ(fs::exists(res), c.result_written);
    if (!c.result_written) continue;
    const Value r = e.result();
    // The request text could not be parsed, so no command id is known. Compare the unreadable
    // receipt in the next test, where the request itself parsed and its id is kept.
    EXPECT_EQ(r["commandId"], "unknown");
    EXPECT_EQ(r["status"], "failed");
    EXPECT_EQ(r["diagnostics"][0]["code"], "bridge.entry_failed");
    EXPECT_EQ(r["diagnostics"][0]["message"], c.message);
  }
  // The case that named a result in another project must not have created that folder either.
  EXPECT_FALSE(fs::exists(e.dir.path() / "other"));
}

// Follows one command id through its life: a first run that stores a receipt, a replay, a conflict
// and a stale expectation, all in the same project because the receipt has to outlive the single
// run.
TEST(EditorStandinTest, ReceiptsReplayAndConflict) {
  Editor e;
  const Value payload = {{"sourcePackagePath", "/x"}, {"manifestSha256", "sha256:00"}};
  const Value first = command(1, "m1", "create_toggle", false, FINGERPRINT, payload);
  ASSERT_EQ(e.run(support::json::write_pretty(first)), 0);
  const Value done = e.result();
  EXPECT_EQ(done["data"]["projectFingerprint"], FINGERPRINT);
  EXPECT_TRUE(done["data"]["commandFingerprint"].get<std::string>().starts_with("sha256:"));
  const fs::path receipt = e.bridge("completed/m1.json");
  // The receipt is the result byte for byte, not just an equal document, and is stored under
  // completed by the command id.
  EXPECT_EQ(testing::read_file(receipt), e.result_text());

  // The same command again: the stored result and one info more.
  ASSERT_EQ(e.run(support::json::write_pretty(first)), 0);
  Value replay = e.result();
  ASSERT_EQ(replay["diagnostics"].size(), 1u);
  EXPECT_EQ(replay["diagnostics"][0]["code"], "bridge.idempotent_replay");
  EXPECT_EQ(replay["diagnostics"][0]["severity"], "info");
  // The added info is the one permitted difference. Clearing it has to give back the first result
  // exactly, which also requires that the first run had no diagnostics.
  replay["diagnostics"] = Value::array();
  EXPECT_EQ(replay, done);

  // The same id bound to another request; then a stale expectation.
  Value other = first;
  // A single changed digit in the payload is enough, as the id, operation and project stay the
  // same. A receipt is therefore bound to the request's content and not just to its id.
  other["payload"]["manifestSha256"] = "sha256:01";
  EXPECT_EQ(e.run(support::json::write_pretty(other)), 1);
  EXPECT_EQ(e.result()["diagnostics"][0]["code"], "bridge.command_id_conflict");
  EXPECT_EQ(e.result()["diagnostics"][0]["message"], "相同 commandId 已绑定到不同请求，请重新规划。");
  EXPECT_EQ(e.run(support::json::write_pretty(command(1, "s1", "inspect_project", true, "v1:" + std::string(64, '0')))), 1);
  EXPECT_EQ(e.result()["diagnostics"][0]["code"], "bridge.stale_project");
  // Neither the replay, the conflict nor the stale command may have rewritten the receipt.
  // Comparing with the pretty form of the first result also pins how the file is laid out.
  EXPECT_EQ(testing::read_file(receipt), support::json::write_pretty(done));

  // An unreadable receipt: reported by the guard of version 4, by the entry
  // point below it (the command's id kept).
  std::ofstream(e.bridge("completed/bad.json")) << "{broken";
  struct Case {
    int schema;
    const char* code;
    const char* message;
  };
  // Both commands use the id "bad", so the editor comes upon the broken file completed/bad.json.
  // Their payload is empty, which the next test shows as a rejection with bridge.payload_required,
  // so the failure expected here also shows that the receipt is read before the payload is
  // checked.
  for (const Case c : {Case{4, "bridge.unhandled", "ArgumentException：JSON parse error: Invalid value."},
                       Case{3, "bridge.entry_failed", "ArgumentException：无法执行 Unity 命令。"}}) {
    SCOPED_TRACE(c.schema);
    EXPECT_EQ(e.run(support::json::write_pretty(command(c.schema, "bad", "execute_production_job", true))), 1);
    const Value r = e.result();
    EXPECT_EQ(r["commandId"], "bad");
    EXPECT_EQ(r["status"], "failed");
    EXPECT_EQ(r["diagnostics"][0]["code"], c.code);
    EXPECT_EQ(r["diagnostics"][0]["message"], c.message);
  }
}

// The core entry point's checks of a production job's plan and of a
// restore's snapshot, before anything of the project is touched.
TEST(EditorStandinTest, ProductionJobAndRestoreChecks) {
  Editor e;
  const std::string plan = R"({"schemaVersion":"0.3","jobs":[{"jobId":"a","kind":"install_modular_asset",)"
                           R"("resolvedSource":{"sourceKind":"original","artifactSha256":"sha256:1"}},)"
                           R"({"jobId":"b","kind":"set_object_active"}]})";
  fs::create_directories(e.bridge("snapshots") / "snap-1");
  fs::create_directories(e.project / ".qor" / "bridgeX");
  std::ofstream(e.bridge("plan-j1.json"), std::ios::binary) << plan;
  std::ofstream(e.bridge("plan-empty.json"), std::ios::binary) << R"({"jobs":[]})";
  std::ofstream(e.bridge("plan-nojobs.json"), std::ios::binary) << R"({"schemaVersion":"0.3"})";
  std::ofstream(e.bridge("plan-bad.json"), std::ios::binary) << "{nope";
  // The sibling folder gets a valid copy of the plan, so its hash and content would pass. The
  // refusal can then come from the location alone, and a check that compared just the text prefix
  // ".qor/bridge" would be caught.
  std::ofstream(e.project / ".qor" / "bridgeX" / "plan-j1.json", std::ios::binary) << plan;
  const auto digest_of = [&](const char* name) { return support::sha256_prefixed(testing::read_file(e.bridge(name))); };
  const std::string digest = digest_of("plan-j1.json");
  std::string upper = digest;
  // The whole string is raised, prefix included, so the plan hash begins with "SHA256:". The case
  // that uses it expects success, which means the comparison must ignore case.
  std::ranges::transform(upper, upper.begin(), [](char ch) { return static_cast<char>(std::toupper(ch)); });
  struct Case {
    const char* name;
    Value payload;
    const char* status;
    const char* code;  // nullptr: no diagnostic
    std::string message;
  };
  // The arguments are the plan hash, the plan's schema version and the path relative to the
  // project. The hash cases differ in where the first comes from: "changed plan" hashes the text
  // with one space added, while "not JSON" and the job-less plans carry their true hash so that
  // they get past the hash check to the later ones.
  const auto job = [](std::string hash, std::string version, std::string ref) {
    return Value{{"planHash", std::move(hash)}, {"planSchemaVersion", std::move(version)}, {"planRef", std::move(ref)}};
  };
  const std::string missing_ref = "计划文件在 job 目录中不存在或越出 job 目录。";
  const std::vector<Case> cases = {
      {"no plan hash", job("", "0.3", ".qor/bridge/plan-j1.json"), "rejected", "bridge.payload_required",
       "execute_production_job 需要 planHash、planSchemaVersion 与 planRef。"},
      {"plan version", job(digest, "0.2", ".qor/bridge/plan-j1.json"), "rejected", "plan_schema_version_unsupported",
       "计划 schemaVersion 0.2 不在支持集合内。"},
      {"climbing out", job(digest, "0.3", ".qor/bridge/../bridgeX/plan-j1.json"), "rejected", "plan_ref_missing", missing_ref},
      {"sibling folder", job(digest, "0.3", ".qor/bridgeX/plan-j1.json"), "rejected", "plan_ref_missing", missing_ref},
      {"no such plan", job(digest, "0.3", ".qor/bridge/plan-none.json"), "rejected", "plan_ref_missing", missing_ref},
      {"changed plan", job(support::sha256_prefixed(plan + " "), "0.3", ".qor/bridge/plan-j1.json"), "rejected",
       "plan_hash_mismatch", "计划文件哈希与 planHash 不一致，拒绝执行。"},
      {"not JSON", job(digest_of("plan-bad.json"), "0.3", ".qor/bridge/plan-bad.json"), "rejected", "plan_unreadable",
       "计划文件无法解析：JSON parse error: Invalid value."},
      {"no jobs", job(digest_of("plan-nojobs.json"), "0.3", ".qor/bridge/plan-nojobs.json"), "rejected", "plan_unreadable",
       "计划文件缺少作业序列。"},
      {"empty plan", job(digest_of("plan-empty.json"), "0.3", ".qor/bridge/plan-empty.json"), "rejected", "plan_empty",
       "计划不含任何作业。"},
      {"upper-case digest, backslashes", job(upper, "0.3", ".qor\\bridge\\plan-j1.json"), "succeeded", nullptr, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter makes a fresh id for each command and runs on into the restores: j0 to j9 here,
    // then r10 to r14. Reused ids could bring receipts into play and hide the check under test.
    const std::string id = "j" + std::to_string(n++);
    e.run(support::json::write_pretty(command(2, id, "execute_production_job", true, "", c.payload)));
    const Value r = e.result();
    EXPECT_EQ(r["status"], c.status);
    if (c.code) {
      ASSERT_EQ(r["diagnostics"].size(), 1u);
      EXPECT_EQ(r["diagnostics"][0]["code"], c.code);
      EXPECT_EQ(r["diagnostics"][0]["message"], c.message);
      continue;
    }
    EXPECT_EQ(r["schemaVersion"], 2);
    EXPECT_EQ(r["operation"], "execute_production_job");
    // One step comes back for each job of the plan, in plan order. As this is a dry run they stay
    // pending and no snapshot is taken, which version 2 shows as an empty snapshotId.
    ASSERT_EQ(r["data"]["steps"].size(), 2u);
    EXPECT_EQ(r["data"]["steps"][0]["status"], "pending");
    EXPECT_EQ(r["data"]["steps"][0]["resolvedSource"]["artifactSha256"], "sha256:1");
    EXPECT_EQ(r["data"]["steps"][1]["kind"], "set_object_active");
    EXPECT_EQ(r["data"]["snapshotId"], "");
  }

  // The expectation is one string: the status, then the restored id on success, or the code and
  // the message of the first diagnostic. The name ".." is worth its own row, since snapshots/.. is
  // a folder that does exist; existence alone must not be enough to accept a restore point.
  const std::vector<std::pair<std::string, std::string>> restores = {
      {"", "rejected bridge.payload_required restore_project 需要 snapshotId。"},
      {"..", "failed restore_failed 恢复点不存在或已被清理：.."},
      {"a/b", "failed restore_failed 恢复点不存在或已被清理：a/b"},
      {"snap-2", "failed restore_failed 恢复点不存在或已被清理：snap-2"},
      {"snap-1", "succeeded snap-1"},
  };
  for (const auto& [snapshot, expected] : restores) {
    SCOPED_TRACE(snapshot);
    e.run(support::json::write_pretty(
        command(2, "r" + std::to_string(n++), "restore_project", true, "", {{"snapshotId", snapshot}})));
    const Value r = e.result();
    // Puts the result into the same one-string form as the table above, choosing the part after
    // the status by whether there are diagnostics.
    const std::string got = r["status"].get<std::string>() + " " +
                            (r["diagnostics"].empty() ? r["data"]["restoredFrom"].get<std::string>()
                                                      : r["diagnostics"][0]["code"].get<std::string>() + " " +
                                                            r["diagnostics"][0]["message"].get<std::string>());
    EXPECT_EQ(got, expected);
  }
}

TEST(EditorStandinTest, ResultFormsByVersion) {
  Editor e;
  // Version 4: compact, normalised for the command, empty receipt-only
  // members left out; a failed production job without a snapshot has no data.
  const Value preview = command(4, "v4", "build_preview", true, "", {{"planHash", "sha256:aa"}});
  ASSERT_EQ(e.run(support::json::write_compact(preview)), 0);
  const std::string text = e.result_text();
  // A compact document has no line break, so one search tells the two layouts apart; the check for
  // version 1 further down uses the opposite.
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  Value r = e.result();
  EXPECT_EQ(r["schemaVersion"], 4);
  EXPECT_EQ(r["operation"], "build_preview");
  EXPECT_EQ(r["data"]["dryRun"], true);
  EXPECT_EQ(r["data"]["replayed"], false);
  EXPECT_TRUE(r["data"].contains("commandFingerprint"));  // a mutating dry run binds its id
  // The request did carry a planHash, but it is not copied into a preview's result. Compare the
  // production job below, where the member is filled and therefore present.
  EXPECT_FALSE(r["data"].contains("planHash"));
  EXPECT_FALSE(r["data"].contains("snapshotId"));

  const std::string plan = R"({"jobs":[{"kind":"exclude_object"}]})";
  std::ofstream(e.bridge("plan-j4.json"), std::ios::binary) << plan;
  const std::string plan_hash = support::sha256_prefixed(plan);
  // This is a real run and not a dry one, so it states the fingerprint of the untouched scene. The
  // plan file has no schemaVersion of its own; the version that is checked is the one in the
  // payload.
  ASSERT_EQ(e.run(support::json::write_compact(
                command(4, "j4", "execute_production_job", false, FINGERPRINT,
                        {{"planHash", plan_hash}, {"planSchemaVersion", "0.3"}, {"planRef", ".qor/bridge/plan-j4.json"}}))),
            0);
  EXPECT_EQ(e.result()["data"]["planHash"], plan_hash);
  fs::create_directories(e.bridge("snapshots") / "s-1");
  ASSERT_EQ(e.run(support::json::write_compact(command(4, "r4", "restore_project", true, "", {{"snapshotId", "s-1"}}))), 0);
  EXPECT_EQ(e.result()["data"]["restoredFrom"], "s-1");
  // Versions 1 to 3: every field, pretty, the receipt member as "".
  ASSERT_EQ(e.run(support::json::write_compact(command(1, "v1", "inspect_project", true))), 0);
  EXPECT_NE(e.result_text().find('\n'), std::string::npos);
  r = e.result();
  EXPECT_EQ(r["schemaVersion"], 1);
  // Version 1 keeps the member but leaves it empty, while the production job sent with version 2
  // in the test before gets its operation named.
  EXPECT_EQ(r["operation"], "");
  EXPECT_EQ(r["data"]["commandFingerprint"], "");
  // Pins the size of the full data form. A member added to or removed from the result changes this
  // number, so update it together with the form.
  EXPECT_EQ(r["data"].size(), 21u);
  // The bridge's own decoder has to accept the older form too, with its many empty members, and
  // still deliver the diagnostics.
  const auto decoded = parse_unity_result(e.result_text());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded->diagnostics.at(0).code, "project.ready");
}

TEST(EditorStandinTest, FailedProductionJobBeforeItsSnapshotHasNoData) {
  // The stand-in's handler succeeds, so a failure comes from a template.
  Editor e;
  fs::create_directories(e.project / ".qor" / "standin");
  // The template in scenario.json sets both the status in the result and the exit code; the two
  // are given separately and both are checked below.
  std::ofstream(e.project / ".qor" / "standin" / "scenario.json")
      << R"({"result":{"status":"failed"},"exitCode":1})";
  EXPECT_EQ(e.run(support::json::write_compact(command(4, "f4", "execute_production_job", false, FINGERPRINT))), 1);
  const Value r = e.result();
  EXPECT_EQ(r["status"], "failed");
  EXPECT_EQ(r["operation"], "execute_production_job");
  EXPECT_FALSE(r.contains("data"));
  const auto decoded = parse_unity_result(e.result_text());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  // The decoder maps the missing member to a null value instead of reporting an error, so code
  // that reads data after a failed job has to expect null.
  EXPECT_TRUE(decoded->data.is_null());
}

TEST(EditorStandinTest, ValidateAssetPaths) {
  Editor e;
  std::ofstream(e.project / "Assets" / "b.prefab") << "x";
  std::ofstream(e.project / "Assets" / "a.mat") << "x";
  // The one id "va" serves different path lists in the same project, and none of them may end in a
  // conflict. This validation as a dry run therefore must not bind its id, unlike the preview in
  // the version 4 test.
  const auto run = [&](Value paths) {
    e.run(support::json::write_compact(command(1, "va", "validate_asset_paths", true, "",
                                               {{"expectedAssetPaths", std::move(paths)}})));
    return e.result();
  };
  Value r = run({"Assets/b.prefab", "Assets/a.mat"});
  EXPECT_EQ(r["status"], "succeeded");
  // The request lists b.prefab first; the loaded paths come back sorted.
  EXPECT_EQ(r["data"]["loadedAssetPaths"], Value({"Assets/a.mat", "Assets/b.prefab"}));
  EXPECT_EQ(r["diagnostics"][0]["code"], "validation.minimum_structure_passed");
  // One path exists and two do not. Packages/q has an accepted form and counts as missing, and the
  // second diagnostic joins the missing paths with "; " while saying nothing of the one that
  // loaded.
  r = run({"Assets/b.prefab", "Assets/z.fbx", "Packages/q"});
  ASSERT_EQ(r["diagnostics"].size(), 2u);
  EXPECT_EQ(r["diagnostics"][0]["code"], "validation.asset_load_failed");
  EXPECT_EQ(r["diagnostics"][1]["message"], "missing: Assets/z.fbx; Packages/q");
  // Three lists that are refused as such: an empty one, one with a blank entry next to an existing
  // asset, and one with a path under ProjectSettings. The code differs from that of a missing
  // asset, so the form is judged apart from the loading.
  for (Value bad : {Value::array(), Value({"Assets/a.mat", " "}), Value({"ProjectSettings/x.asset"})}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(run(bad)["diagnostics"][0]["code"], "validation.asset_paths_invalid");
  }
}

// The version comes from the resource file beside the program, or from the name of the version
// folder if that file is absent. The core entry point wants exactly 2022.3.22f1: the suffix in
// 2022.3.22f1c1 is enough for a rejection here, while the production entry point accepts that
// version in ProductionEditorVersions.
TEST(EditorStandinTest, InstalledEditorsReportTheirVersion) {
  struct Case {
    const char* folder;
    bool resource;
    const char* status;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"2022.3.22f1", true, "succeeded", "project.ready"},
      {"2022.3.22f1", false, "succeeded", "project.ready"},  // the folder's name
      {"2022.3.21f1", true, "rejected", "bridge.editor_version_unsupported"},
      {"2022.3.22f1c1", false, "rejected", "bridge.editor_version_unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + (c.resource ? " with" : " without") + " its version resource");
    Editor e;
    e.program = install_editor(e.dir.path() / "Hub" / "Editor", c.folder, c.resource);
    EXPECT_EQ(fs::exists(e.program.string() + ".version-resource.json"), c.resource);
    e.run(support::json::write_compact(command(1, "c1", "inspect_project", true)));
    const Value r = e.result();
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r["diagnostics"][0]["code"], c.code);
    if (std::string(c.status) == "rejected") {
      // The message repeats the version found, so it also proves which version the editor took
      // itself to be, in particular when that came from the folder name.
      EXPECT_EQ(r["diagnostics"][0]["message"],
                "当前 Unity Editor 版本为 " + std::string(c.folder) + "；Unity Bridge v1 仅支持 2022.3.22f1。");
    }
  }
}

// The run id "p1" has to agree in three places: the plan, wyk-run.txt and the command's project
// id. The command further carries the plain hex hash of the plan, without the "sha256:" prefix
// that the core jobs use, and the fingerprint returned when the work scene was prepared.
TEST(EditorStandinTest, ProductionEntryPointBindings) {
  Editor e;
  e.method = PRODUCTION_ENTRY_POINT;
  const std::string plan =
      R"({"schemaVersion":"0.1","runId":"p1","sources":[],"faceTrackingPatch":{"menuId":"m1","confirmTrustedCode":true}})";
  fs::create_directories(e.bridge(""));
  std::ofstream(e.project / ".qor" / "wyk-run.txt") << "p1\n";
  std::ofstream(e.bridge("w1.wyk-plan.json"), std::ios::binary) << plan;
  const std::string hash = support::sha256_hex(plan);
  const std::string scene = testing::standin_prepare_work_scene(e.project, "p1");
  ASSERT_TRUE(scene.starts_with("v1:")) << scene;
  // All cases send the id "w1" into one project, with differing contents, and none is expected to
  // be replayed or refused as a conflict. They also share one scene fingerprint, so the successful
  // cases must leave it valid for the later ones.
  const auto wyk = [&](int schema, const char* op, bool dry, std::string plan_hash,
                       std::string plan_ref = ".qor/bridge/w1.wyk-plan.json") {
    return support::json::write_pretty(
        command(schema, "w1", op, dry, scene, {{"planHash", std::move(plan_hash)}, {"planRef", std::move(plan_ref)}}));
  };
  struct Case {
    const char* name;
    std::string request;
    bool batch;
    const char* failure;  // nullptr: succeeded
  };
  const std::vector<Case> cases = {
      {"bound", wyk(5, "wyk_sdk_fix", false, hash), true, nullptr},
      {"dry inspection", wyk(5, "wyk_inspect", true, hash), true, nullptr},
      {"version 4", wyk(4, "wyk_assemble", false, hash), true,
       "InvalidOperationException: WYK requires Bridge v5 and bound command/project identities."},
      {"a core operation", wyk(5, "inspect_project", true, hash), true,
       "InvalidOperationException: Unknown WYK operation."},
      {"patch in batch mode", wyk(5, "wyk_ft_patch", false, hash), true,
       "InvalidOperationException: Creator patch menus require a dedicated interactive Editor session."},
      {"patch interactive", wyk(5, "wyk_ft_patch", false, hash), false, nullptr},
      {"inspection that writes", wyk(5, "wyk_inspect", false, hash), true,
       "InvalidOperationException: Invalid operation write mode."},
      {"hash changed", wyk(5, "wyk_assemble", false, std::string(64, '0')), true,
       "InvalidOperationException: Production request hash changed."},
      {"plan outside the bridge folder", wyk(5, "wyk_assemble", false, hash, "Assets/plan.json"), true,
       "UnauthorizedAccessException: 桥接文件必须位于当前项目的 .qor/bridge 目录中。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The patch appears twice with the same request. It is refused in batch mode and succeeds
    // without it, so the flag on the command line alone decides.
    e.batch = c.batch;
    EXPECT_EQ(e.run(c.request), c.failure ? 1 : 0);
    const Value r = e.result();
    // Failures are written as version 5 too, even the one that answers a version 4 request, and
    // they keep the command's id.
    EXPECT_EQ(r["schemaVersion"], 5);
    EXPECT_EQ(r["commandId"], "w1");
    EXPECT_EQ(r["status"], c.failure ? "failed" : "succeeded");
    if (c.failure) {
      ASSERT_EQ(r["diagnostics"].size(), 1u);
      EXPECT_EQ(r["diagnostics"][0]["code"], "wyk.production.failed");
      EXPECT_EQ(r["diagnostics"][0]["message"], c.failure);
    }
    // Neither a success nor a refusal may leave the pending file behind next to the finished
    // result.
    EXPECT_FALSE(fs::exists(e.bridge("req.result.json.pending")));
  }
}

// The first run checks a complete bake, the second a bake spoilt by a scenario. Both use the same
// plan file and scene fingerprint but different command ids, and the id names the folder of the
// frames.
TEST(EditorStandinTest, TurntableBakeWritesSixtyFrames) {
  Editor e;
  e.method = PRODUCTION_ENTRY_POINT;
  const std::string plan = R"({"schemaVersion":"0.1","runId":"p1","sources":[]})";
  fs::create_directories(e.bridge(""));
  std::ofstream(e.project / ".qor" / "wyk-run.txt") << "p1\n";
  std::ofstream(e.bridge("t1.wyk-plan.json"), std::ios::binary) << plan;
  const std::string scene = testing::standin_prepare_work_scene(e.project, "p1");
  const std::string request = support::json::write_pretty(
      command(5, "t1", "wyk_turntable", false, scene,
              {{"planHash", support::sha256_hex(plan)}, {"planRef", ".qor/bridge/t1.wyk-plan.json"}}));
  ASSERT_EQ(e.run(request), 0);
  const Value r = e.result();
  EXPECT_EQ(r["data"]["turntable"], Value::parse(R"({"folder":".qor/turntables/t1","frames":60,"size":512})"));
  for (int i = 0; i < 60; ++i) {
    // Frame numbers start at 0 and have two digits, so the names run from frame-00.png to
    // frame-59.png. The check after the loop makes sure that there is no sixty-first.
    const fs::path frame = e.project / ".qor/turntables/t1" / fmt::format("frame-{:02}.png", i);
    EXPECT_TRUE(fs::is_regular_file(frame)) << frame;
  }
  EXPECT_FALSE(fs::exists(e.project / ".qor/turntables/t1/frame-60.png"));
  // A scenario bakes with one frame left out and one too large.
  fs::create_directories(e.project / ".qor/standin");
  // The scenario file is named after the command id, so it applies to t2 and would not touch a run
  // with another id.
  std::ofstream(e.project / ".qor/standin/t2.json") << R"({"turntable": {"drop": 17, "enlarge": 3}})";
  const std::string scenario_request = support::json::write_pretty(
      command(5, "t2", "wyk_turntable", false, scene,
              {{"planHash", support::sha256_hex(plan)}, {"planRef", ".qor/bridge/t1.wyk-plan.json"}}));
  // The spoilt bake still ends with exit code 0. The missing and the oversized frame show in the
  // files alone, so a reader of the frames has to check them and cannot rely on the exit code.
  ASSERT_EQ(e.run(scenario_request), 0);
  EXPECT_FALSE(fs::exists(e.project / ".qor/turntables/t2/frame-17.png"));
  EXPECT_EQ(fs::file_size(e.project / ".qor/turntables/t2/frame-03.png"), 655361u);
  EXPECT_TRUE(fs::is_regular_file(e.project / ".qor/turntables/t2/frame-59.png"));
}

// The rows the editor package's own tests check too, so that both refuse
// alike and in the same order.
TEST(EditorStandinTest, ProductionChecksFromTheSharedTable) {
  const char* source = std::getenv("QOR_SOURCE_DIR");
  std::ifstream table(fs::path(source ? source : "..") / "tests" / "fixtures" / "wyk-production-checks.tsv");
  ASSERT_TRUE(table) << "wyk-production-checks.tsv";
  // One preparation gives the work scene every row starts from.
  TempDir prepared;
  const std::string prepared_scene = testing::standin_prepare_work_scene(prepared.path(), "run-1");
  ASSERT_FALSE(prepared_scene.empty());
  std::string line;
  int rows = 0;
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#' || line.starts_with("case\t")) continue;
    // Cells 1 to 4 are the command's schema version, operation, dry-run flag and batch mode. Cells
    // 5 to 8 shape the plan: schema version, run id, number of sources and their asset paths. Cell
    // 9 tells how the hash is altered, cell 10 is the text of wyk-run.txt and cell 11 is "ok" or
    // the expected message.
    const auto c = split(line, '\t');
    // A 13th cell tells the work scene before the row: "prepared" (the
    // default: prepared once, the command expects its fingerprint), "none"
    // (never prepared) or "stale" (prepared, the command expects another
    // fingerprint).
    ASSERT_TRUE(c.size() == 12u || c.size() == 13u) << line;
    const std::string scene_state = c.size() == 13u ? c[12] : "prepared";
    ASSERT_TRUE(scene_state == "prepared" || scene_state == "none" || scene_state == "stale") << line;
    SCOPED_TRACE(c[0]);
    ++rows;
    Editor e;
    e.method = PRODUCTION_ENTRY_POINT;
    e.batch = c[4] == "true";
    std::string scene = prepared_scene;
    // A stale row gets the scene file as well, so that the fingerprint is its one defect. A row
    // with "none" lacks the file but still sends the fingerprint of the prepared scene, so its
    // request looks the same as that of a prepared row.
    if (scene_state != "none") {
      fs::create_directories(e.project / "Assets" / "QOR");
      fs::copy_file(prepared.path() / "Assets" / "QOR" / "Production.unity", e.project / "Assets" / "QOR" / "Production.unity");
    }
    if (scene_state == "stale") scene = "v1:" + std::string(64, '0');
    Value request = {{"schemaVersion", c[5]},
                     {"runId", c[6]},
                     {"sources", Value::array()},
                     {"faceTrackingPatch", {{"menuId", "m1"}, {"confirmTrustedCode", true}}}};
    // The sources get the ids s0, s1 and so on, and all share the paths of cell 8, which are
    // separated by semicolons. A count of 0 leaves the list empty, and "-" leaves the paths out of
    // the source altogether.
    for (int i = 0; i < std::stoi(c[7]); ++i) {
      Value s = {{"sourceId", "s" + std::to_string(i)}, {"role", "auto"}};
      if (c[8] != "-") s["assetPaths"] = split(c[8], ';');
      request["sources"].push_back(std::move(s));
    }
    const std::string bytes = support::json::write_pretty(request);
    fs::create_directories(e.bridge(""));
    std::ofstream(e.bridge("w1.wyk-plan.json"), std::ios::binary) << bytes;
    // The cell is written as it stands, with no line break added, unlike the other production
    // tests that write "p1\n". A dash leaves the file absent.
    if (c[10] != "-") std::ofstream(e.project / ".qor" / "wyk-run.txt", std::ios::binary) << c[10];
    // The plan file keeps its bytes in each variant. "changed" sends the hash of those bytes plus
    // one space, which cannot match; "upper" sends the right hash with capital letters; other
    // words send it unaltered.
    std::string digest = support::sha256_hex(c[9] == "changed" ? bytes + " " : bytes);
    if (c[9] == "upper")
      std::ranges::transform(digest, digest.begin(), [](char ch) { return static_cast<char>(std::toupper(ch)); });
    // Written out by hand because the shared helper fixes the project id to "p1", while these rows
    // work on "run-1". Inside this loop the name hides that helper.
    const Value command = {{"schemaVersion", std::stoi(c[1])}, {"commandId", "w1"}, {"operation", c[2]},
                           {"projectId", "run-1"}, {"dryRun", c[3] == "true"}, {"expectedProjectFingerprint", scene},
                           {"payload", {{"planHash", digest}, {"planRef", ".qor/bridge/w1.wyk-plan.json"}}}};
    const int code = e.run(support::json::write_pretty(command));
    const Value r = e.result();
    if (c[11] == "ok" && c[2] == "wyk_assemble") {
      // Every check passed: the assembly itself refuses a request that
      // selects no avatar.
      EXPECT_EQ(code, 1);
      ASSERT_EQ(r["diagnostics"].size(), 1u);
      EXPECT_EQ(r["diagnostics"][0]["message"], "InvalidOperationException: The chosen Avatar is not a valid observed input.");
      continue;
    }
    if (c[11] == "ok") {
      EXPECT_EQ(r["status"], "succeeded") << r.dump();
      EXPECT_EQ(code, 0);
      continue;
    }
    EXPECT_EQ(code, 1);
    EXPECT_EQ(r["status"], "failed");
    // A refusal carries a single diagnostic, that of the first check to fail. In a row with more
    // than one defect the message thus pins the order of the checks.
    ASSERT_EQ(r["diagnostics"].size(), 1u);
    EXPECT_EQ(r["diagnostics"][0]["code"], "wyk.production.failed");
    EXPECT_EQ(r["diagnostics"][0]["message"], c[11]);
  }
  EXPECT_GT(rows, 0);
}

// A prepared work project of run "p1" whose request lists one prefab; the
// production command `id` for `op` over it.
struct PreparedProduction {
  // The constructor fills scene and hash, and command_text reads both, so the commands it builds
  // stay valid while the plan file and the work scene are left unchanged.
  Editor e;
  std::string scene;
  PreparedProduction() {
    e.method = PRODUCTION_ENTRY_POINT;
    std::ofstream(e.project / "Assets" / "a.prefab") << "GameObject\n";
    scene = testing::standin_prepare_work_scene(e.project, "p1");
    EXPECT_FALSE(scene.empty());
    const std::string plan = support::json::write_pretty(
        {{"schemaVersion", "0.1"}, {"runId", "p1"}, {"sources", {{{"sourceId", "s"}, {"assetPaths", {"Assets/a.prefab"}}}}}});
    // This relies on the preparation above having left the bridge folder in place, since the
    // Editor constructor does not make it. A stream opened in a missing folder writes nothing and
    // reports no error by itself.
    std::ofstream(e.bridge("w.wyk-plan.json"), std::ios::binary) << plan;
    hash = support::sha256_hex(plan);
  }
  // The dry-run flag follows from the operation: an inspection has to be a dry run, as one that
  // writes is refused with "Invalid operation write mode", and other operations are sent as real
  // runs.
  std::string command_text(const std::string& id, const char* op = "wyk_inspect") const {
    Value c = command(5, id, op, std::string(op) == "wyk_inspect", scene,
                      {{"planHash", hash}, {"planRef", ".qor/bridge/w.wyk-plan.json"}});
    c["projectId"] = "p1";
    return support::json::write_pretty(c);
  }
  std::string hash;
};

// The id becomes a folder name under .qor/previews, hence the limits: 160 characters pass, 161 do
// not, and a dot is refused. The last case has a good id, but a plain file sits where the folder
// should go.
TEST(EditorStandinTest, PreviewsNeedAPlainIdentityAndTheirFolder) {
  struct Case {
    std::string id;
    bool previews_file;  // .qor/previews is a file
    std::string warning;  // "" : previews rendered
  };
  const std::vector<Case> cases = {
      {std::string(160, 'a'), false, ""},
      {std::string(161, 'a'), false, "Previews need a plain command identity."},
      {"w.1", false, "Previews need a plain command identity."},
      {"w1", true, "The preview folder could not be created: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    PreparedProduction p;
    if (c.previews_file) std::ofstream(p.e.project / ".qor" / "previews") << "x";
    EXPECT_EQ(p.e.run(p.command_text(c.id)), 0);  // previews never fail the operation
    const Value r = p.e.result();
    EXPECT_EQ(r["status"], "succeeded");
    ASSERT_EQ(r["data"]["prefabs"].size(), 1u);
    if (c.warning.empty()) {
      EXPECT_TRUE(r["diagnostics"].empty()) << r["diagnostics"].dump();
      EXPECT_EQ(r["data"]["prefabs"][0]["preview"], ".qor/previews/" + c.id + "/candidate-000.png");
      continue;
    }
    ASSERT_EQ(r["diagnostics"].size(), 1u);
    EXPECT_EQ(r["diagnostics"][0]["code"], "wyk.preview.failed");
    EXPECT_EQ(r["diagnostics"][0]["severity"], "warning");
    // Compared by its beginning, because the text after the colon in the folder case tells the
    // cause and is not fixed here.
    EXPECT_TRUE(r["diagnostics"][0]["message"].get<std::string>().starts_with(c.warning)) << r["diagnostics"].dump();
    // The prefab is still listed, with an empty preview path. A reader has to take "" as having no
    // picture and not as a path.
    EXPECT_EQ(r["data"]["prefabs"][0]["preview"], "");
  }
}

// The second member of a pair is either the status of a run without diagnostics or the whole
// message of the first one, and the check below picks the same way. The reported editor version
// keeps its full suffix, as in 2022.3.22f1c1.
TEST(EditorStandinTest, ProductionEditorVersions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2022.3.22f1c1", "succeeded"},
      {"2022.3.21f1", "InvalidOperationException: Unsupported actual Editor version: 2022.3.21f1"},
  };
  for (const auto& [version, expected] : cases) {
    SCOPED_TRACE(version);
    PreparedProduction p;
    p.e.program = install_editor(p.e.dir.path() / "Hub" / "Editor", version);
    p.e.run(p.command_text("w1"));
    const Value r = p.e.result();
    EXPECT_EQ(r["diagnostics"].empty() ? r["status"].get<std::string>() : r["diagnostics"][0]["message"].get<std::string>(),
              expected);
    if (r["status"] == "succeeded") {
      EXPECT_EQ(r["data"]["editorVersion"], version);
    }
  }
}

TEST(EditorStandinTest, UnityLikeLogClimbsThroughEveryStage) {
  Editor e;
  e.method = PRODUCTION_ENTRY_POINT;
  std::ofstream(e.project / "Assets" / "a.prefab") << "x";
  std::ofstream(e.project / "Assets" / "a.prefab.meta") << "x";
  fs::create_directories(e.project / "Assets" / "Textures");
  std::ofstream(e.project / "Assets" / "Textures" / "b.png") << "x";
  // Feeds the finished log line by line to the classifier, which updates the stage and the import
  // count in place. A stage is noted just when it changes, so the list holds the transitions,
  // beginning with the stage before any line was read.
  const auto stages_of_log = [&] {
    std::vector<UnityLogStage> seen = {UnityLogStage::starting};
    UnityLogStage stage = UnityLogStage::starting;
    std::uint32_t imports = 0;
    std::ifstream in(e.log());
    for (std::string line; std::getline(in, line);) {
      classify_unity_log_line(stage, imports, line);
      if (stage != seen.back()) seen.push_back(stage);
    }
    return std::pair(seen, imports);
  };
  // A failed binding still walks the stages: the package logs them itself.
  e.run(support::json::write_pretty(command(5, "w1", "wyk_assemble", false, "v1:x")));
  auto [seen, imports] = stages_of_log();
  const std::vector<UnityLogStage> all = {UnityLogStage::starting,  UnityLogStage::license,
                                          UnityLogStage::packages,  UnityLogStage::importing,
                                          UnityLogStage::compiling, UnityLogStage::bridge,
                                          UnityLogStage::finishing};
  // Equality of the lists demands that each stage is reached once and in this order, with none
  // skipped and no step back.
  EXPECT_EQ(seen, all);
  EXPECT_EQ(imports, 2u);  // Assets/a.prefab and Assets/Textures/b.png; no .meta
  EXPECT_NE(testing::read_file(e.log()).find("Application will terminate with return code 1"), std::string::npos);

  // A second run has its Library: nothing is imported, the log starts anew.
  e.run(support::json::write_pretty(command(5, "w1", "wyk_assemble", false, "v1:x")));
  std::tie(seen, imports) = stages_of_log();
  // If the log were appended to, the two imports of the first run would be counted again and this
  // would be 2.
  EXPECT_EQ(imports, 0u);
  EXPECT_EQ(std::ranges::count(seen, UnityLogStage::license), 1);
}

// Goes through BridgeRunner instead of the hand-written command line, so it also covers how the
// runner starts the editor and decodes what it wrote.
TEST(EditorStandinTest, TemplatedResultsPerOperation) {
  TempDir dir;
  BridgeRunner runner;
  runner.editor_path = bin_dir() / "unity-standin";
  runner.time_limit = {60, 0};
  runner.process_runner = std::make_shared<orchestrator::SystemProcessRunner>();
  const support::BeneathDir folder = testing::open_test_root(dir.path());
  const BridgeProject project{"p1", folder};
  fs::create_directories(dir.path() / ".qor" / "standin");
  // The names in braces are filled in for each run: the operation, the command id and the project
  // folder. An entry under operations takes the place of the general result for its operation.
  std::ofstream(dir.path() / ".qor" / "standin" / "scenario.json") << R"({
      "result": {"changedPaths": ["Assets/{operation}.asset"], "data": {"avatarName": "Ava"}},
      "operations": {"validate_asset_paths": {
          "result": {"status": "rejected", "diagnostics": [
              {"code": "validation.asset_load_failed", "severity": "error", "message": "{commandId} in {projectRoot}"}]},
          "exitCode": 1}}})";
  BridgeCommand c;
  c.command_id = "t1";
  c.project_id = "p1";
  c.dry_run = true;
  auto out = runner.run(project, c);
  ASSERT_TRUE(out.has_value()) << display_unity_run_failure(out.error());
  EXPECT_EQ(out->status, UnityResultStatus::succeeded);
  // The operation was not set on the command, so this also shows that inspect_project is its
  // default.
  EXPECT_EQ(out->changed_paths, std::vector<std::string>{"Assets/inspect_project.asset"});
  EXPECT_EQ(out->data["avatarName"], "Ava");
  EXPECT_EQ(out->data["projectFingerprint"], "");  // the rest of the package's full form

  c.command_id = "t2";
  c.operation = BridgeOperation::validate_asset_paths;
  out = runner.run(project, c);
  // A rejected command with exit code 1 is still a proper answer. The runner returns it as a value
  // with its status and keeps the error side for runs that gave no usable result.
  ASSERT_TRUE(out.has_value()) << display_unity_run_failure(out.error());
  EXPECT_EQ(out->status, UnityResultStatus::rejected);
  ASSERT_EQ(out->diagnostics.size(), 1u);
  EXPECT_EQ(out->diagnostics[0].message, "t2 in " + dir.path().string());
  // The general template names a changed path, but the operation's own result does not inherit it:
  // the two are not merged.
  EXPECT_TRUE(out->changed_paths.empty());
}

}  // namespace
}  // namespace qor::bridge
