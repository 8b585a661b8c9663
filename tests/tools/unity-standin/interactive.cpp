// The stand-in as an interactive editor (started with -projectPath and no
// -executeMethod, or for wyk_ft_patch without -batchmode): the handshake the
// editor package writes once it has loaded, the upload observer's side of the
// wyk-upload exchange, and the face-tracking patch session held open until
// its scenario finishes or cancels it.
//
// <root>/.qor/standin/interactive.json, members all optional:
//   "handshake": "write" (default) | "none" | "stale" (names a process that has
//                ended) ; "handshakeAfterMs": n before it is written
//   "holdMs":    n   the editor stays open at most this long (default 60000);
//                it also ends when <root>/.qor/standin/quit appears
//   "untilQuit": true  no time limit: the editor stays open until quit
//                appears or the project folder is gone
//   "upload":    {"outcome": "succeeded" | "failed" | "cancelled",
//                 "reason", "detail", "blueprintId", "firstUpload",
//                 "stageMs": n (pause after each stage, default 20),
//                 "holdAt": "<stage>" (stays at that stage until cancelled),
//                 "stepUntil": "<folder>" (after writing each stage it writes
//                 <folder>/<stage>.reached and waits, in place of stageMs,
//                 until the test creates <folder>/<stage> or cancels)}
//   "ftPatch":   {"end": "finish" | "cancel", "afterMs": n}; without it the
//                session waits for <root>/.qor/standin/ft-patch.finish or
//                ft-patch.cancel
//   "open":      {"declineSave": true (the user keeps the scene that is open:
//                 the receipt selects nothing), "sdkPanel": false (the SDK
//                 menu item is missing)}
// With WykProductionEntryPoint.cs in the package the editor looks for
// .qor/bridge/wyk-open.json every half second and answers a request of this
// run with wyk-open.result.json; the avatar is selected when the work scene
// holds the owned object the request names.
// Every observed upload request is noted in .qor/standin/uploads.jsonl and
// every progress document in .qor/standin/progress.jsonl. interactive.json is
// read again for each upload.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "standin.h"
#include "support/text.h"
#include "support/time.h"

namespace standin {

namespace {

using Clock = std::chrono::steady_clock;

Value read_json_or(const fs::path& file, Value fallback) {
  auto doc = qor::support::json::parse(read_text(file));
  return doc && doc->is_object() ? *doc : fallback;
}

Value settings(const fs::path& root) {
  return read_json_or(root / ".qor" / "standin" / "interactive.json", Value::object());
}

std::string utc_now() { return qor::support::utc_now_text(); }

// The id of a process that has ended and been collected.
std::int64_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

void write_handshake(const fs::path& root, const std::string& version, std::int64_t pid) {
  Value doc = Value::object();
  doc["schemaVersion"] = "1.0";
  doc["pid"] = pid;
  doc["editorVersion"] = version;
  doc["occurredAt"] = utc_now();
  write_through(root / ".qor" / "bridge" / "handshake.json", qor::support::json::write_pretty(doc), ".pending");
}

bool quit_requested(const fs::path& root) {
  std::error_code ec;
  return fs::exists(root / ".qor" / "standin" / "quit", ec);
}

// The upload observer of one editor session.
class Uploads {
 public:
  explicit Uploads(const fs::path& root) : root_(root), bridge_(root / ".qor" / "bridge") {}

  // One look at the bridge folder; plays a whole upload when one is asked.
  void tick() {
    const fs::path request_file = bridge_ / "wyk-upload.json";
    std::error_code ec;
    if (!fs::is_regular_file(request_file, ec)) return;
    auto parsed = qor::support::json::parse(read_text(request_file));
    if (!parsed || !parsed->is_object()) return;  // tried again on a later tick
    const Value request = *parsed;
    note(request);
    s_ = settings(root_);  // read again for every upload
    const std::string marker(qor::support::trim_white_space(read_text(root_ / ".qor" / "wyk-run.txt")));
    run_id_ = text_of(request, "runId");
    upload_id_ = text_of(request, "uploadId");
    if (text_of(request, "schemaVersion") != "0.1" || upload_id_.empty() ||
        !fs::is_regular_file(root_ / ".qor" / "wyk-run.txt", ec) || marker != run_id_) {
      fs::remove(request_file, ec);  // another run's request: no answer
      return;
    }
    Value result = initial_result();
    if (!(request.contains("rightsConfirmed") && request["rightsConfirmed"] == true)) {
      result["reason"] = "unknown";
      result["detail"] = "The content rights for this upload were not confirmed in QOR.";
    } else if (qor::support::trim_white_space(read_text(bridge_ / "wyk-upload.started")) == upload_id_) {
      result["reason"] = "interrupted";
      result["detail"] = "Unity reloaded while this upload ran. Check the Avatar on VRChat, then upload again.";
    } else {
      play(result);
    }
    write_through(bridge_ / "wyk-upload.result.json", qor::support::json::write_pretty(result), ".pending");
    // The request goes last: whoever waits for it to go finds the markers gone too.
    for (const char* name : {"wyk-upload.started", "wyk-upload.cancel", "wyk-upload.json"}) fs::remove(bridge_ / name, ec);
  }

 private:
  Value initial_result() const {
    Value r = Value::object();
    r["schemaVersion"] = "0.1";
    r["runId"] = run_id_;
    r["uploadId"] = upload_id_;
    r["outcome"] = "failed";
    r["blueprintId"] = "";
    r["reason"] = "";
    r["detail"] = "";
    r["errors"] = Value::array();
    r["firstUpload"] = false;
    r["sceneSaved"] = false;
    r["sdkSignIn"] = "panel";
    r["sdkReview"] = {{"state", "not_run"}, {"platform", ""}, {"overall", ""},
                      {"issues", Value::array()}, {"stats", Value::array()}, {"detail", ""}};
    return r;
  }

  void note(const Value& request) const {
    const fs::path file = root_ / ".qor" / "standin" / "uploads.jsonl";
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::app) << qor::support::json::write_compact(request) << '\n';
  }

  // A cancel counts only when it parses and names this upload.
  bool cancelled() const {
    const Value cancel = read_json_or(bridge_ / "wyk-upload.cancel", Value());
    return cancel.is_object() && text_of(cancel, "uploadId") == upload_id_;
  }

  void stage(const std::string& name, double progress, const std::string& status) const {
    Value p = Value::object();
    p["schemaVersion"] = "0.1";
    p["runId"] = run_id_;
    p["uploadId"] = upload_id_;
    p["stage"] = name;
    p["progress"] = progress;
    p["status"] = status;
    write_through(bridge_ / "wyk-upload.progress.json", qor::support::json::write_pretty(p), ".pending");
    // Every document written, in order, for tests that cannot catch each one.
    std::ofstream(root_ / ".qor" / "standin" / "progress.jsonl", std::ios::binary | std::ios::app)
        << qor::support::json::write_compact(p) << '\n';
  }

  // Waits after a stage; true when a cancel for this upload arrived. At the
  // scenario's holdAt stage it waits for nothing else.
  bool pause_at(const Value& u, const std::string& name) const {
    if (const std::string folder = text_of(u, "stepUntil"); !folder.empty()) {
      const fs::path release = fs::path(folder) / name;
      write_through(release.string() + ".reached", std::to_string(::getpid()));
      std::error_code ec;
      while (!fs::exists(release, ec) && fs::is_directory(root_, ec)) {
        if (cancelled()) return true;
        if (quit_requested(root_)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return cancelled();
    }
    const auto pause = std::chrono::milliseconds(u.value("stageMs", 20));
    const bool hold = text_of(u, "holdAt") == name;
    const auto until = Clock::now() + pause;
    while (hold || Clock::now() < until) {
      if (cancelled()) return true;
      if (quit_requested(root_)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cancelled();
  }

  void play(Value& result) const {
    const Value u = s_.contains("upload") && s_["upload"].is_object() ? s_["upload"] : Value::object();
    const auto cancel = [&](const std::string& detail) {
      result["outcome"] = "cancelled";
      result["reason"] = "cancelled";
      result["detail"] = detail;
    };
    const std::pair<const char*, double> stages[] = {
        {"sdk_panel", -1}, {"sign_in", -1}, {"checking", -1}, {"building", -1}, {"uploading", 0}};
    for (const auto& [name, progress] : stages) {
      if (std::string(name) == "building") write_through(bridge_ / "wyk-upload.started", upload_id_, ".pending");
      stage(name, progress, "");
      if (pause_at(u, name)) return cancel("The upload was cancelled.");
    }
    const std::string outcome = u.value("outcome", std::string("succeeded"));
    if (outcome == "cancelled") return cancel(u.value("detail", std::string("The upload was cancelled in Unity.")));
    if (outcome != "succeeded") {
      result["reason"] = u.value("reason", std::string("upload"));
      result["detail"] = u.value("detail", std::string("The VRChat SDK refused the upload."));
      return;
    }
    stage("uploading", 1, "");
    result["outcome"] = "succeeded";
    // A well-formed Avatar ID unless the scenario names another.
    result["blueprintId"] = u.value("blueprintId", std::string("avtr_5a4d1e00-0000-4000-8000-000000000001"));
    result["firstUpload"] = u.value("firstUpload", false);
    result["sceneSaved"] = result["firstUpload"];
    stage("finishing", 1, "");
  }

  fs::path root_, bridge_;
  Value s_;
  std::string run_id_, upload_id_;  // of the upload being answered
};

// The open hand-off observer: a request of this run opens the work scene,
// selects the owned avatar it names and asks for the SDK panel, then
// answers with a receipt.
class OpenHandoffs {
 public:
  explicit OpenHandoffs(const fs::path& root) : root_(root), bridge_(root / ".qor" / "bridge") {}

  void tick() {
    const fs::path request_file = bridge_ / "wyk-open.json";
    std::error_code ec;
    if (!fs::is_regular_file(request_file, ec)) return;
    auto parsed = qor::support::json::parse(read_text(request_file));
    if (!parsed || !parsed->is_object()) return;  // tried again on a later tick
    const Value request = *parsed;
    fs::remove(request_file, ec);
    const fs::path marker = root_ / ".qor" / "wyk-run.txt";
    const std::string run_id = text_of(request, "runId");
    if (text_of(request, "schemaVersion") != "0.1" || !fs::is_regular_file(marker, ec) ||
        std::string(qor::support::trim_white_space(read_text(marker))) != run_id)
      return;  // another run's request: no answer
    const Value s = settings(root_);
    const Value open = s.contains("open") && s["open"].is_object() ? s["open"] : Value::object();
    bool selected = false;
    bool panel = false;
    if (!open.value("declineSave", false)) {
      // Opening a work scene that is not there fails; the request is gone.
      if (!fs::is_regular_file(root_ / "Assets" / "QOR" / "Production.unity", ec)) return;
      selected = work_scene_holds(root_, text_of(request, "avatarGlobalObjectId"));
      panel = open.value("sdkPanel", true);
    }
    Value receipt = Value::object();
    receipt["schemaVersion"] = "0.1";
    receipt["runId"] = run_id;
    receipt["avatarSelected"] = selected;
    receipt["sdkPanelRequested"] = panel;
    write_through(bridge_ / "wyk-open.result.json", qor::support::json::write_pretty(receipt), ".pending");
  }

 private:
  fs::path root_, bridge_;
};

}  // namespace

int interactive_session(const Args& args, const fs::path& root) {
  const Value s = settings(root);
  const auto start = Clock::now();
  const auto hold = std::chrono::milliseconds(s.value("holdMs", 60000));
  const std::string handshake = s.value("handshake", std::string("write"));
  const auto handshake_after = std::chrono::milliseconds(s.value("handshakeAfterMs", 0));
  // Only the production scripts announce the editor and watch for uploads.
  std::error_code ec;
  const bool package =
      fs::is_regular_file(root / "Packages" / "com.nw-d.qor" / "Editor" / "Wyk" / "WykProductionEntryPoint.Release.cs", ec);
  bool announced = handshake == "none" || !package;
  const bool production =
      fs::is_regular_file(root / "Packages" / "com.nw-d.qor" / "Editor" / "Wyk" / "WykProductionEntryPoint.cs", ec);
  Uploads uploads(root);
  OpenHandoffs opens(root);
  auto next_open_look = start;
  const bool until_quit = s.value("untilQuit", false);
  const auto open = [&] { return until_quit ? fs::is_directory(root, ec) : Clock::now() - start < hold; };
  while (open() && !quit_requested(root)) {
    if (production && Clock::now() >= next_open_look) {
      opens.tick();
      next_open_look = Clock::now() + std::chrono::milliseconds(500);
    }
    if (!announced && Clock::now() - start >= handshake_after) {
      write_handshake(root, editor_version(args.self), handshake == "stale" ? ended_pid() : ::getpid());
      announced = true;
    }
    if (package) uploads.tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

int hold_ft_patch(const fs::path& root, const Value& result, const fs::path& result_path) {
  const Value s = settings(root);
  const Value patch = s.contains("ftPatch") && s["ftPatch"].is_object() ? s["ftPatch"] : Value::object();
  const fs::path folder = root / ".qor" / "standin";
  const auto start = Clock::now();
  const auto after = std::chrono::milliseconds(patch.value("afterMs", 0));
  const std::string planned = text_of(patch, "end");
  std::string end;
  while (end.empty()) {
    std::error_code ec;
    if (!planned.empty() && Clock::now() - start >= after) end = planned;
    if (fs::exists(folder / "ft-patch.finish", ec)) end = "finish";
    if (fs::exists(folder / "ft-patch.cancel", ec)) end = "cancel";
    if (end.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (end != "finish") return 1;  // "Cancel and restore": no result, exit 1
  Value marker = Value::object();
  marker["schemaVersion"] = "0.1";
  marker["runId"] = std::string(qor::support::trim_white_space(read_text(root / ".qor" / "wyk-run.txt")));
  marker["commandId"] = result["commandId"];
  marker["replay"] = "manual";
  marker["appliedAt"] = utc_now();
  write_through(root / "ProjectSettings" / "QOR.FaceTracking.json", qor::support::json::write_pretty(marker));
  Value done = result;
  done["status"] = "succeeded";
  done["changedPaths"] = Value::array({"Assets/QOR/Production.unity", "ProjectSettings/QOR.FaceTracking.json"});
  write_through(result_path, serialize_production_result(done), ".pending");
  return 0;
}

}  // namespace standin
