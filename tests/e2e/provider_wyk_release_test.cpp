// The release methods of the wyk.production. family through the real
// provider, on a line prepared and assembled by the stand-in editor: the
// release state before and after a turntable bake, the baked frames, an
// upload through the stand-in's upload observer, and the refusals of the
// release methods' own checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/json/json.h"
#include "tests/support/standin_hold.h"
#include "wire_lines.h"
#include "wyk_production_road.h"

namespace qor::e2e::provider_wyk_release_test {
namespace {

namespace fs = std::filesystem;
using support::json::Value;
using namespace wyk_production_road;

// Every frame the stand-in bakes is this 1x1 PNG.
constexpr const char* kStandinFrame =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgAAIAAAUAAen63NgAAAAASUVORK5CYII=";
// The Avatar ID the stand-in's upload reports.
constexpr const char* kStandinBlueprint = "avtr_5a4d1e00-0000-4000-8000-000000000001";

// The refusal line of request `id` carrying the sentence `detail`.
std::string refusal(const wire_lines::Frames& frames, const std::string& id, const std::string& code,
                    const std::string& detail) {
  std::string line = frames.failure(id, "qor.wyk_production." + code, "validation", "errors.wykProduction.failed");
  // The text goes in before the last three characters, which must be the closing braces of nested
  // objects: a line ending in "failed"}}} then ends in "failed","params":{"detail":"..."}}}}. No
  // escaping is done, so the detail must not contain quotes or backslashes.
  line.insert(line.size() - 3, R"(,"params":{"detail":")" + detail + "\"}");
  return line;
}

std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Text that does not parse and members that are not strings both give an empty result. The stage
// loop of the upload test uses this to pass over events without a stage, so a member that is
// really empty cannot be told from a missing one.
std::string member_text(const std::string& line, const char* pointer) {
  auto parsed = support::json::parse(line);
  if (!parsed) return "";
  const Value& v = (*parsed)[Value::json_pointer(pointer)];
  return v.is_string() ? v.get<std::string>() : "";
}

// A line assembled through the provider, its work project and masks.
struct ReleaseLine {
  // The order of these members matters, because they are initialised from top to bottom: the
  // session needs the setup, and the line needs both. Destruction runs the other way round.
  RoadSetup setup;
  RoadSession s{setup};
  // All of the preparation and assembly happens in this initialiser. An empty run_id means it did
  // not succeed, so each test asserts on that before doing anything else.
  RoadLine line = take_line_through_assembly(setup, s);
  wire_lines::LineMasks masks{setup.root().string()};

  // The run ID differs from run to run; masking it as RUN lets the expected lines be written out
  // literally.
  ReleaseLine() { masks.name(line.run_id, "RUN"); }
  fs::path project() const { return setup.production() / "projects" / line.run_id; }
  // A bare member without a leading comma, ready to be the first one passed to RoadSession::query
  // or command; further members are appended with their own comma.
  std::string run_member() const { return R"("runId":")" + line.run_id + "\""; }
  // The stand-in's interactive editor settings for the work project.
  void interactive(const std::string& settings) const {
    // An output stream does not create directories, so the folder has to exist before the file is
    // opened. Each call replaces the settings as a whole.
    fs::create_directories(project() / ".qor/standin");
    std::ofstream(project() / ".qor/standin/interactive.json") << settings;
  }
  // An editor holds the project's lock file locked while it runs.
  bool editor_open() const {
    const int fd = ::open((project() / "Temp" / "UnityLockfile").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // No lock file that can be opened counts as no editor.
    if (fd < 0) return false;
    // Tries to take the lock without waiting. Failure means another process holds it; on success
    // this process holds it for a moment, until the close below releases it.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  }
  // Ends an interactive stand-in on the work project, if one runs.
  void quit_editor() const {
    // The file's presence is the signal, so it is written empty.
    std::ofstream(project() / ".qor/standin/quit") << "";
    // Polls for at most 200 times 50 ms, about ten seconds, then returns even if the editor is
    // still open. With no editor running it returns at once.
    for (int i = 0; i < 200 && editor_open(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // This body runs before any member is destroyed, so the session and its directories still exist
  // while the editor shuts down. The check on run_id matters because with an empty ID project()
  // would be the folder that holds all projects.
  ~ReleaseLine() {
    if (!line.run_id.empty()) quit_editor();
  }
};

// One test on purpose: each part builds on the state left by the one before, from an empty release
// through the bake to the upload, and assembling a line is repeated for each ReleaseLine.
TEST(ProviderWykRelease, BakeFramesAndUploadThroughTheStandin) {
  ReleaseLine r;
  ASSERT_FALSE(r.line.run_id.empty());
  auto& s = r.s;
  const std::string run = r.run_member();

  // Nothing baked or uploaded yet.
  EXPECT_EQ(r.masks.masked(s.answer("st1", "wyk.production.releaseState", RoadSession::query(run))),
            s.frames.ok("st1", R"({"schemaVersion":"0.1","runId":"RUN","turntable":null,"uploads":[],"editorOpen":false})"));

  // The bake: a receipt naming its task, then the task in the lane.
  const std::string baking = s.answer("bake", "wyk.production.bakeTurntable", RoadSession::command(run));
  // The task ID is read from the unmasked answer and must be registered before masked() can turn
  // it into BAKE.
  const std::string bake_task = member_text(baking, "/payload/value/task");
  ASSERT_FALSE(bake_task.empty()) << baking;
  r.masks.name(bake_task, "BAKE");
  EXPECT_EQ(r.masks.masked(baking),
            s.frames.ok("bake", R"({"schemaVersion":"0.1","operation":"wyk.production.bakeTurntable","runId":"RUN","task":"BAKE"})"));
  const std::vector<std::string> bake_events = s.task_events(bake_task);
  // Covers the fixed indices used below: three opening events, one progress event and the closing
  // one.
  ASSERT_GE(bake_events.size(), 5u);
  for (std::size_t i = 0; i < bake_events.size(); ++i) {
    // The correlation ID is "c-" followed by the ID of the request that started the task, here
    // "bake".
    EXPECT_EQ(member_text(bake_events[i], "/payload/correlationId"), "c-bake") << bake_events[i];
  }
  // The number at the end of frameId and eventId equals the revision, which starts at 1 and rises
  // by one with each event.
  const std::vector<std::string> head = {
      R"({"frameVersion":"0.1","frameId":"sqlite-BAKE-1","kind":"event","payload":{"contractVersion":"0.1","eventId":"sqlite-BAKE-1","taskId":"BAKE","revision":1,"occurredAt":"T","correlationId":"c-bake","kind":"task.accepted","state":"queued","payload":null}})",
      R"({"frameVersion":"0.1","frameId":"sqlite-BAKE-2","kind":"event","payload":{"contractVersion":"0.1","eventId":"sqlite-BAKE-2","taskId":"BAKE","revision":2,"occurredAt":"T","correlationId":"c-bake","kind":"task.stateChanged","state":"preparing","payload":null}})",
      R"({"frameVersion":"0.1","frameId":"sqlite-BAKE-3","kind":"event","payload":{"contractVersion":"0.1","eventId":"sqlite-BAKE-3","taskId":"BAKE","revision":3,"occurredAt":"T","correlationId":"c-bake","kind":"task.stateChanged","state":"running","payload":null}})",
  };
  for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(r.masks.masked(bake_events[i]), head[i]);
  // Matches up to the step name, leaving the rest of the progress payload unchecked.
  EXPECT_NE(r.masks.masked(bake_events[3]).find(
                R"("kind":"task.progressed","state":"running","payload":{"operation":"wyk.production","runId":"RUN","step":"turntable",)"),
            std::string::npos)
      << bake_events[3];
  const std::string last = r.masks.masked(bake_events.back());
  EXPECT_NE(last.find(R"("correlationId":"c-bake","kind":"task.completed","state":"succeeded",)"
                      R"("payload":{"schemaVersion":"0.1","operation":"wyk.production","runId":"RUN"}}})"),
            std::string::npos)
      << last;
  // The stand-in wrote its sixty frames.
  const fs::path turntables = r.project() / ".qor/turntables";
  // Adds up the PNG files of all folders under turntables, so leftovers of a second bake would
  // push the total past 60.
  std::size_t frames = 0;
  for (const auto& folder : fs::directory_iterator(turntables)) {
    for (const auto& file : fs::directory_iterator(folder.path())) frames += file.path().extension() == ".png" ? 1 : 0;
  }
  EXPECT_EQ(frames, 60u);

  EXPECT_EQ(r.masks.masked(s.answer("st2", "wyk.production.releaseState", RoadSession::query(run))),
            s.frames.ok("st2", R"({"schemaVersion":"0.1","runId":"RUN","turntable":{"frames":60,"size":512,)"
                               R"("bakedAt":"T","current":true},"uploads":[],"editorOpen":false})"));
  for (const char* index : {"0", "59"}) {
    const std::string id = std::string("f") + index;
    EXPECT_EQ(r.masks.masked(s.answer(id, "wyk.production.turntableFrame",
                                      RoadSession::query(run + R"(,"index":)" + index))),
              s.frames.ok(id, std::string(R"({"schemaVersion":"0.1","runId":"RUN","index":)") + index +
                                  R"(,"mediaType":"image/png","data":")" + kStandinFrame + "\"}"));
  }
  // 60 is the first index past the end. 3.0 lies within the range but is not written as an
  // integer, and is refused with the same sentence.
  for (const char* index : {"60", "-1", "3.0"}) {
    const std::string id = std::string("bad") + index;
    EXPECT_EQ(s.answer(id, "wyk.production.turntableFrame", RoadSession::query(run + R"(,"index":)" + index)),
              refusal(s.frames, id, "params_invalid", "A turntable frame index is 0 to 59."))
        << index;
  }

  // The upload, under a name of 64 characters outside ASCII; the stand-in
  // editor opens for it and waits at each stage until its event is out.
  const fs::path steps = r.setup.root() / "upload-steps";
  fs::create_directories(steps);
  // Must be in place before the upload request opens the editor. untilQuit keeps that editor
  // running after the upload, which is why the last state reports editorOpen as true and why the
  // destructor has to end it.
  r.interactive(R"({"untilQuit": true, "upload": {"stepUntil": ")" + steps.string() + R"("}})");
  // Exactly the longest name allowed. At 192 bytes in UTF-8 it passes only if the limit counts
  // characters.
  const std::string name = repeat("\u3042", 64);
  const std::string uploading =
      s.answer("up", "wyk.production.upload",
               RoadSession::command(run + R"(,"avatarName":")" + name + R"(","rightsConfirmed":true)"));
  const std::string upload_task = member_text(uploading, "/payload/value/task");
  ASSERT_FALSE(upload_task.empty()) << uploading;
  r.masks.name(upload_task, "UP");
  EXPECT_EQ(r.masks.masked(uploading),
            s.frames.ok("up", R"({"schemaVersion":"0.1","operation":"wyk.production.upload","runId":"RUN","task":"UP"})"));
  // For each stage the test first sees the event and then lets the editor go on, so a fast editor
  // cannot run past a stage before it is reported. "finishing" has no hold and is therefore not
  // waited for.
  for (const char* stage : {"sdk_panel", "sign_in", "checking", "building", "uploading"}) {
    const std::string shown = s.wait_for(R"("upload":{"stage":")" + std::string(stage) + "\"");
    EXPECT_FALSE(shown.empty()) << stage;
    if (!shown.empty()) s.kept.push_back(shown);  // taken again with the task's events below
    // Released even when the event did not show up, so that a failed expectation does not leave
    // the editor waiting at this stage.
    test_support::StandinHold(steps / stage).release();
  }
  const std::vector<std::string> upload_events = s.task_events(upload_task);
  ASSERT_FALSE(upload_events.empty());
  // The stages the upload observer reported, in its order, each once.
  std::vector<std::string> stages;
  for (const auto& event : upload_events) {
    const std::string stage = member_text(event, "/payload/payload/upload/stage");
    if (stage.empty()) continue;
    EXPECT_NE(r.masks.masked(event).find(
                  R"("kind":"task.progressed","state":"running","payload":{"operation":"wyk.production","runId":"RUN",)"
                  R"("stage":"upload","name":"Build and upload with the VRChat SDK","upload":{"stage":")" + stage + "\""),
              std::string::npos)
        << event;
    // A stage may report progress several times; neighbours that repeat are folded, so building,
    // building, uploading becomes building, uploading. A stage that came back later would stay in
    // the list and fail the order check.
    if (stages.empty() || stages.back() != stage) stages.push_back(stage);
  }
  const std::vector<std::string> order = {"sdk_panel", "sign_in", "checking", "building", "uploading", "finishing"};
  // Five and not six, because "finishing" may pass without an event of its own.
  EXPECT_GE(stages.size(), 5u) << ::testing::PrintToString(stages);
  // The search resumes after the previous match, so stages may be skipped but not reversed. After
  // sdk_panel and checking the search starts at building; a sign_in arriving then is not found and
  // fails.
  auto at = order.begin();
  for (const auto& stage : stages) {
    at = std::find(at, order.end(), stage);
    EXPECT_NE(at, order.end()) << ::testing::PrintToString(stages);
    if (at != order.end()) ++at;
  }
  // Frame number and revision of the last event both equal the number of events, so none was lost
  // or counted twice, including those put back into s.kept.
  EXPECT_EQ(r.masks.masked(upload_events.back()),
            R"({"frameVersion":"0.1","frameId":"sqlite-UP-)" + std::to_string(upload_events.size()) +
                R"(","kind":"event","payload":{"contractVersion":"0.1","eventId":"sqlite-UP-)" +
                std::to_string(upload_events.size()) + R"(","taskId":"UP","revision":)" +
                std::to_string(upload_events.size()) +
                R"(,"occurredAt":"T","correlationId":"c-up","kind":"task.completed","state":"succeeded","payload":{"schemaVersion":"0.1","operation":"wyk.production","runId":"RUN"}}})");
  // The stand-in was asked for this name; the record ends as it answered.
  std::ifstream asked_file(r.project() / ".qor/standin/uploads.jsonl");
  std::string asked;
  // Reads the first record; the file holds one JSON object per line.
  std::getline(asked_file, asked);
  EXPECT_EQ(member_text(asked, "/avatarName"), name) << asked;
  // The upload ID is "upload-" plus the task ID, which the mask turns into upload-UP. The
  // turntable is still current, so uploading did not make it stale.
  EXPECT_EQ(r.masks.masked(s.answer("st3", "wyk.production.releaseState", RoadSession::query(run))),
            s.frames.ok("st3", R"({"schemaVersion":"0.1","runId":"RUN","turntable":{"frames":60,"size":512,)"
                               R"("bakedAt":"T","current":true},"uploads":[{"uploadId":"upload-UP","avatarName":")" +
                                   name + R"(","startedAt":"T","endedAt":"T","state":"succeeded","stage":"finishing",)"
                                          R"("progress":1.0,"status":"","blueprintId":")" +
                                   kStandinBlueprint +
                                   R"(","firstUpload":false,"reason":null,"detail":"","errors":[],"sdkSignIn":"panel"}],)"
                                   R"("editorOpen":true})"));
}

TEST(ProviderWykRelease, RefusalsOfTheReleaseChecks) {
  // A line of its own that was never baked, which the turntable_missing case below requires.
  ReleaseLine r;
  ASSERT_FALSE(r.line.run_id.empty());
  auto& s = r.s;
  const std::string run = r.run_member();
  // Leaves the params object open; each case adds its last members and the closing brace.
  const std::string upload_head = R"(,"kind":"command","params":{"schemaVersion":"0.1",)" + run;
  const std::string rights = "Confirm that you have the rights to upload this content.";
  const std::string name = "Give the Avatar a name of 1 to 64 characters.";
  struct Case {
    std::string method, members, code, detail;
  };
  // Upload checks unknown keys first, then the rights, then the name. Only a JSON true counts as
  // confirmation: "true" and 1 are refused. With the rights confirmed, a name of 7 is reported as
  // missing, not as invalid. 65 characters is one more than the other test uploads, and a leading
  // space is refused too. Index "0" fails for its type, while 0 passes that check and finds no
  // turntable.
  const std::vector<Case> cases{
      // The rights come before the name, which is not even read.
      {"wyk.production.upload", upload_head + R"(,"avatarName":7,"rightsConfirmed":false})", "rights_unconfirmed", rights},
      {"wyk.production.upload", upload_head + R"(,"avatarName":7,"rightsConfirmed":"true"})", "rights_unconfirmed", rights},
      {"wyk.production.upload", upload_head + R"(,"avatarName":7,"rightsConfirmed":1})", "rights_unconfirmed", rights},
      // A fifth key is answered before anything else.
      {"wyk.production.upload", upload_head + R"(,"avatarName":7,"rightsConfirmed":false,"extra":true})",
       "params_invalid", "Unknown keys or unsupported production version."},
      {"wyk.production.upload", upload_head + R"(,"avatarName":7,"rightsConfirmed":true})", "params_invalid",
       "Missing avatarName."},
      {"wyk.production.upload", upload_head + R"(,"avatarName":")" + repeat("\u3042", 65) + R"(","rightsConfirmed":true})",
       "avatar_name_invalid", name},
      {"wyk.production.upload", upload_head + R"(,"avatarName":" Avatar","rightsConfirmed":true})",
       "avatar_name_invalid", name},
      {"wyk.production.releaseState", RoadSession::command(run), "params_invalid",
       "Production method kind does not match its operation."},
      {"wyk.production.bakeTurntable", RoadSession::query(run), "params_invalid",
       "Production method kind does not match its operation."},
      {"wyk.production.bakeTurntable", R"(,"kind":"command","params":[])", "params_invalid", "Missing params."},
      {"wyk.production.releaseState", RoadSession::query(R"("runId":"")"), "params_invalid", "Missing runId."},
      {"wyk.production.turntableFrame", RoadSession::query(run + R"(,"index":"0")"), "params_invalid",
       "A turntable frame index is 0 to 59."},
      {"wyk.production.turntableFrame", RoadSession::query(run + R"(,"index":0)"), "turntable_missing",
       "This Avatar has no turntable yet."},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "r" + std::to_string(++n);
    EXPECT_EQ(s.answer(id, c.method, c.members), refusal(s.frames, id, c.code, c.detail)) << c.method << c.members;
  }
  // Nothing was started: the lane is empty and the line has no release.
  const Value listed = s.value("l", "wyk.production.list", RoadSession::query());
  // Compared with an empty array, so a missing or null member would fail as well.
  EXPECT_EQ(listed["running"], Value::array());
  EXPECT_EQ(listed["queued"], Value::array());
  // The refused uploads left no record behind, and no editor was opened for them.
  EXPECT_EQ(r.masks.masked(s.answer("st", "wyk.production.releaseState", RoadSession::query(run))),
            s.frames.ok("st", R"({"schemaVersion":"0.1","runId":"RUN","turntable":null,"uploads":[],"editorOpen":false})"));
}

}  // namespace
}  // namespace qor::e2e::provider_wyk_release_test
