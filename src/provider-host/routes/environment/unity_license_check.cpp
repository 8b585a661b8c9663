/*
 * Runs the Unity editor once on a small probe project and turns its exit and log into a stored
 * licence state. Starting a check resolves the editor and submits a task; the task body then waits
 * for its turn, prepares the project, tries to get the licensing client running, launches the
 * editor, decides and stores. That order matters: the project must carry the version of the editor
 * that opens it, and the record is timed after the run. The probe project and the record are
 * shared between checks, so the turn is held from preparation until the record is written.
 */
#include "provider-host/routes/environment/unity_license_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>

#include "orchestrator/environment/editor_targets.h"
#include "orchestrator/process/runner.h"
#include "provider-host/routes/environment/unity_license.h"
#include "provider-host/routes/environment/unity_license_probe.h"
#include "support/fs/beneath_root.h"
#include "support/digest.h"
#include "support/ids.h"
#include "support/json/json.h"
#include "support/fs/untrusted_file.h"
#include "support/utf8.h"

namespace qor::host {

namespace {

namespace fs = std::filesystem;
namespace oc = orchestrator;
using oc::AppErrorV1;
using support::json::Value;
using Step = std::expected<void, AppErrorV1>;

// One error stands for every refusal of the folder or project, and std::unexpected lets functions
// with different value types return it.
std::unexpected<AppErrorV1> project_unavailable() {
  return std::unexpected(unity_license_error("project_unavailable"));
}

// The whole regular file `relative` below `dir`; none when it is missing, a
// link, not a regular file (a FIFO never blocks the read), or larger than
// `limit`.
std::optional<std::string> read_small_file(const support::BeneathDir& dir, std::string_view relative,
                                           std::size_t limit) {
  auto bytes = support::read_untrusted_beneath(dir, relative, limit);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The entries of the folder `relative` below `dir`; none when it cannot be
// opened (a link in its place included) or listed.
std::optional<std::vector<support::BeneathEntry>> list_folder(const support::BeneathDir& dir,
                                                              std::string_view relative) {
  auto folder = dir.open_folder(relative);
  if (!folder) return std::nullopt;
  auto entries = folder->list();
  if (!entries) return std::nullopt;
  return std::move(*entries);
}

// True when `relative` below `dir` is a symbolic link, or cannot be looked
// at (a link on the way to it included).
bool linked_or_unknown(const support::BeneathDir& dir, std::string_view relative) {
  // Two levels are tested: a failed look gives true, a name that does not exist gives false, and
  // an existing entry gives true only for a link. A first write to a missing name therefore goes
  // ahead.
  auto st = dir.status(relative);
  return !st || (*st && S_ISLNK((*st)->st_mode));
}

// The license folder, made where missing: it lies in the data folder, which
// is its root; a link in its own place is refused.
std::expected<support::BeneathDir, AppErrorV1> open_license_folder(const support::RootName& data_folder) {
  auto data = support::open_or_make_root(data_folder);
  if (!data) return project_unavailable();
  auto dir = data->make_folders(LICENSE_FOLDER_NAME);
  if (!dir) return project_unavailable();
  return std::move(*dir);
}

// Compares as JSON, so spacing does not matter: { "dependencies": { } } passes, while a second
// top-level key or a single dependency does not.
bool is_empty_dependencies_manifest(const std::string& text) {
  auto value = support::json::parse(text);
  if (!value || !value->is_object() || value->size() != 1) return false;
  const auto it = value->find("dependencies");
  return it != value->end() && it->is_object() && it->empty();
}

// Keeps checks apart: one runs at a time in this process.
class CheckTurn {
 public:
  // Waits for the turn, asking `cancelled` every 100 ms; false when the
  // caller was cancelled first.
  bool acquire(const std::function<bool()>& cancelled) {
    auto busy = busy_.lock();
    for (;;) {
      if (!*busy) {
        *busy = true;
        return true;
      }
      if (cancelled()) return false;
      // The wait is cut at 100 ms because a cancellation does not notify released_. Its result is
      // ignored, since the loop tests the flag again.
      busy.wait_for(released_, std::chrono::milliseconds(100), [&] { return !*busy; });
    }
  }
  // Call only after acquire returned true: the flag has no owner, so a stray release would let a
  // second check in beside the running one.
  void release() {
    *busy_.lock() = false;
    // The guard above was a temporary and is already gone, so woken waiters can take the lock at
    // once.
    released_.notify_all();
  }

 private:
  support::Guarded<bool> busy_{"Unity license check"};
  std::condition_variable released_;
};

CheckTurn& check_turn() {
  // Function-local so that it is built once, on first use, and shared by all callers.
  static CheckTurn turn;
  return turn;
}

// cancelled is kept apart from state because a cancelled run is recorded as unknown while its task
// ends without a result.
struct Outcome {
  UnityLicenseState state = UnityLicenseState::unknown;
  std::optional<std::string> reason;
  bool cancelled = false;
};

constexpr std::string_view CANCELLED_REASON = "The license check was cancelled.";

Value progress(std::string_view stage) {
  Value v = Value::object();
  v["operation"] = LICENSE_CHECK_COMMAND;
  v["stage"] = stage;
  return v;
}

// The order of the tests sets which cause wins: not started, cancelled, timed out, then the log.
// read_log is a callback so that the log is opened only for a run that ended by itself.
Outcome decide(const oc::ProcessResult& run, bool cancel_now, const std::function<CheckLogFinding()>& read_log,
               const UnityLicenseProbe& probe) {
  if (!run) return {UnityLicenseState::unknown, "Unity could not be started."};
  // cancel_now catches a request that arrived when the editor had already ended and the run was
  // not marked cancelled.
  if (run->cancelled || cancel_now) return {UnityLicenseState::unknown, std::string(CANCELLED_REASON), true};
  if (run->timed_out) return {UnityLicenseState::unknown, "Unity did not finish within five minutes."};
  switch (read_log()) {
    case CheckLogFinding::unreadable:
      return {UnityLicenseState::unknown, "Unity's check log could not be read completely."};
    case CheckLogFinding::no_match:
      // Success needs both signs: exit code 0 without a licensing line gives active, exit code 1
      // without one gives unknown. A licensing line overrides even exit code 0.
      if (run->exit_code == 0) return {UnityLicenseState::active, std::nullopt};
      return {UnityLicenseState::unknown, "Unity exited without completing the license check."};
    case CheckLogFinding::licensing_error: break;
  }
  // Observed anew after the run, because the client may have started or stopped since the look
  // before it. The answer separates a missing licence from a client that was not there to serve
  // one.
  const auto client = probe.observe_license_state().licensing_client_running;
  if (!client) return {UnityLicenseState::unknown, "The licensing client could not be observed."};
  return {*client ? UnityLicenseState::not_activated : UnityLicenseState::needs_hub_client, std::nullopt};
}

}  // namespace

std::expected<std::string, AppErrorV1> RuntimeProductionLane::submit_lane_task(oc::TaskSpec spec,
                                                                               oc::CommandIdempotency idempotency) {
  // The guarded value is not used; holding the guard until return is what keeps submissions one at
  // a time.
  auto entries = entries_.lock();
  auto receipt = oc::submit_task_bound(runtime_, std::move(spec), std::move(idempotency), oc::TaskBinding{lane_});
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return std::move(receipt->task_id);
}

Step prepare_probe_project(const support::RootName& data_folder, std::string_view version) {
  // Everything below the license folder is reached through its descriptor,
  // no name on the way followed as a link, so a folder swapped for a link
  // between a look and a write is refused, never written through.
  auto root = open_license_folder(data_folder);
  if (!root) return std::unexpected(root.error());
  auto project = root->status("project");
  if (!project) return project_unavailable();
  // The outer result says whether the look worked, the inner one whether anything is there. An
  // existing folder is used only if it carries the marker, so a foreign folder of that name is
  // left alone.
  if (*project) {
    if (!S_ISDIR((*project)->st_mode)) return project_unavailable();
    // The limit is one byte above the marker: for its 29 bytes, a 30-byte file is still read and
    // then fails the comparison, and a longer one is refused by the limit.
    const auto text = read_small_file(*root, "project/.qor-license-check", LICENSE_CHECK_MARKER.size() + 1);
    if (!text || *text != LICENSE_CHECK_MARKER) return project_unavailable();
  } else if (!root->make_folders("project") ||
             !root->write_file("project/.qor-license-check", LICENSE_CHECK_MARKER, 0644, false)) {
    return project_unavailable();
  }
  for (const char* folder : {"Assets", "Packages", "ProjectSettings", ".qor"}) {
    if (!root->make_folders("project/" + std::string(folder))) return project_unavailable();
  }
  const auto assets = list_folder(*root, "project/Assets");
  if (!assets || !assets->empty()) return project_unavailable();
  const auto packages = list_folder(*root, "project/Packages");
  if (!packages) return project_unavailable();
  for (const auto& entry : *packages) {
    if (entry.type == support::BeneathEntryType::link) return project_unavailable();
    // Unity's package manager writes packages-lock.json itself, so one left by an earlier run is
    // accepted without reading its content.
    if (entry.name != "manifest.json" && entry.name != "packages-lock.json") return project_unavailable();
  }
  const std::string manifest = "project/Packages/manifest.json";
  auto manifest_st = root->status(manifest);
  if (!manifest_st) return project_unavailable();
  if (!*manifest_st) {
    if (!root->write_file(manifest, LICENSE_CHECK_MANIFEST, 0644, false)) return project_unavailable();
  } else {
    const auto text = read_small_file(*root, manifest, 1024 * 1024);
    if (!text || !is_empty_dependencies_manifest(*text)) return project_unavailable();
  }
  // A link in the version file's place is refused rather than replaced.
  const std::string project_version = "project/ProjectSettings/ProjectVersion.txt";
  if (linked_or_unknown(*root, project_version)) return project_unavailable();
  // Written on each call because the accepted editor version can differ from the last one. For
  // 2022.3.22f1 the line is "m_EditorVersion: 2022.3.22f1".
  if (!root->write_file(project_version, "m_EditorVersion: " + std::string(version) + "\n", 0644, false)) {
    return project_unavailable();
  }
  return {};
}

CheckLogFinding classify_check_log(const support::BeneathDir& folder, std::string_view relative) {
  // Opened non-blocking as a regular file only, never through a link; the
  // limit also holds for a log that grows while it is read.
  const auto bytes = support::read_untrusted_beneath(folder, relative, MAX_CHECK_LOG_BYTES);
  if (!bytes) return CheckLogFinding::unreadable;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line may lack a newline. Without the npos case, end + 1 would wrap to 0 and the
    // loop would read the same text forever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!support::is_valid_utf8(line)) return CheckLogFinding::unreadable;
    if (oc::classify_unity_license_line(line)) return CheckLogFinding::licensing_error;
  }
  return CheckLogFinding::no_match;
}

Step store_checked_license(const support::RootName& data_folder, const CheckedLicense& checked) {
  auto root = open_license_folder(data_folder);
  if (!root) return std::unexpected(root.error());
  // A link at the record's name is refused rather than replaced.
  if (linked_or_unknown(*root, "last-check.json")) return project_unavailable();
  if (!root->write_file("last-check.json", write_checked_license_json(checked), 0644, true)) {
    return std::unexpected(unity_license_error("store_failed"));
  }
  return {};
}

oc::TaskBodyResult run_unity_license_check(const UnityLicenseContext& context, const std::string& editor_root,
                                           oc::TaskContext& task) {
  const std::function<bool()> cancelled = [&task] { return oc::is_task_cancel_requested(task); };
  const UnityLicenseProbe& probe = *context.probe;
  // A check cancelled while waiting returns here, before anything is written, so the stored record
  // stays as it was.
  if (!check_turn().acquire(cancelled)) return std::nullopt;
  // Gives the turn back on every way out below, error returns included. It is declared after
  // acquire succeeded, so a caller that never got the turn does not release it.
  struct Release {
    ~Release() { check_turn().release(); }
  } release;

  const auto editor = probe.resolve_check_editor(editor_root);
  if (!editor) return std::unexpected(editor.error());
  if (!context.data_folder) return project_unavailable();
  const support::RootName& data_folder = *context.data_folder;
  const fs::path project = context.license_root() / "project";
  if (auto r = prepare_probe_project(data_folder, editor->version); !r) return std::unexpected(r.error());
  oc::report_task_progress(task, progress("licensing_client"));

  // "!= true" covers both a stopped client and one that could not be observed. The outcome of the
  // start is dropped because the editor runs either way and decide looks at the client again if
  // the log shows a licensing error.
  if (probe.observe_license_state().licensing_client_running != true) (void)probe.ensure_hub_started(cancelled);

  Outcome outcome;
  if (cancelled()) {
    outcome = {UnityLicenseState::unknown, std::string(CANCELLED_REASON), true};
  } else {
    // Starting the Hub can take time, and the editor may have changed meanwhile. A different
    // result ends the check, since the project was prepared for the first one.
    const auto again = probe.resolve_check_editor(editor_root);
    if (!again) return std::unexpected(again.error());
    if (*again != *editor) return std::unexpected(unity_license_error("editor_unavailable"));
    // A new id per run gives each run its own log, so lines from an earlier run cannot be taken
    // for this one. The .qor folder already exists from prepare_probe_project.
    const fs::path log = project / ".qor" / ("check-" + support::new_time_ordered_id() + ".log");
    oc::ChildProcessOptions options = oc::default_child_process_options();
    options.program = editor->executable;
    options.args = {"-batchmode", "-nographics", "-quit", "-projectPath", project.string(), "-logFile", log.string()};
    options.current_dir = project.string();
    // 300 seconds and no remainder; the "five minutes" text in decide must change along with this
    // limit.
    options.time_limit = oc::RunDuration{LICENSE_CHECK_TIME_LIMIT_SECONDS, 0};
    oc::report_task_progress(task, progress("editor"));
    const auto run = context.process_runner->run_with(options, cancelled);
    // The editor gets the log as a full path, but it is read back relative to a newly opened
    // licence folder, so the no-link rule covers this path too.
    const auto read_log = [&] {
      auto folder = open_license_folder(data_folder);
      if (!folder) return CheckLogFinding::unreadable;
      return classify_check_log(*folder, "project/.qor/" + log.filename().string());
    };
    outcome = decide(run, cancelled(), read_log, probe);
  }

  // The clock is read after the run, so a licence file modified while the editor worked is not
  // later than checked_at and the check still counts as fresh in the snapshot.
  const CheckedLicense checked{outcome.state, editor->version, context.clock()};
  // Stored before the cancellation return, so cancelling once the turn was taken replaces an older
  // record with unknown, and a likely_active snapshot then asks for another check.
  if (auto r = store_checked_license(data_folder, checked); !r) return std::unexpected(r.error());
  if (outcome.cancelled) return std::nullopt;
  // An undecided or negative check still completes the task with a result; the warning marks it.
  if (outcome.state != UnityLicenseState::active) oc::mark_task_warning(task);
  Value result = serialize_checked_license(checked);
  result["schemaVersion"] = "0.1";
  // The reason appears in the task result alone; last-check.json is written without it. It is null
  // for active and for both states decided from the licensing client.
  result["reason"] = outcome.reason ? Value(*outcome.reason) : Value(nullptr);
  return result;
}

std::expected<Value, AppErrorV1> start_unity_license_check_task(
    const std::shared_ptr<const UnityLicenseContext>& context, const std::string& editor_root,
    const std::string& correlation_id, const std::string& command_id) {
  const auto lane = context->wyk_production ? context->wyk_production->production_lane() : nullptr;
  if (!lane) return std::unexpected(unity_license_error("unavailable"));
  // Used only to refuse early; the body resolves the editor again because it may run much later.
  if (auto editor = context->probe->resolve_check_editor(editor_root); !editor) {
    return std::unexpected(editor.error());
  }
  oc::TaskSpec spec;
  spec.correlation_id = correlation_id;
  // Captured by value: the body can outlive this call, and the shared pointer keeps the context
  // alive until it is done.
  spec.body = [context, editor_root](oc::TaskContext& task) {
    return run_unity_license_check(*context, editor_root, task);
  };
  // The digest ties the command id to its input: repeating the id with the same root gives the
  // same key, while another root gives a different digest.
  auto task_id = lane->submit_lane_task(
      std::move(spec), oc::CommandIdempotency{std::string(LICENSE_CHECK_COMMAND), command_id,
                                              support::sha256_hex(editor_root)});
  if (!task_id) return std::unexpected(std::move(task_id.error()));
  Value reply = Value::object();
  reply["schemaVersion"] = "0.1";
  reply["taskId"] = std::move(*task_id);
  return reply;
}

}  // namespace qor::host
