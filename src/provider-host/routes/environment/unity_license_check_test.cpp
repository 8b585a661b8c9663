#include "provider-host/routes/environment/unity_license_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "orchestrator/process/runner.h"
#include "orchestrator/task_store/task_rows.h"
#include "orchestrator/task_store/task_transitions.h"
#include "provider-host/faces/runtime_fakes_test_util.h"
#include "provider-host/routes/environment/unity_license.h"
#include "provider-host/routes/environment/unity_license_probe.h"
#include "provider-host/routes/environment/unity_license_test_util.h"
#include "tests/support/standin_hold.h"
#include "tests/support/temp_dir.h"

namespace qor::host::unity_license_check_test {
namespace {

namespace fs = std::filesystem;
namespace oc = orchestrator;
using support::json::Value;
using test_support::TempDir;
using namespace std::chrono_literals;

// The folder the licence folder `licence` lies in, named as a root.
support::RootName folder_holding(const fs::path& licence) { return support::RootName::named(licence.parent_path()); }

// `dir` opened as a root.
support::BeneathDir opened(const TempDir& dir) {
  // ASSERT_TRUE would not compile here, because it returns without a value and this function
  // returns a folder.
  auto folder = support::BeneathDir::open_root(support::RootName::named(dir.path()));
  EXPECT_TRUE(folder);
  return std::move(*folder);
}

// Every path below `root` with the bytes of each file ("<dir>" for folders,
// "-> target" for links, "<fifo>" for FIFOs, which are never opened).
std::map<std::string, std::string> tree(const fs::path& root) {
  // The iterator does not follow folder links by default, so a linked folder appears as one entry
  // and its target is not walked.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    // The link test has to come first: is_directory and is_fifo follow links, so a linked Assets
    // folder would otherwise be listed as "<dir>" and compare equal to a real one.
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "<dir>";
    else if (it->is_fifo()) out[rel] = "<fifo>";
    else out[rel] = TempDir::read(it->path());
  }
  return out;
}

// The "data" folder does not exist beforehand either, so this also covers creating the folders
// above the project.
TEST(UnityLicenseProbeProject, FirstCheckCreatesTheProject) {
  TempDir dir;
  const fs::path root = dir / "data/unity-license";
  ASSERT_TRUE(prepare_probe_project(folder_holding(root), "2022.3.22f1"));
  // The whole tree is compared, not just the expected names, so a leftover temporary file would
  // fail the test as surely as a missing one.
  const std::map<std::string, std::string> want = {
      {"project", "<dir>"},
      {"project/.qor-license-check", "QOR Unity license check v0.1\n"},
      {"project/Assets", "<dir>"},
      {"project/Packages", "<dir>"},
      {"project/Packages/manifest.json", "{\"dependencies\":{}}\n"},
      {"project/ProjectSettings", "<dir>"},
      {"project/ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n"},
      {"project/.qor", "<dir>"}};
  EXPECT_EQ(tree(root), want);
  // A later check keeps the project and rewrites only the version file.
  dir.write("data/unity-license/project/Packages/packages-lock.json", "{}");
  // The lock file written above must be accepted although it was not there after the first call.
  // The other version, 2022.3.22f1c1, makes the rewrite visible.
  ASSERT_TRUE(prepare_probe_project(folder_holding(root), "2022.3.22f1c1"));
  EXPECT_EQ(TempDir::read(root / "project/ProjectSettings/ProjectVersion.txt"), "m_EditorVersion: 2022.3.22f1c1\n");
}

// Each case starts from a project that was just accepted and applies one fault, so the refusal can
// be laid to that fault. The second call asks for a different version, which means that a version
// file written before the refusal would show up as a changed tree.
TEST(UnityLicenseProbeProject, RefusesAnythingNotOursAndChangesNothing) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& project)> fault;
  };
  // The marker cases differ from the accepted marker by one digit or by the final line feed, which
  // pins an exact comparison of its bytes. The Assets cases show that even an empty file or folder
  // there is enough for a refusal.
  const std::vector<Case> cases = {
      {"foreign folder", [](const fs::path& p) { fs::remove(p / ".qor-license-check"); }},
      {"other marker", [](const fs::path& p) { test_support::write_file(p / ".qor-license-check", "QOR Unity license check v0.2\n"); }},
      {"marker without line feed", [](const fs::path& p) { test_support::write_file(p / ".qor-license-check", "QOR Unity license check v0.1"); }},
      {"a file in Assets", [](const fs::path& p) { test_support::write_file(p / "Assets/a.cs", ""); }},
      {"a folder in Assets", [](const fs::path& p) { fs::create_directory(p / "Assets/Sub"); }},
      {"a third file in Packages", [](const fs::path& p) { test_support::write_file(p / "Packages/extra.json", "{}"); }},
      {"changed manifest", [](const fs::path& p) { test_support::write_file(p / "Packages/manifest.json", R"({"dependencies":{"a":"1"}})"); }},
      {"manifest not JSON", [](const fs::path& p) { test_support::write_file(p / "Packages/manifest.json", "{"); }},
      {"linked manifest", [](const fs::path& p) {
         // The link leads to an existing file inside the project, so the case does not depend on a
         // dangling link.
         fs::remove(p / "Packages/manifest.json");
         fs::create_symlink(p / "ProjectSettings/ProjectVersion.txt", p / "Packages/manifest.json");
       }},
      {"linked Assets", [](const fs::path& p) {
         // fs::remove deletes a folder only when it is empty, which Assets is in a freshly
         // prepared project.
         fs::remove(p / "Assets");
         fs::create_directory_symlink(p / "ProjectSettings", p / "Assets");
       }},
      {"FIFO marker", [](const fs::path& p) {
         fs::remove(p / ".qor-license-check");
         // A plain blocking open of a FIFO for reading waits for a writer, so code that opened the
         // marker that way would hang here instead of failing. The assertion leaves only this
         // lambda, not the test.
         ASSERT_EQ(::mkfifo((p / ".qor-license-check").c_str(), 0600), 0);
       }},
      {"FIFO manifest", [](const fs::path& p) {
         fs::remove(p / "Packages/manifest.json");
         ASSERT_EQ(::mkfifo((p / "Packages/manifest.json").c_str(), 0600), 0);
       }},
      {"linked Packages", [](const fs::path& p) {
         // The moved folder keeps its accepted manifest, so following the link would find nothing
         // wrong with the contents.
         fs::rename(p / "Packages", p / "Packages.moved");
         fs::create_directory_symlink(p / "Packages.moved", p / "Packages");
       }},
      {"linked version file", [](const fs::path& p) {
         // Writing the version through this link would overwrite the marker, and the tree
         // comparison would catch that because it holds the marker's bytes.
         fs::remove(p / "ProjectSettings/ProjectVersion.txt");
         fs::create_symlink(p / ".qor-license-check", p / "ProjectSettings/ProjectVersion.txt");
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path root = dir / "unity-license";
    ASSERT_TRUE(prepare_probe_project(folder_holding(root), "2022.3.22f1"));
    c.fault(root / "project");
    // The snapshot is taken after the fault, so it is the damaged project that must stay exactly
    // as it was, without any repair.
    const auto before = tree(root);
    const auto r = prepare_probe_project(folder_holding(root), "2022.3.22f1c1");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, "qor.unity_license.project_unavailable") << c.what;
    EXPECT_EQ(tree(root), before) << c.what;
  }
  // The project folder itself linked elsewhere.
  TempDir dir;
  // The target is an empty folder, where a project could well be created. It must still be empty
  // afterwards, which shows that nothing was written through the link.
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "unity-license");
  fs::create_directory_symlink(dir / "elsewhere", dir / "unity-license/project");
  EXPECT_FALSE(prepare_probe_project(folder_holding(dir / "unity-license"), "2022.3.22f1"));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// The manifest is compared by its parsed value, so other spacing is accepted. The file must also
// keep its own bytes rather than be put back into the compact form.
TEST(UnityLicenseProbeProject, ManifestEqualAsJsonIsKept) {
  TempDir dir;
  const fs::path root = dir / "unity-license";
  ASSERT_TRUE(prepare_probe_project(folder_holding(root), "2022.3.22f1"));
  const std::string spaced = "{\n  \"dependencies\" : { }\n}";
  test_support::write_file(root / "project/Packages/manifest.json", spaced);
  ASSERT_TRUE(prepare_probe_project(folder_holding(root), "2022.3.22f1"));
  EXPECT_EQ(TempDir::read(root / "project/Packages/manifest.json"), spaced);
}

TEST(UnityLicenseCheckLog, FindsTheLicensingLines) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string bytes;
    CheckLogFinding want;
  };
  // One byte short of the limit, so the cases below land exactly on the edge: with one line feed
  // the log is MAX_CHECK_LOG_BYTES long and is still read, with two it is one byte over and counts
  // as unreadable.
  const std::string big(MAX_CHECK_LOG_BYTES - 1, 'x');
  // Matching is case-sensitive, works anywhere in a line and needs no final line feed. Lines are
  // judged in order: invalid UTF-8 before a match makes the log unreadable, while a match found
  // first stands even if bad bytes follow it.
  const std::vector<Case> cases = {
      {"clean", "Loading\r\nExiting batchmode successfully now!\n", CheckLogFinding::no_match},
      {"no ULF", "a\r\n[Licensing::Module] No ULF license found.\r\n", CheckLogFinding::licensing_error},
      {"not active", "License is not active", CheckLogFinding::licensing_error},
      {"no valid", "x No valid Unity Editor license found y\n", CheckLogFinding::licensing_error},
      {"other case", "no ulf license found\n", CheckLogFinding::no_match},
      {"bad UTF-8 first", "\xff\xfe\nNo ULF license found\n", CheckLogFinding::unreadable},
      {"bad UTF-8 after the match", "No ULF license found\n\xff\n", CheckLogFinding::licensing_error},
      {"8 MiB", big + "\n", CheckLogFinding::no_match},
      {"8 MiB + 1", big + "\n\n", CheckLogFinding::unreadable},
      {"empty", "", CheckLogFinding::no_match},
  };
  for (const auto& c : cases) {
    dir.write("check.log", c.bytes);
    EXPECT_EQ(classify_check_log(opened(dir), "check.log"), c.want) << c.what;
  }
  EXPECT_EQ(classify_check_log(opened(dir), "missing.log"), CheckLogFinding::unreadable);
  // The last case left check.log empty, which was just classified as no_match, so an unreadable
  // result here comes from the link and not from the contents.
  fs::create_symlink(dir / "check.log", dir / "linked.log");
  EXPECT_EQ(classify_check_log(opened(dir), "linked.log"), CheckLogFinding::unreadable);
  EXPECT_EQ(classify_check_log(opened(dir), "."), CheckLogFinding::unreadable);
  // With no writer on the FIFO, a blocking open would hang the test, so the classifier has to turn
  // the file down without waiting on it.
  ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);
  EXPECT_EQ(classify_check_log(opened(dir), "fifo.log"), CheckLogFinding::unreadable);
}

TEST(UnityLicenseStore, ReplacesTheLastCheckThroughAFreshFile) {
  TempDir dir;
  const fs::path root = dir / "unity-license";
  const CheckedLicense c{UnityLicenseState::active, "2022.3.22f1", "2026-03-01T12:00:00.000Z"};
  // A file another name shares is replaced, never written through.
  dir.write("elsewhere.json", "the user's own file");
  fs::create_directories(root);
  // Both names now share one inode, so truncating and writing last-check.json in place would also
  // destroy elsewhere.json. Only a new file put under the name leaves the other one alone.
  fs::create_hard_link(dir / "elsewhere.json", root / "last-check.json");
  ASSERT_TRUE(store_checked_license(folder_holding(root), c));
  EXPECT_EQ(TempDir::read(root / "last-check.json"),
            R"({"state":"active","editorVersion":"2022.3.22f1","checkedAt":"2026-03-01T12:00:00.000Z"})");
  EXPECT_EQ(TempDir::read(dir / "elsewhere.json"), "the user's own file");
  // Reading back gives an equal value, so the stored text keeps all that CheckedLicense compares.
  EXPECT_EQ(read_last_check(folder_holding(root)), c);

  // A link is treated differently from a hard link: it is refused with project_unavailable, and
  // its target stays untouched. The folder further down gives store_failed instead, so callers can
  // tell the two apart.
  fs::remove(root / "last-check.json");
  fs::create_symlink(dir / "elsewhere.json", root / "last-check.json");
  const auto r = store_checked_license(folder_holding(root), c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "qor.unity_license.project_unavailable");
  EXPECT_EQ(TempDir::read(dir / "elsewhere.json"), "the user's own file");
  fs::remove(root / "last-check.json");
  fs::create_directory(root / "last-check.json");  // cannot be replaced
  EXPECT_EQ(store_checked_license(folder_holding(root), c).error().code, "qor.unity_license.store_failed");
}

// --- the check on a task-runtime lane -----------------------------------------

class FakeProbe final : public UnityLicenseProbe {
 public:
  // Returned for each accepted root; CheckFixture fills it in before a check is submitted.
  CheckEditor editor;
  // 1 running, 0 not running, -1 not observable.
  std::atomic<int> client{1};
  // Mutable because the probe's methods are const, and atomic because the task may call them on
  // another thread than the one the test reads from.
  mutable std::atomic<int> hub_starts{0};

  // With client at -1 the flag stays unset, which is how a check sees that the client could not be
  // observed, as opposed to false for a client that is not running.
  LicenseObservation observe_license_state() const override {
    LicenseObservation o;
    if (client >= 0) o.licensing_client_running = client == 1;
    return o;
  }
  // Testing only the prefix is deliberate for the replay test: "/editors/2022.3.22f1/" with a
  // trailing slash is accepted too and gives a second, different request for the same editor.
  // "/editors/2022.3.6f1" is refused.
  std::expected<CheckEditor, oc::AppErrorV1> resolve_check_editor(const std::string& root) const override {
    if (!root.starts_with("/editors/2022.3.22f1")) return std::unexpected(unity_license_error("editor_unavailable"));
    return editor;
  }
  // Reports that no hub was started, so the checks with a missing client must carry on without
  // one.
  bool ensure_hub_started(const std::function<bool()>&) const override {
    ++hub_starts;
    return false;
  }
};

// A runner whose runs a test scripts; counts runs that overlap.
class ScriptedRunner final : public oc::ProcessRunner {
 public:
  using Script = std::function<oc::ProcessResult(const oc::ChildProcessOptions&, const std::function<bool()>&)>;
  // Set this before a check is submitted: run_with calls it unconditionally, and calling an empty
  // std::function throws.
  Script script;
  mutable std::atomic<int> running{0};
  mutable std::atomic<int> most{0};
  mutable std::vector<oc::ChildProcessOptions> seen;  // written by one run at a time

  oc::ProcessResult run(const oc::ChildProcessOptions& o) const override { return run_with(o, [] { return false; }); }
  oc::ProcessResult run_with(const oc::ChildProcessOptions& o, const std::function<bool()>& cancel) const override {
    const int now = ++running;
    // Raises the recorded maximum without a lock. A failed exchange reloads m, so the loop either
    // tries again or stops because another run has stored a value at least as high. With most at 1
    // and now at 2 it stores 2; with most at 3 it does nothing.
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    seen.push_back(o);
    // The script runs while this run is still counted, so a script that sleeps keeps the run open
    // long enough for an overlap to be noticed.
    auto r = script(o, cancel);
    --running;
    return r;
  }
};

// Left as constructed it hands out a null lane, which the refusal test uses for routes that cannot
// run tasks.
struct Lanes final : WykProductionRoutes {
  std::shared_ptr<ProductionLane> lane;
  std::shared_ptr<ProductionLane> production_lane() const override { return lane; }
};

// Members are destroyed in reverse order, so the temporary folder, declared first, outlives the
// store and the runtime that keep their files in it.
struct CheckFixture {
  TempDir dir;
  std::shared_ptr<oc::SqliteTaskStore> store;
  oc::TaskRuntimeHandle runtime;
  std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
  std::shared_ptr<UnityLicenseContext> context = std::make_shared<UnityLicenseContext>();

  // The stand-in editor is installed only for the real runner; a scripted
  // runner never starts the executable.
  explicit CheckFixture(std::shared_ptr<const oc::ProcessRunner> runner, unsigned capacity = 1) {
    // Anything that is not a ScriptedRunner counts as real, including ShortLimitRunner, which does
    // launch the executable. This has to be worked out before the runner is moved into the context
    // below.
    const bool real_runner = std::dynamic_pointer_cast<const ScriptedRunner>(runner) == nullptr;
    auto s = oc::SqliteTaskStore::create(support::RootName::named(dir / "tasks.db"));
    EXPECT_TRUE(s && oc::task_store_open(**s));
    store = std::shared_ptr<oc::SqliteTaskStore>(std::move(*s));
    runtime = testing::new_test_runtime(store);
    auto routes = std::make_shared<Lanes>();
    routes->lane = std::make_shared<RuntimeProductionLane>(runtime, *oc::new_task_lane(capacity));
    const fs::path exe = real_runner ? testing::install_standin_editor(dir / "editors", "2022.3.22f1") / "Editor/Unity"
                                     : fs::path("/editors/2022.3.22f1/Editor/Unity");
    probe->editor = CheckEditor{exe.string(), "2022.3.22f1"};
    // The data folder is the temporary folder itself, so license_root, the project and
    // last-check.json all lie inside it and vanish with it.
    context->data_folder = support::RootName::named(dir.path());
    context->probe = probe;
    context->process_runner = std::move(runner);
    // A fixed time lets the tests compare whole JSON texts, checkedAt included.
    context->clock = [] { return std::string("2026-03-01T12:00:00.000Z"); };
    context->wyk_production = routes;
  }
  // The body runs before any member is destroyed, so the runtime is settled while its store and
  // folder still exist.
  ~CheckFixture() {
    context.reset();
    testing::settle_runtime(runtime);
  }
  fs::path project() const { return context->license_root() / "project"; }
  // Makes the probe project ours and gives the stand-in its scenario.
  void scenario(const std::string& json) {
    // The scenario makes the project folder exist before the first check, and a project folder
    // without the marker is refused as foreign, so the marker has to be written along with it.
    test_support::write_file(project() / ".qor-license-check", std::string(LICENSE_CHECK_MARKER));
    test_support::write_file(project() / ".qor/standin/scenario.json", json);
  }
  std::expected<Value, oc::AppErrorV1> start(const std::string& command_id,
                                             const std::string& editor = "/editors/2022.3.22f1") {
    return start_unity_license_check_task(context, editor, "corr-7", command_id);
  }
  // On a refusal it records the failure and returns an empty id, so the caller goes on to fail its
  // own checks instead of dereferencing an error.
  std::string submit(const std::string& command_id) {
    auto r = start(command_id);
    EXPECT_TRUE(r) << (r ? "" : r.error().code);
    return r ? (*r)["taskId"].get<std::string>() : "";
  }
  // Polls the store until the task is in a terminal state. A lookup that fails or finds nothing
  // counts as not finished yet, and after 20 seconds the test fails and gets a default task.
  oc::StoredTask finished(const std::string& id) {
    std::optional<oc::StoredTask> task;
    EXPECT_TRUE(testing::wait_until(
        [&] {
          auto t = oc::task_store_get_task(*store, id);
          if (t && *t && oc::task_state_is_terminal((*t)->state)) task = **t;
          return task.has_value();
        },
        20s));
    return task.value_or(oc::StoredTask{});
  }
  std::string last_check() const { return TempDir::read(context->license_root() / "last-check.json"); }
};

std::string result_text(const oc::StoredTask& t) {
  return t.result ? support::json::write_compact(*t.result) : "<none>";
}

TEST(UnityLicenseCheck, RunsTheStandInEditorOnTheProbeProject) {
  CheckFixture f(std::make_shared<oc::SystemProcessRunner>());
  // Exit code 0 together with a licensing line shows that the log outweighs the exit code: the
  // result is not_activated, not active.
  f.scenario(R"({"log":[{"line":"[Licensing::Module] No ULF license found."}],"exitCode":0})");
  const auto reply = f.start("check-1");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["schemaVersion"], "0.1");
  const auto task = f.finished((*reply)["taskId"].get<std::string>());
  EXPECT_EQ(task.state, oc::TaskState::succeeded_with_warnings);
  EXPECT_EQ(task.correlation_id, "corr-7");
  EXPECT_EQ(result_text(task), R"({"state":"not_activated","editorVersion":"2022.3.22f1",)"
                               R"("checkedAt":"2026-03-01T12:00:00.000Z","schemaVersion":"0.1","reason":null})");
  EXPECT_EQ(f.last_check(), R"({"state":"not_activated","editorVersion":"2022.3.22f1","checkedAt":"2026-03-01T12:00:00.000Z"})");
  EXPECT_EQ(f.probe->hub_starts, 0) << "the licensing client already ran";

  // The editor's command line, as the stand-in recorded it.
  const auto runs = support::json::parse(TempDir::read(f.project() / ".qor/standin/runs.jsonl"));
  ASSERT_TRUE(runs);
  const auto& args = (*runs)["args"];
  // Stops the test before args[6] is read from a shorter array.
  ASSERT_EQ(args.size(), 7u);
  const std::string project = f.project().string();
  // The log's name differs from check to check, so it is taken from the recorded arguments and
  // then tested for its folder, prefix and suffix.
  const std::string log = args[6].get<std::string>();
  EXPECT_EQ(args, Value({"-batchmode", "-nographics", "-quit", "-projectPath", project, "-logFile", log}));
  EXPECT_TRUE(log.starts_with(project + "/.qor/check-") && log.ends_with(".log")) << log;
  EXPECT_EQ(TempDir::read(log), "[Licensing::Module] No ULF license found.\n") << "logs are kept";
  EXPECT_EQ((*runs)["credentials"], Value::array());

  // Reads the task's events from the start and keeps just the progress ones, in order. The
  // licensing_client stage is reported even though the client was already running and no hub had
  // to be started.
  auto events = oc::task_store_events_after(*f.store, task.task_id, 0);
  ASSERT_TRUE(events);
  std::vector<std::string> progress;
  for (const auto& e : *events)
    if (e.kind == oc::TaskEventKind::progress) progress.push_back(support::json::write_compact(e.payload));
  EXPECT_EQ(progress, (std::vector<std::string>{
                          R"({"operation":"environment.checkUnityLicense","stage":"licensing_client"})",
                          R"({"operation":"environment.checkUnityLicense","stage":"editor"})"}));
}

// Without an exit code it stands for an editor that was killed.
oc::ProcessResult exited(std::optional<std::int32_t> code) {
  oc::ChildProcessOutput out;
  out.exit_code = code;
  return out;
}

TEST(UnityLicenseCheck, OutcomeOfTheEditorRun) {
  struct Case {
    const char* what;
    std::optional<std::string> log;  // none: the editor wrote no log
    int client;
    oc::ProcessResult run;
    const char* state;
    const char* reason;  // JSON
  };
  oc::ChildProcessOutput timed_out;
  timed_out.timed_out = true;
  const std::string no_ulf = "No ULF license found\n";
  // The rows follow the order of precedence. A failed start, a time limit and an unreadable log
  // each end as unknown. A licensing line then makes the client decide: "No ULF license found"
  // with client 1 gives not_activated, a matching line with client 0 gives needs_hub_client, and
  // with -1 unknown. Only without such a line does the exit code count, and then only 0 means
  // active.
  const std::vector<Case> cases = {
      {"not started", std::nullopt, 1, std::unexpected(oc::ProcessError{oc::ProcessError::Kind::os, 2, "missing"}),
       "unknown", R"("Unity could not be started.")"},
      {"time limit", std::nullopt, 1, timed_out, "unknown", R"("Unity did not finish within five minutes.")"},
      {"no log", std::nullopt, 1, exited(0), "unknown", R"("Unity's check log could not be read completely.")"},
      {"8 MiB + 1 log", std::string(MAX_CHECK_LOG_BYTES, 'x') + "\n", 1, exited(0), "unknown",
       R"("Unity's check log could not be read completely.")"},
      {"clean, exit 0", "Exiting batchmode\n", 1, exited(0), "active", "null"},
      {"clean, exit 1", "Exiting batchmode\n", 1, exited(1), "unknown",
       R"("Unity exited without completing the license check.")"},
      {"clean, killed", "", 1, exited(std::nullopt), "unknown",
       R"("Unity exited without completing the license check.")"},
      {"no ULF, client running", no_ulf, 1, exited(1), "not_activated", "null"},
      {"no ULF, exit 0", no_ulf, 1, exited(0), "not_activated", "null"},
      {"not active, client missing", "License is not active\n", 0, exited(0), "needs_hub_client", "null"},
      {"no valid licence, client unknown", "No valid Unity Editor license found\n", -1, exited(1), "unknown",
       R"("The licensing client could not be observed.")"},
  };
  for (const auto& c : cases) {
    auto runner = std::make_shared<ScriptedRunner>();
    // The argument at index 6 is the log path, so the script writes the log where the check will
    // look for it. Without a log text the file is never made, which is the "no log" case.
    runner->script = [&c](const oc::ChildProcessOptions& o, const std::function<bool()>&) {
      if (c.log) test_support::write_file(o.args.at(6), *c.log);
      return c.run;
    };
    CheckFixture f(runner);
    // Set before the submission, since the task may observe the client as soon as it starts.
    f.probe->client = c.client;
    const auto task = f.finished(f.submit("k"));
    const bool active = std::string(c.state) == "active";
    EXPECT_EQ(task.state, active ? oc::TaskState::succeeded : oc::TaskState::succeeded_with_warnings) << c.what;
    EXPECT_EQ(result_text(task), std::string(R"({"state":")") + c.state +
                                     R"(","editorVersion":"2022.3.22f1","checkedAt":"2026-03-01T12:00:00.000Z",)"
                                     R"("schemaVersion":"0.1","reason":)" + c.reason + "}")
        << c.what;
    EXPECT_EQ(f.last_check(), std::string(R"({"state":")") + c.state +
                                  R"(","editorVersion":"2022.3.22f1","checkedAt":"2026-03-01T12:00:00.000Z"})")
        << c.what;
    // A client that cannot be observed is treated like a missing one: one attempt to start the hub
    // is made for 0 and for -1, none for 1.
    EXPECT_EQ(f.probe->hub_starts, c.client == 1 ? 0 : 1) << c.what;
    ASSERT_EQ(runner->seen.size(), 1u) << c.what;
    EXPECT_EQ(runner->seen[0].program, f.probe->editor.executable);
    EXPECT_EQ(runner->seen[0].current_dir, f.project().string());
    // 300 seconds are the five minutes named in the time limit's reason.
    EXPECT_EQ(runner->seen[0].time_limit, (oc::RunDuration{300, 0}));
    EXPECT_EQ(runner->seen[0].remove_env, oc::default_child_process_options().remove_env);
  }
}

// The real runner with the time limit cut short, so the hanging stand-in is
// stopped as it would be after five minutes.
class ShortLimitRunner final : public oc::ProcessRunner {
 public:
  mutable oc::RunDuration asked;
  oc::ProcessResult run(const oc::ChildProcessOptions& o) const override { return run_with(o, [] { return false; }); }
  oc::ProcessResult run_with(const oc::ChildProcessOptions& o, const std::function<bool()>& cancel) const override {
    // Keeps the limit the check asked for before it is shortened, so the test can verify the 300
    // seconds without waiting for them.
    asked = o.time_limit;
    auto shorter = o;
    shorter.time_limit = oc::RunDuration{1, 0};
    return oc::SystemProcessRunner().run_with(shorter, cancel);
  }
};

TEST(UnityLicenseCheck, HangingEditorIsStoppedAtTheTimeLimit) {
  auto runner = std::make_shared<ShortLimitRunner>();
  CheckFixture f(runner);
  f.scenario(R"({"log":[{"line":"Loading"}],"sleepMs":60000})");
  const auto task = f.finished(f.submit("k"));
  EXPECT_EQ(runner->asked, (oc::RunDuration{300, 0}));
  EXPECT_EQ(task.state, oc::TaskState::succeeded_with_warnings);
  EXPECT_EQ((*task.result)["reason"], "Unity did not finish within five minutes.");
}

TEST(UnityLicenseCheck, CancellationWhileTheEditorRuns) {
  CheckFixture f(std::make_shared<oc::SystemProcessRunner>());
  // The editor is held open and never let go: only the cancellation ends it.
  const test_support::StandinHold held(f.project() / ".qor/standin/never");
  f.scenario(R"({"holds":[)" + held.entry("open") + "]}");
  const std::string id = f.submit("k");
  // Waits until the editor has reached the hold. A cancellation sent earlier could meet a task
  // that has not started its editor yet, which is another path.
  ASSERT_NE(held.wait_reached(), 0);
  ASSERT_TRUE(oc::request_task_cancellation(*f.runtime, id));
  const auto task = f.finished(id);
  EXPECT_EQ(task.state, oc::TaskState::cancelled);
  // A cancelled task carries no result, yet the check still stores its outcome: last-check.json
  // says unknown.
  EXPECT_FALSE(task.result);
  EXPECT_EQ(f.last_check(), R"({"state":"unknown","editorVersion":"2022.3.22f1","checkedAt":"2026-03-01T12:00:00.000Z"})");
}

TEST(UnityLicenseCheck, SubmissionRefusalsAndReplay) {
  auto runner = std::make_shared<ScriptedRunner>();
  runner->script = [](const oc::ChildProcessOptions& o, const std::function<bool()>&) {
    test_support::write_file(o.args.at(6), "");
    return exited(0);
  };
  CheckFixture f(runner);
  const auto refused = f.start("k0", "/editors/2022.3.6f1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "qor.unity_license.editor_unavailable");
  // The editor is resolved before a task is made, so a refused editor leaves nothing in the store.
  auto listed = oc::task_store_list_tasks(*f.store);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty()) << "no task for an unusable editor";

  const std::string first = f.submit("k1");
  f.finished(first);
  EXPECT_EQ(f.submit("k1"), first) << "a repeated command id replays its receipt";
  // The trailing slash makes this a different request that the fake probe still accepts, so the
  // refusal comes from reusing "k1" for it and not from the editor.
  const auto conflict = f.start("k1", "/editors/2022.3.22f1/");
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().code, "qor.task.idempotency_conflict");
  EXPECT_EQ(runner->seen.size(), 1u) << "no second check";

  f.context->wyk_production = std::make_shared<Lanes>();  // routes without a lane
  const auto unavailable = f.start("k2");
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().code, "qor.unity_license.unavailable");
  EXPECT_EQ(unavailable.error().category, oc::ErrorCategory::unavailable);
}

TEST(UnityLicenseCheck, ChecksSubmittedTogetherNeverOverlap) {
  auto runner = std::make_shared<ScriptedRunner>();
  runner->script = [](const oc::ChildProcessOptions& o, const std::function<bool()>&) {
    // Holds each run open for 200 ms. Runs that ended at once might never meet, and the test would
    // pass without proving anything.
    std::this_thread::sleep_for(200ms);
    test_support::write_file(o.args.at(6), "");
    return exited(0);
  };
  CheckFixture f(runner, 3);  // the lane would let them run together
  const std::string a = f.submit("a");
  const std::string b = f.submit("b");
  const std::string c = f.submit("c");
  for (const auto& id : {a, b, c}) EXPECT_EQ(f.finished(id).state, oc::TaskState::succeeded);
  EXPECT_EQ(runner->seen.size(), 3u);
  // The lane has room for three, so a maximum of 1 shows that the check itself keeps its runs
  // apart.
  EXPECT_EQ(runner->most, 1);
}

}  // namespace
}  // namespace qor::host
