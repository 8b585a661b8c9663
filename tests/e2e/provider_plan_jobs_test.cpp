// The plan, build record and job families through the real wyk provider:
// plans and a recipe written by the test, the stand-in editor as the
// configured editor, frames in and exact lines out.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "harness.h"
#include "support/digest.h"
#include "tests/support/temp_dir.h"
#include "wire_lines.h"

namespace qor::e2e::provider_plan_jobs_test {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;
using wire_lines::event_line;

const wire_lines::Frames wire{};

// The stand-in's project fingerprint: an untitled scene that was never saved.
std::string project_fingerprint() { return "v1:" + support::sha256_hex("|unsaved"); }

// A plan as stored: `body` (compact members) then `status` and `planHash`,
// the hash of "{" body "}" (unless `hash` is given).
std::string plan_text(const std::string& body, const std::string& status, std::string hash = "") {
  if (hash.empty()) hash = "\"" + support::sha256_prefixed("{" + body + "}") + "\"";
  return "{" + body + R"(,"status":")" + status + R"(","planHash":)" + hash + "}";
}

std::string plan_body(const std::string& id, const std::string& more = "") {
  return R"("schemaVersion":"0.3","planId":")" + id + R"(","recipeId":"r-1","recipeRevision":1,)"
         R"("fingerprint":{"expectedProjectFingerprint":")" + project_fingerprint() + "\"}" + more;
}

struct Layout {
  TempDir dir;
  fs::path root = dir.path();
  fs::path data = root / "data";
  fs::path plans = data / "production/plans";
  fs::path records = data / "production/records";
  fs::path work = root / "work";

  // The stand-in installed as editor `version` under `editors`.
  fs::path install_editor(const fs::path& editors, const std::string& version) const {
    const fs::path editor = editors / version / "Editor/Unity";
    fs::create_directories(editor.parent_path());
    fs::copy_file(bin_dir() / "unity-standin", editor, fs::copy_options::overwrite_existing);
    write_file(editor.string() + ".version-resource.json",
               R"({"strings":{"040904b0":{"ProductVersion":")" + version + R"("}}})");
    return editor;
  }
  void plan(const std::string& id, const std::string& text) const { write_file(plans / (id + ".json"), text); }
  void recipe(const std::string& content, int revision = 1) const {
    write_file(data / "production/recipes/r-1.json",
               R"({"recipe":)" + content + R"(,"revision":)" + std::to_string(revision) +
                   R"(,"updatedAt":"2026-01-01T00:00:00.000Z"})");
  }
  RunOptions options(std::map<std::string, std::string> env) const {
    env.emplace("QOR_PROVIDER_DATA", data.string());
    env.emplace("QOR_PROJECT_ROOT", work.string());
    env.emplace("HOME", root.string());
    env.emplace("XDG_DATA_HOME", (root / "xdg").string());
    return {.args = {"--database", (root / "journal/tasks.db").string()}, .env = std::move(env)};
  }
};

struct Session {
  ProgramRun run;
  ResponseLines lines{run};
  explicit Session(RunOptions options) : run("qor_wyk_provider", std::move(options)) {}
  std::string answer(const std::string& id, const std::string& method, const std::string& params) {
    return lines.answer(id, wire.request(id, method, params.empty() ? "" : R"(,"params":)" + params));
  }
};

std::string failure(const std::string& id, const std::string& area, const std::string& reason,
                    const std::string& key, const std::string& category) {
  return wire.failure(id, "qor." + area + "." + reason, category, "errors." + area + "." + key);
}

TEST(ProviderPlanJobs, WithoutTheLibraryService) {
  Layout l;
  Session s(l.options({}));
  EXPECT_EQ(s.answer("1", "job.execute", R"({"planId":"p-1"})"), failure("1", "job", "unavailable", "unavailable", "unavailable"));
  EXPECT_EQ(s.answer("2", "job.cancel", "{}"), failure("2", "job", "unavailable", "unavailable", "unavailable"));
  EXPECT_EQ(s.answer("3", "plan.delete", "{}"),
            wire.failure("3", "qor.provider.unknown_method", "validation", "errors.provider.unknownMethod"));
  EXPECT_EQ(s.answer("4", "record.delete", "{}"), failure("4", "record", "unavailable", "unavailable", "unavailable"));
  // The plan and record routes need only the job execution face.
  EXPECT_EQ(s.answer("5", "plan.list", ""), wire.ok("5", R"({"total":0,"entries":[]})"));
  EXPECT_EQ(s.answer("6", "record.list", ""), wire.ok("6", R"({"total":0,"entries":[]})"));
  EXPECT_FALSE(fs::exists(l.plans));
  EXPECT_FALSE(fs::exists(l.records));
  EXPECT_EQ(s.run.wait(), 0) << s.run.stderr_text();
}

TEST(ProviderPlanJobs, PlanListGetAndApprove) {
  Layout l;
  Session s(l.options({{"QOR_WAREHOUSE_ROOT", (l.root / "warehouse").string()}}));
  EXPECT_EQ(s.answer("0", "plan.list", R"({"limit":3})"), wire.ok("0", R"({"total":0,"entries":[]})"));
  EXPECT_FALSE(fs::exists(l.plans));

  const std::string p1 = plan_text(R"("schemaVersion":"0.3","planId":"p-1","recipeId":"r-1","title":"xabcx","approvedAt":"A")", "approved");
  const std::string p2 = plan_text(R"("schemaVersion":"0.3","planId":"p-2","recipeId":"")", "draft");
  const std::string p3 = plan_text(R"("schemaVersion":"0.3","planId":"p-3","recipeId":"r-1")", "superseded");
  const std::string p9 = R"({"schemaVersion":"0.3","recipeId":7})";  // no planId, no status: sorts first
  l.plan("p-1", p1);
  l.plan("p-2", p2);
  l.plan("p-3", p3);
  l.plan("p-9", p9);
  const std::string e1 = R"({"planId":"p-1","recipeId":"r-1","status":"approved","approvedAt":"A"})";
  const std::string e2 = R"({"planId":"p-2","recipeId":"","status":"draft","approvedAt":null})";
  const std::string e3 = R"({"planId":"p-3","recipeId":"r-1","status":"superseded","approvedAt":null})";
  const std::string e9 = R"({"planId":null,"recipeId":7,"status":null,"approvedAt":null})";
  const auto listing = [](const std::string& total, const std::string& entries) {
    return R"({"total":)" + total + R"(,"entries":[)" + entries + "]}";
  };
  struct Case {
    std::string params;
    std::string value;  // empty: invalid params
  };
  const Case lists[] = {
      {"", listing("4", e9 + "," + e1 + "," + e2 + "," + e3)},
      {"null", listing("4", e9 + "," + e1 + "," + e2 + "," + e3)},
      {"[1]", listing("4", e9 + "," + e1 + "," + e2 + "," + e3)},
      {R"({"limit":0})", listing("4", e9)},
      {R"({"limit":2,"offset":1})", listing("4", e1 + "," + e2)},
      {R"({"offset":4})", listing("4", "")},
      {R"({"offset":-1,"limit":"10"})", listing("4", e9 + "," + e1 + "," + e2 + "," + e3)},
      {R"({"text":"ABC"})", listing("1", e1)},
      {R"({"text":"abd"})", listing("0", "")},
      {R"({"recipeId":""})", listing("1", e2)},
      {R"({"recipeId":"r-1","status":"superseded"})", listing("1", e3)},
      {R"({"page":1})", ""},
  };
  int n = 0;
  for (const Case& c : lists) {
    const std::string id = "l" + std::to_string(++n);
    EXPECT_EQ(s.answer(id, "plan.list", c.params),
              c.value.empty() ? failure(id, "plan", "invalid_params", "invalidParams", "validation") : wire.ok(id, c.value))
        << c.params;
  }

  const Case gets[] = {
      {R"({"planId":"p-1","x":1})", R"({"planId":"p-1","planStatus":"approved","planDocument":)" + p1 + "}"},
      {R"({"planId":"p-9"})", R"({"planId":"p-9","planStatus":null,"planDocument":)" + p9 + "}"},
      {R"({"planId":"p-x"})", "not_found"},
      {R"({"planId":"a/b"})", "store_failed"},
      {R"({"planId":".."})", "store_failed"},
      {R"({"planId":""})", "invalid_params"},
      {R"({"planId":7})", "invalid_params"},
      {R"(["p-1"])", "invalid_params"},
  };
  const auto expected = [](const std::string& id, const std::string& v) {
    if (v == "not_found") return failure(id, "plan", "not_found", "notFound", "validation");
    if (v == "store_failed") return failure(id, "plan", "store_failed", "storeFailed", "internal");
    if (v == "invalid_params") return failure(id, "plan", "invalid_params", "invalidParams", "validation");
    if (v == "not_approvable") return failure(id, "plan", "not_approvable", "notApprovable", "conflict");
    return wire.ok(id, v);
  };
  for (const Case& c : gets) {
    const std::string id = "g" + std::to_string(++n);
    EXPECT_EQ(s.answer(id, "plan.get", c.params), expected(id, c.value)) << c.params;
  }

  // A draft approved twice: written once, the status in place, the hash kept.
  const std::string approved = R"({"planId":"p-2","planStatus":"approved"})";
  EXPECT_EQ(s.answer("a1", "plan.approve", R"({"planId":"p-2"})"), wire.ok("a1", approved));
  struct stat first{};
  ASSERT_EQ(::stat((l.plans / "p-2.json").c_str(), &first), 0);
  EXPECT_EQ(s.answer("a2", "plan.approve", R"({"planId":"p-2"})"), wire.ok("a2", approved));
  struct stat second{};
  ASSERT_EQ(::stat((l.plans / "p-2.json").c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);
  const std::string p2_approved = plan_text(R"("schemaVersion":"0.3","planId":"p-2","recipeId":"")", "approved",
                                            "\"" + support::sha256_prefixed(R"({"schemaVersion":"0.3","planId":"p-2","recipeId":""})") + "\"");
  EXPECT_EQ(s.answer("a3", "plan.get", R"({"planId":"p-2"})"),
            wire.ok("a3", R"({"planId":"p-2","planStatus":"approved","planDocument":)" + p2_approved + "}"));
  const Case approvals[] = {
      {R"({"planId":"p-3"})", "not_approvable"},
      {R"({"planId":"a/b"})", "not_approvable"},
      {R"({"planId":"p-x"})", "store_failed"},
      {R"({"planId":"p-9"})", "store_failed"},
      {"{}", "invalid_params"},
  };
  for (const Case& c : approvals) {
    const std::string id = "a" + std::to_string(++n);
    EXPECT_EQ(s.answer(id, "plan.approve", c.params), expected(id, c.value)) << c.params;
  }

  // One plan file that is not JSON fails the whole listing.
  write_file(l.plans / "p-5.json", "{");
  EXPECT_EQ(s.answer("b1", "plan.list", ""), failure("b1", "plan", "store_failed", "storeFailed", "internal"));
  EXPECT_EQ(s.run.wait(), 0) << s.run.stderr_text();
}

TEST(ProviderPlanJobs, PlanListPagesAtMostTwoHundred) {
  Layout l;
  for (int i = 0; i < 205; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "p-%03d", i);
    l.plan(id, std::string(R"({"planId":")") + id + R"("})");
  }
  const auto entries = [](int from, int count) {
    std::string out;
    for (int i = from; i < from + count; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "p-%03d", i);
      out += (i > from ? "," : "") + std::string(R"({"planId":")") + id +
             R"(","recipeId":null,"status":null,"approvedAt":null})";
    }
    return R"({"total":205,"entries":[)" + out + "]}";
  };
  Session s(l.options({}));
  const std::pair<std::string, std::string> cases[] = {
      {R"({"limit":500})", entries(0, 200)}, {R"({"limit":-1})", entries(0, 50)}, {R"({"limit":2.5})", entries(0, 50)},
      {R"({"limit":"10"})", entries(0, 50)}, {R"({"limit":200,"offset":200})", entries(200, 5)},
      {R"({"offset":205})", entries(0, 0)},
  };
  int n = 0;
  for (const auto& [params, value] : cases) {
    const std::string id = std::to_string(++n);
    EXPECT_EQ(s.answer(id, "plan.list", params), wire.ok(id, value)) << params;
  }
  EXPECT_EQ(s.run.wait(), 0) << s.run.stderr_text();
}

TEST(ProviderPlanJobs, RecordListAndGet) {
  Layout l;
  Session s(l.options({}));
  EXPECT_EQ(s.answer("0", "record.list", R"({"text":"b"})"), wire.ok("0", R"({"total":0,"entries":[]})"));
  const std::string b1 = R"({"schemaVersion":"0.3","buildId":"b-1","recipeId":"r-1","planId":"p-1","finishedAt":"F","status":"succeeded"})";
  const std::string b2 = R"({"buildId":"b-2","recipeId":7,"planId":"p-2"})";
  write_file(l.records / "b-2.json", b2);
  write_file(l.records / "b-1.json", b1);
  write_file(l.records / ".b-3.json", "{");
  write_file(l.records / "b-4.txt", "{");
  const std::string e1 = R"({"buildId":"b-1","planId":"p-1","status":"succeeded","finishedAt":"F"})";
  const std::string e2 = R"({"buildId":"b-2","planId":"p-2","status":null,"finishedAt":null})";
  const auto listing = [](const std::string& total, const std::string& entries) {
    return R"({"total":)" + total + R"(,"entries":[)" + entries + "]}";
  };
  const std::pair<std::string, std::string> cases[] = {
      {"", listing("2", e1 + "," + e2)},
      {"null", listing("2", e1 + "," + e2)},
      {R"({"limit":201,"offset":1})", listing("2", e2)},
      {R"({"limit":0})", listing("2", e1)},
      {R"({"limit":-4,"offset":2})", listing("2", "")},
      {R"({"text":"b-1"})", listing("0", "")},
      {R"({"text":""})", listing("2", e1 + "," + e2)},
      {R"({"status":"succeeded"})", listing("1", e1)},
      {R"({"status":""})", listing("0", "")},
      {R"({"recipeId":"r-1"})", listing("1", e1)},
      {R"({"x":1})", "invalid_params"},
      {R"({"buildId":"b-1"})", std::string("get:") + R"({"buildId":"b-1","recordDocument":)" + b1 + "}"},
      {R"({"buildId":"b-2","x":1})", std::string("get:") + R"({"buildId":"b-2","recordDocument":)" + b2 + "}"},
      {R"({"buildId":"b-9"})", "get:not_found"},
      {R"({"buildId":"a/b"})", "get:store_failed"},
      {R"({"buildId":""})", "get:invalid_params"},
      {R"({"x":1})", "get:invalid_params"},
  };
  int n = 0;
  for (const auto& [params, value] : cases) {
    const std::string id = std::to_string(++n);
    const bool get = value.starts_with("get:");
    const std::string v = get ? value.substr(4) : value;
    std::string want;
    if (v == "invalid_params") want = failure(id, "record", "invalid_params", "invalidParams", "validation");
    else if (v == "not_found") want = failure(id, "record", "not_found", "notFound", "validation");
    else if (v == "store_failed") want = failure(id, "record", "store_failed", "storeFailed", "internal");
    else want = wire.ok(id, v);
    EXPECT_EQ(s.answer(id, get ? "record.get" : "record.list", params), want) << params;
  }
  write_file(l.records / "b-5.json", "[");
  EXPECT_EQ(s.answer("x", "record.list", ""), failure("x", "record", "store_failed", "storeFailed", "internal"));
  EXPECT_EQ(s.answer("y", "record.delete", ""), failure("y", "record", "unavailable", "unavailable", "unavailable"));
  EXPECT_EQ(s.run.wait(), 0) << s.run.stderr_text();
}

// Starts job.execute for `plan` and returns the completion event with the
// task id named "T1" and times masked.
struct JobRun {
  Session& s;
  const Layout& l;
  std::string completion(const std::string& id, const std::string& params) {
    const std::string accepted = s.answer(id, "job.execute", params);
    wire_lines::LineMasks masks(l.root.string());
    const std::string task = masks.name_task(accepted, "T1");
    EXPECT_EQ(masks.masked(accepted),
              wire.ok(id, R"({"schemaVersion":"0.5","operation":"job.execute","taskId":"T1","correlationId":"c-)" + id + "\"}"));
    const std::string done = s.lines.wait_for(R"("taskId":")" + task + R"(","revision":4)");
    return masks.masked(done);
  }
};

std::string failed_event(const std::string& id, const std::string& code, const std::string& category,
                         const std::string& key, const std::string& params = "") {
  return event_line("T1", 4, "T", "c-" + id, "task.completed", "failed",
                    R"({"schemaVersion":1,"code":")" + code + R"(","category":")" + category + R"(","messageKey":")" +
                        key + "\"" + (params.empty() ? "" : R"(,"params":)" + params) +
                        R"(,"recoverable":false,"retryable":false,"correlationId":"c-)" + id + "\"}");
}

TEST(ProviderPlanJobs, JobExecuteFailsTheTaskForPlansItMustNotRun) {
  Layout l;
  const fs::path editor = l.install_editor(l.root / "editors", "2022.3.22f1");
  l.recipe(R"({"environment":{"unityVersionConstraint":"2022.3.22f1"}})", 2);
  l.plan("p-draft", plan_text(plan_body("p-draft"), "draft"));
  l.plan("p-changed", plan_text(plan_body("p-changed"), "approved", R"("sha256:0")"));
  l.plan("p-old", plan_text(plan_body("p-old"), "approved"));
  // Numbers as the stored text writes them, hashed in their one written form:
  // the plan passes the hash check and fails only on the recipe's revision.
  const std::string stored = R"(,"n":[1E2,1e15,12.50,5e-1,1e-5,1e16,10000000000000000,1e-6,15e-8,1.25E17,)"
                             R"(18446744073709551615,-9223372036854775808,18446744073709551616,-0,-0.0,"/"])";
  const std::string hashed = R"(,"n":[100.0,1000000000000000.0,12.5,0.5,0.00001,1e16,10000000000000000,1e-6,1.5e-7,)"
                             R"(1.25e17,18446744073709551615,-9223372036854775808,1.8446744073709552e19,0,-0.0,"/)" "" R"("])";
  l.plan("p-num", plan_text(plan_body("p-num", stored), "approved",
                            "\"" + support::sha256_prefixed("{" + plan_body("p-num", hashed) + "}") + "\""));
  Session s(l.options({{"QOR_WAREHOUSE_ROOT", (l.root / "warehouse").string()}, {"QOR_UNITY_EDITOR", editor.string()}}));
  JobRun run{s, l};
  EXPECT_EQ(run.completion("1", R"({"planId":"nope"})"),
            failed_event("1", "qor.plan.not_found", "validation", "errors.plan.notFound"));
  EXPECT_EQ(run.completion("2", R"({"planId":"p-draft"})"),
            failed_event("2", "qor.plan.not_approved", "conflict", "errors.plan.notApproved", R"({"status":"draft"})"));
  EXPECT_EQ(run.completion("3", R"({"planId":"p-changed"})"),
            failed_event("3", "qor.plan.hash_mismatch", "conflict", "errors.plan.hashMismatch"));
  EXPECT_EQ(run.completion("4", R"({"planId":"p-old"})"),
            failed_event("4", "qor.recipe.revision_conflict", "conflict", "errors.recipe.revisionConflict",
                         R"({"currentRevision":2.0,"expectedRevision":1.0})"));
  EXPECT_EQ(run.completion("4n", R"({"planId":"p-num"})"),
            failed_event("4n", "qor.recipe.revision_conflict", "conflict", "errors.recipe.revisionConflict",
                         R"({"currentRevision":2.0,"expectedRevision":1.0})"));
  // The request itself is checked only for its plan id.
  EXPECT_EQ(s.answer("5", "job.execute", R"({"planId":""})"), failure("5", "plan", "invalid_params", "invalidParams", "validation"));
  EXPECT_EQ(s.answer("6", "job.execute", ""), failure("6", "plan", "invalid_params", "invalidParams", "validation"));
  EXPECT_EQ(s.answer("7", "job.cancel", R"({"planId":"p-old"})"), failure("7", "job", "unavailable", "unavailable", "unavailable"));
  // No command id is read: one commandId twice starts two tasks.
  std::string tasks[2];
  for (int i = 0; i < 2; ++i) {
    const std::string id = "k" + std::to_string(i);
    const std::string accepted = s.lines.answer(
        id, wire.request(id, "job.execute", R"(,"kind":"command","commandId":"same","params":{"planId":"nope"})"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(accepted, m, std::regex(R"re("taskId":"([^"]+)")re"))) << accepted;
    tasks[i] = m[1].str();
    EXPECT_FALSE(s.lines.wait_for(R"("taskId":")" + tasks[i] + R"(","revision":4)").empty());
  }
  EXPECT_NE(tasks[0], tasks[1]);
  EXPECT_FALSE(fs::exists(l.work / ".qor"));
  EXPECT_EQ(s.run.wait(), 0) << s.run.stderr_text();
}

TEST(ProviderPlanJobs, JobExecuteHoldsEachEditorSelectionAgainstTheRecipe) {
  Layout l;
  l.recipe(R"({"environment":{"unityVersionConstraint":" 2022.3.22f1 "}})");
  l.plan("p-1", plan_text(plan_body("p-1"), "approved"));
  const fs::path configured = l.install_editor(l.root / "other", "2022.3.22f1c1");
  const fs::path detected = l.root / "detected";
  l.install_editor(detected, "2022.3.22f1");
  const fs::path off = l.root / "off";
  l.install_editor(off, "2019.4.31f1");
  l.install_editor(off, "2022.3.6f1");
  const auto unmet = [](const std::string& detail) {
    return R"({"detail":")" + detail + R"(","requiredVersion":"2022.3.22f1"})";
  };
  struct Case {
    std::map<std::string, std::string> env;
    std::string params;
  };
  const Case cases[] = {
      {{{"QOR_UNITY_EDITOR", configured.string()}},
       unmet("the confirmed editor carries version 2022.3.22f1c1, but the recipe requires 2022.3.22f1")},
      {{{"QOR_UNITY_EDITOR", (l.root / "Unity").string()}},
       unmet("the confirmed editor path carries no parseable Unity version; the constraint cannot be verified and "
             "the editor is never silently used")},
      {{{"QOR_UNITY_EDITORS_ROOT", detected.string()}},
       unmet("the detected production-target editor (2022.3.22f1) awaits the first-use confirmation in setup; "
             "production execution stays unavailable")},
      {{{"QOR_UNITY_EDITORS_ROOT", (l.root / "none").string()}},
       unmet("no Unity editor installation detected on this machine")},
      {{{"QOR_UNITY_EDITORS_ROOT", off.string()}},
       // In the listing's order, newest first.
       unmet("the detected editors are off target: 2022.3.6f1, 2019.4.31f1; install the production target or "
             "confirm a verified editor in setup")},
  };
  for (const Case& c : cases) {
    auto env = c.env;
    env.emplace("QOR_WAREHOUSE_ROOT", (l.root / "warehouse").string());
    Session s(l.options(env));
    JobRun run{s, l};
    EXPECT_EQ(run.completion("1", R"({"planId":"p-1"})"),
              failed_event("1", "qor.job.environment_unmet", "validation", "errors.job.environmentUnmet", c.params));
    EXPECT_EQ(s.run.wait(), 0) << s.run.stderr_text();
  }
  EXPECT_FALSE(fs::exists(l.work / ".qor"));
}

// An approved plan of two jobs run through the stand-in: the editor answers
// as scenario `scenario` says (none: as the package does).
struct StandinRun {
  Layout l;
  fs::path editor = l.install_editor(l.root / "editors", "2022.3.22f1");
  std::string recipe = R"({"title":"Summer","environment":{"unityVersionConstraint":"2022.3.22f1"}})";
  std::string inputs1 =
      R"({"resolvedSource":{"sourceKind":"generated_vpm","artifactSha256":"Y","warehouseItemId":"W","fallbackUsed":true}})";
  int job_count;
  std::string body;

  // A plan of `jobs` jobs (at least two): j1 declares a source, the others none.
  explicit StandinRun(int jobs = 2) : job_count(jobs) {
    std::string more;
    for (int j = 2; j <= jobs; ++j) {
      more += R"(,{"jobId":"j)" + std::to_string(j) + R"(","kind":"create_toggle","inputs":{}})";
    }
    body = plan_body("p-run", R"(,"environmentId":"env-1","localResolutionId":"lr-1","jobs":[)"
                              R"({"jobId":"j1","kind":"install_outfit","inputs":)" + inputs1 + "}" + more +
                                  R"(],"target":{"resolvedSource":null})");
    write_file(l.work / "Packages/com.nw-d.qor/Editor/Bridge/BridgeEntryPoint.cs", "// entry\n");
    l.recipe(recipe);
    l.plan("p-run", plan_text(body, "approved"));
  }

  // Runs the plan; the task's completion payload and the record.get line,
  // masked: build id "B", command id "J", times "T".
  std::pair<std::string, std::string> run(const std::string& scenario) {
    if (!scenario.empty()) write_file(l.work / ".qor/standin/scenario.json", scenario);
    Session s(l.options({{"QOR_WAREHOUSE_ROOT", (l.root / "warehouse").string()}, {"QOR_UNITY_EDITOR", editor.string()}}));
    const std::string accepted = s.answer("x", "job.execute", R"({"planId":"p-run"})");
    wire_lines::LineMasks masks(l.root.string());
    const std::string task = masks.name_task(accepted, "T1");
    std::vector<std::string> events;
    for (int r = 1; r <= 4; ++r) {
      events.push_back(masks.masked(s.lines.wait_for(R"("taskId":")" + task + R"(","revision":)" + std::to_string(r))));
    }
    std::smatch m;
    const std::string done = events.back();
    EXPECT_TRUE(std::regex_search(done, m, std::regex(R"re("buildId":"([0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12})")re"))) << done;
    const std::string build = m[1].str();
    masks.name(build, "B");
    const std::string record = s.answer("g", "record.get", R"({"buildId":")" + build + "\"}");
    // The command id: the one plan file the run left in the work project.
    std::vector<std::string> commands;
    for (const auto& entry : fs::directory_iterator(l.work / ".qor/bridge")) {
      const std::string name = entry.path().filename().string();
      const std::regex plan_file(R"re(plan-(job-[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12})\.json)re");
      if (std::regex_match(name, m, plan_file)) commands.push_back(m[1].str());
    }
    EXPECT_EQ(commands.size(), 1u);
    if (!commands.empty()) masks.name(commands[0], "J");
    const std::vector<std::string> first = {
        event_line("T1", 1, "T", "c-x", "task.accepted", "queued", "null"),
        event_line("T1", 2, "T", "c-x", "task.stateChanged", "preparing", "null"),
        event_line("T1", 3, "T", "c-x", "task.stateChanged", "running", "null")};
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3), first);
    EXPECT_EQ(s.run.wait(), 0) << s.run.stderr_text();
    const std::string payload_start = R"("state":"succeeded","payload":)";
    const auto at = done.find(payload_start);
    EXPECT_NE(at, std::string::npos) << done;
    EXPECT_EQ(done.substr(0, at), event_line("T1", 4, "T", "c-x", "task.completed", "succeeded", "").substr(0, at));
    return {masks.masked(done).substr(at + payload_start.size()), masks.masked(record)};
  }

  std::string hash() const { return support::sha256_prefixed("{" + body + "}"); }
  std::string other_inputs() const {
    std::string out;
    for (int j = 2; j <= job_count; ++j) out += ",{}";
    return out;
  }

  // The record.get line for the record with these parts.
  std::string record_line(const std::string& status, const std::string& jobs, const std::string& deviations) const {
    return wire.ok("g", R"({"buildId":"B","recordDocument":{"schemaVersion":"0.3","buildId":"B","recipeId":"r-1",)"
                        R"("recipeRevision":1,"planId":"p-run","planHash":")" + hash() +
                            R"(","planSchemaVersion":"0.3","environmentId":"env-1","startedAt":"T","finishedAt":"T",)"
                            R"("status":")" + status + R"(","inputs":{"recipeDigest":")" + support::sha256_prefixed(recipe) +
                            R"(","localResolutionDigest":")" +
                            support::sha256_prefixed(R"({"jobs":[)" + inputs1 + other_inputs() + R"(],"target":null})") +
                            R"(","planHash":")" + hash() + R"("},"jobs":[)" + jobs + R"(],"planDeviations":[)" +
                            deviations + R"(],"recoveryPoints":[],"evidenceSummary":{"evidenceIds":[]}}})");
  }
  std::string job_record(const std::string& id, const std::string& kind, const std::string& status,
                         const std::string& source, const std::string& tail) const {
    return R"({"jobId":")" + id + R"(","kind":")" + kind + R"(","commandId":"J","planHash":")" + hash() +
           R"(","dryRun":false,"replayed":false,"status":")" + status + R"(","resolvedSourceUsed":)" + source +
           R"(,"changedPaths":[],"diagnostics":)" + tail + "}";
  }
};

std::string deviation(const std::string& job, const std::string& kind, const std::string& detail) {
  return R"({"jobId":")" + job + R"(","deviationKind":")" + kind + R"(","detail":")" + detail + "\"}";
}

TEST(ProviderPlanJobs, ApprovedPlanRunsThroughTheStandInEditor) {
  StandinRun r;
  const auto [result, record] = r.run("");
  EXPECT_EQ(result, R"({"buildId":"B","status":"succeeded","jobsRecorded":0,"deviationsRecorded":3}}})");
  EXPECT_EQ(record, r.record_line("succeeded", "",
                                  deviation("j1", "guard_skip", "bridge skipped this job before execution") + "," +
                                      deviation("j2", "guard_skip", "bridge skipped this job before execution") + "," +
                                      deviation("j1", "partial_completion",
                                                "receipt prefix covers 0 of 2 planned jobs (top-level status: succeeded)")));
  // The plan file holds the stored plan, rendered pretty.
  bool found = false;
  for (const auto& entry : fs::directory_iterator(r.l.work / ".qor/bridge")) {
    if (entry.path().filename().string().starts_with("plan-job-")) {
      found = true;
      EXPECT_EQ(read_file(entry.path()).find("\n  \"schemaVersion\": \"0.3\",\n  \"planId\": \"p-run\""), 1u);
    }
  }
  EXPECT_TRUE(found);
}

TEST(ProviderPlanJobs, EditorReportsBecomeDeviations) {
  const std::string original_x = R"({"sourceKind":"original","artifactSha256":"X","warehouseItemId":null})";
  const std::string declared = R"({"sourceKind":"generated_vpm","artifactSha256":"Y","warehouseItemId":"W"})";
  const std::string plain = R"({"sourceKind":"original","artifactSha256":null})";
  struct Case {
    int plan_jobs;
    std::string scenario_result;
    std::string status;
    std::string jobs;
    std::string deviations;
    int job_count;
    int deviation_count;
  };
  const StandinRun probe;  // for the record builders only
  const std::string diag = R"([{"code":"job.broke","severity":"error","message":"broken"}])";
  const Case cases[] = {
      // A failed run of four jobs: executed, failed, then pending steps,
      // which add no guard_skip after the failure.
      {4,
       R"({"status":"failed","diagnostics":)" + diag +
           R"(,"data":{"steps":[{"status":"executed"},{"status":"failed"},{"status":"pending"},{"status":"pending"}]}})",
       "failed",
       probe.job_record("j1", "install_outfit", "succeeded", declared, "[]") + "," +
           probe.job_record("j2", "create_toggle", "failed", plain, diag + R"(,"rejectReason":"job.broke")"),
       deviation("j3", "partial_completion", "receipt prefix covers 2 of 4 planned jobs (top-level status: failed)"),
       2, 1},
      // Three steps for two jobs.
      {2, R"({"data":{"steps":[{"status":"executed"},{"status":"executed"},{"status":"executed"}]}})", "succeeded",
       probe.job_record("j1", "install_outfit", "succeeded", declared, "[]") + "," +
           probe.job_record("j2", "create_toggle", "succeeded", plain, "[]"),
       deviation("j2", "partial_completion",
                 "bridge returned 3 steps but the plan declares 2 jobs; surplus steps have no planned identity"),
       2, 1},
      // The declared source kind was not the one consumed.
      {2, R"({"data":{"steps":[{"status":"executed","resolvedSource":{"sourceKind":"original","artifactSha256":"X"}}]}})",
       "succeeded", probe.job_record("j1", "install_outfit", "succeeded", original_x, "[]"),
       deviation("j1", "source_fallback",
                 "receipt consumed sourceKind=original artifactSha256=X but the plan declares generated_vpm") + "," +
           deviation("j2", "partial_completion",
                     "receipt prefix covers 1 of 2 planned jobs (top-level status: succeeded)"),
       1, 2},
  };
  for (const Case& c : cases) {
    StandinRun r(c.plan_jobs);
    const auto [result, record] = r.run(R"({"result":)" + c.scenario_result + "}");
    EXPECT_EQ(result, R"({"buildId":"B","status":")" + c.status + R"(","jobsRecorded":)" + std::to_string(c.job_count) +
                          R"(,"deviationsRecorded":)" + std::to_string(c.deviation_count) + "}}}");
    // The job records were built over the probe's plan: its hash becomes this plan's.
    std::string jobs = c.jobs;
    for (auto at = jobs.find(probe.hash()); at != std::string::npos; at = jobs.find(probe.hash(), at + r.hash().size())) {
      jobs.replace(at, probe.hash().size(), r.hash());
    }
    EXPECT_EQ(record, r.record_line(c.status, jobs, c.deviations)) << c.scenario_result;
  }
}

}  // namespace
}  // namespace qor::e2e::provider_plan_jobs_test
