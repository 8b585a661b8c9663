// The editor hand-off with pinned handles: handshake decoding, the reader's
// acceptance rule, the half-second wait on a fake clock, the error texts, the
// focus rule on a fake desktop and the system probe and spawner.

#include "unity-bridge/editor_handoff.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "orchestrator/process/process_identity.h"
#include "tests/support/hostile_files.h"
#include "unity-bridge/bridge_test_util.h"

namespace qor::bridge::editor_handoff_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The parser settles shape alone. A version of "1.1" or a pid of 0 still decodes, because refusing
// those is the reader's job, which ReaderTakesOnlyALiveOneZeroFile covers.
TEST(EditorHandshakeTest, DecodingTable) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The pid rows sit on both edges of an unsigned 32-bit number: 0 and 4294967295 decode, while -1
  // and 4294967296 are refused rather than wrapped into some other process's id. The array form
  // has no names to match, so three values instead of four is a failure.
  const Case cases[] = {
      {R"({"schemaVersion":"1.0","pid":42,"editorVersion":"2022.3.22f1","occurredAt":"t"})", true},
      {" \n{\"schemaVersion\":\"1.0\",\"pid\":42,\"editorVersion\":\"v\",\"occurredAt\":\"t\"}\r\n\t", true},
      {R"({"schemaVersion":"1.0","pid":42,"editorVersion":"v","occurredAt":"t","note":"hello"})", true},
      {R"({"schemaVersion":"1.1","pid":42,"editorVersion":"v","occurredAt":"t"})", true},  // decodes; the reader refuses it
      {R"({"schemaVersion":"1.0","pid":0,"editorVersion":"v","occurredAt":"t"})", true},
      {R"({"schemaVersion":"1.0","pid":4294967295,"editorVersion":"v","occurredAt":"t"})", true},
      {R"(["1.0",42,"v","t"])", true},
      {R"({"schemaVersion":"1.0","pid":-1,"editorVersion":"v","occurredAt":"t"})", false},
      {R"({"schemaVersion":"1.0","pid":4294967296,"editorVersion":"v","occurredAt":"t"})", false},
      {R"({"schemaVersion":"1.0","pid":"12","editorVersion":"v","occurredAt":"t"})", false},
      {R"({"schemaVersion":"1.0","pid":42,"pid":43,"editorVersion":"v","occurredAt":"t"})", false},
      {R"({"schemaVersion":"1.0","pid":42,"editorVersion":"v"})", false},
      {R"({"schemaVersion":1.0,"pid":42,"editorVersion":"v","occurredAt":"t"})", false},
      {R"({"schemaVersion":"1.0","pid":42,"editorVersion":"v","occurredAt":"t"} x)", false},
      {R"({"schemaVersion":"1.0","pid":42,"editorVersion":"v","occurredAt":"t"}{})", false},
      {R"({"schemaVersion":"1.0","pid":42,"edit)", false},
      {R"(["1.0",42,"v"])", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_editor_handshake(c.text).has_value(), c.ok) << c.text;
  // The array form carries no member names, so comparing the whole struct pins the order of the
  // four values as well as their content.
  const auto h = parse_editor_handshake(R"(["1.0",42,"2022.3.22f1","2026-12-17T10:00:00Z"])");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (EditorHandshake{"1.0", 42, "2022.3.22f1", "2026-12-17T10:00:00Z"}));
}

TEST(EditorHandshakeTest, DurationAndErrorTexts) {
  using D = orchestrator::RunDuration;
  // The unit is the largest one that leaves a whole part of at least one: 1'500'000 ns is "1.5ms",
  // and 999'999'999 ns is still under a second, so it stays in ms with six decimals. Zero reaches
  // no larger unit and falls through to "0ns". Trailing zeros of the fraction are dropped, but
  // leading ones must stay, as in "1.000000001s".
  const std::pair<D, const char*> cases[] = {
      {{900, 0}, "900s"},      {{2, 500'000'000}, "2.5s"}, {{0, 1'500'000}, "1.5ms"}, {{0, 20'000}, "20µs"},
      {{0, 7}, "7ns"},         {{1, 1}, "1.000000001s"},   {{0, 0}, "0ns"},           {{0, 999'999'999}, "999.999999ms"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(duration_text(d), text);

  // Each kind fills just the members its text uses; here io and editor_path keep their defaults
  // and must not show up in the message.
  EditorHandoffError timeout{.kind = EditorHandoffError::Kind::handshake_timeout, .waited = {900, 0}};
  EXPECT_EQ(timeout.display(),
            "editor handshake did not arrive within 900s; process state is unknown and never guessed");
  // The error number 13 does not appear in the expected text: display() prints the message of the
  // IoError and nothing else from it.
  EditorHandoffError io{.kind = EditorHandoffError::Kind::io, .io = {IoErrorKind::other, 13, "read x: Permission denied"}};
  EXPECT_EQ(io.display(), "handoff io error: read x: Permission denied");
}

// A clock that moves only when slept on, and a probe that answers from a set.
struct FakeClock final : EditorClock {
  // Mutable because the clock's interface is const. The start value is large enough that a test
  // can set the clock back by seconds without the unsigned number going below zero.
  mutable std::uint64_t now = 1'700'000'000'000;
  mutable std::vector<std::uint64_t> sleeps;  // nanoseconds asked each time
  // Runs after the sleep has been recorded and the time moved on, so a hook sees the time at which
  // the waiter wakes and may change it again before the next poll.
  std::function<void(std::size_t)> on_sleep;  // called with the sleep's number, from 1
  std::uint64_t now_millis() const override { return now; }
  void sleep(std::uint64_t seconds, std::uint32_t nanos) const override {
    sleeps.push_back(seconds * 1'000'000'000 + nanos);
    // Whole milliseconds, as now_millis() reports them: a sleep of 500'000'000 ns adds 500, and a
    // remainder below one millisecond is dropped.
    now += seconds * 1000 + nanos / 1'000'000;
    if (on_sleep) on_sleep(sleeps.size());
  }
};
// Ignores the check it is given, so tests using it exercise the file and version rules and the pid
// alone; the program and start-time rules are tested against the system probe further down.
struct FakeProbe final : ProcessProbe {
  std::set<std::uint32_t> alive;
  const FakeClock* clock = nullptr;
  // A question needs a pid, so a poll that finds no decodable handshake leaves no entry. A test
  // that counts polls this way must first write a handshake that decodes.
  mutable std::vector<std::uint64_t> asked_at;  // the clock's time at each question
  bool is_process_alive(std::uint32_t pid, const EditorProcessCheck&) const override {
    if (clock) asked_at.push_back(clock->now);
    return alive.contains(pid);
  }
};
// Fails each start, so a test built on Host cannot launch a real process by accident.
struct NoSpawn final : ProcessSpawner {
  std::expected<std::uint32_t, IoError> spawn(const std::string&, const std::vector<std::string>&) const override {
    return std::unexpected(IoError{IoErrorKind::other, 0, "not here"});
  }
};
struct NoFocus final : WindowFocus {
  std::optional<std::string> focus_editor_window(std::uint32_t) const override { return "editor_window_not_found"; }
};

// Member order matters: clock and probe are passed to host's initialiser and dir to root's, so
// they must be declared first. The fakes are shared with host, which is why a test can change them
// after construction and have the next poll see it.
struct Host {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
  EditorHost host{std::make_shared<NoSpawn>(), clock, probe, std::make_shared<NoFocus>()};
  TempDir dir;
  fs::path root = dir.path() / "project";

  // The probe borrows the clock through a plain pointer; the clock member keeps it alive for as
  // long as this Host exists.
  Host() { probe->clock = clock.get(); }
  void write(const std::string& text) const {
    const fs::path file = editor_handshake_path(root);
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next poll. Truncating matters when a shorter case follows a longer one, since leftover bytes
    // would make the file undecodable.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }
};

// The version is pasted in without escaping, so it must not contain quotes or backslashes.
std::string handshake(const std::string& version, std::uint32_t pid) {
  return R"({"schemaVersion":")" + version + R"(","pid":)" + std::to_string(pid) +
         R"(,"editorVersion":"2022.3.22f1","occurredAt":"2026-12-17T10:00:00.0000000Z"})";
}

TEST(EditorHandshakeTest, ReaderTakesOnlyALiveOneZeroFile) {
  Host h;
  h.probe->alive = {42};
  // Comparing with nullopt demands a successful read that found nothing; an io error would fail
  // this line too.
  EXPECT_EQ(h.host.poll_editor_handshake(testing::open_test_root(h.root), {}), std::nullopt);  // no .qor at all
  fs::create_directories(h.root);
  std::ofstream(h.root / ".qor") << "a file where a folder should be";
  EXPECT_EQ(h.host.poll_editor_handshake(testing::open_test_root(h.root), {}), std::nullopt);  // ENOTDIR counts as not found
  fs::remove(h.root / ".qor");

  // Cutting at 30 characters ends the text at `"pid":4`, like a file caught half written. That has
  // to read as "nothing yet" and not as an error, or a wait would stop while the editor is still
  // writing.
  const std::pair<std::string, bool> cases[] = {
      {handshake("1.0", 42), true},          {handshake("1.1", 42), false}, {handshake("1", 42), false},
      {handshake("1.0", 43), false},         {handshake("1.0", 0), false},  {handshake("1.0", 42).substr(0, 30), false},
      {"[\"1.0\",42,\"v\",\"t\"]", true},
  };
  for (const auto& [text, taken] : cases) {
    h.write(text);
    const auto got = h.host.poll_editor_handshake(testing::open_test_root(h.root), {});
    // Refusal is an empty value, not an error, so the two layers are checked separately: first
    // that the read succeeded, then whether it held a handshake.
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->has_value(), taken) << text;
  }
  h.write(handshake("1.0", 42));
  EXPECT_EQ(**h.host.poll_editor_handshake(testing::open_test_root(h.root), {}),
            (EditorHandshake{"1.0", 42, "2022.3.22f1", "2026-12-17T10:00:00.0000000Z"}));
  EXPECT_TRUE(fs::exists(editor_handshake_path(h.root)));  // never deleted
}

// The limit is tested after a poll, so a 2 s limit gives five polls with four sleeps between them:
// the poll at 2000 ms still happens, then the elapsed time has reached the limit and no further
// sleep follows.
TEST(EditorHandshakeTest, WaitPollsEveryHalfSecondUntilTheLimit) {
  Host h;
  h.write(handshake("1.0", 77));  // a process that is not running
  const std::uint64_t start = h.clock->now;
  const auto got = h.host.wait_for_editor_handshake(testing::open_test_root(h.root), {2, 0}, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, EditorHandoffError::Kind::handshake_timeout);
  EXPECT_EQ(got.error().waited, (orchestrator::RunDuration{2, 0}));
  EXPECT_EQ(got.error().display(),
            "editor handshake did not arrive within 2s; process state is unknown and never guessed");
  std::vector<std::uint64_t> polls;
  for (auto t : h.probe->asked_at) polls.push_back(t - start);
  EXPECT_EQ(polls, (std::vector<std::uint64_t>{0, 500, 1000, 1500, 2000}));
  // The parentheses matter: this is four elements of 500'000'000, where braces would make a list
  // of the two numbers.
  EXPECT_EQ(h.clock->sleeps, (std::vector<std::uint64_t>(4, 500'000'000)));
}

TEST(EditorHandshakeTest, WaitTakesAHandshakeWrittenDuringASleep) {
  Host h;
  h.probe->alive = {42};
  // The file appears during the second sleep, so the polls at 0 and 500 ms find nothing and the
  // third takes it. Two sleeps in total show that the rest of the 900 s is not waited out.
  h.clock->on_sleep = [&](std::size_t n) {
    if (n == 2) h.write(handshake("1.0", 42));
  };
  const auto got = h.host.wait_for_editor_handshake(testing::open_test_root(h.root), {900, 0}, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pid, 42u);
  EXPECT_EQ(h.clock->sleeps.size(), 2u);

  // One already there is taken without sleeping.
  Host present;
  present.probe->alive = {42};
  present.write(handshake("1.0", 42));
  // With a limit of zero this succeeds only because the poll comes before the limit is looked at.
  ASSERT_TRUE(present.host.wait_for_editor_handshake(testing::open_test_root(present.root), {0, 0}, {}));
  EXPECT_TRUE(present.clock->sleeps.empty());
}

TEST(EditorHandshakeTest, WaitEndsAtOnceOnAReadError) {
  Host h;
  fs::create_directories(editor_handshake_path(h.root));  // a folder in the file's place
  const auto got = h.host.wait_for_editor_handshake(testing::open_test_root(h.root), {900, 0}, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, EditorHandoffError::Kind::io);
  EXPECT_TRUE(got.error().display().starts_with("handoff io error: ")) << got.error().display();
  EXPECT_TRUE(h.clock->sleeps.empty());

  // A clock that goes back counts as no time passed.
  Host back;
  // The first sleep moves the clock to +500 ms and the hook then puts it at -9500 ms. Reaching
  // +1000 ms takes 21 more sleeps, 22 in all. Were the unsigned difference to wrap instead of
  // counting as zero, the wait would time out right after the first sleep.
  back.clock->on_sleep = [&](std::size_t n) { back.clock->now -= n == 1 ? 10'000 : 0; };
  const auto timed_out = back.host.wait_for_editor_handshake(testing::open_test_root(back.root), {1, 0}, {});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(back.clock->sleeps.size(), 22u);  // 10 s back and 1 s forward in half seconds
}

struct FakeDesktop final : DesktopWindows {
  std::vector<DesktopWindow> windows;
  bool refuse = false;
  // Records restore and foreground requests in one list, so that their order can be checked too.
  mutable std::vector<std::string> calls;
  std::vector<DesktopWindow> top_level_windows() const override { return windows; }
  void restore(std::uint64_t w) const override { calls.push_back("restore " + std::to_string(w)); }
  bool set_foreground(std::uint64_t w) const override {
    calls.push_back("foreground " + std::to_string(w));
    return !refuse;
  }
};

TEST(EditorFocusTest, FirstVisibleWindowOfTheProcess) {
  FakeDesktop d;
  // Window 1 is hidden and window 2 belongs to another process, so 3 is the first match. It is
  // minimised and must be restored before the foreground request; window 4 also qualifies but is
  // left alone.
  d.windows = {{1, 42, false, false}, {2, 7, true, false}, {3, 42, true, true}, {4, 42, true, false}};
  EXPECT_EQ(focus_first_visible_window(d, 42), std::nullopt);
  EXPECT_EQ(d.calls, (std::vector<std::string>{"restore 3", "foreground 3"}));

  d.calls.clear();
  d.refuse = true;
  EXPECT_EQ(focus_first_visible_window(d, 7), "os_denied_foreground");
  EXPECT_EQ(d.calls, (std::vector<std::string>{"foreground 2"}));

  // The desktop still refuses here, so "editor_window_not_found" together with no calls shows that
  // a hidden window is never even asked for.
  d.windows = {{1, 42, false, false}};
  d.calls.clear();
  EXPECT_EQ(focus_first_visible_window(d, 42), "editor_window_not_found");
  EXPECT_TRUE(d.calls.empty());
  EXPECT_EQ(default_bridge_context().focus_editor(static_cast<std::uint32_t>(::getpid())), "editor_window_not_found");
}

// A handshake counts only for a process that can be the hand-off's editor:
// pid 1, or an editor process that started before the request, never does.
TEST(EditorHostSystemTest, AHandshakeOfAnotherProcessIsRefused) {
  TempDir dir;
  const fs::path root = dir.path() / "project";
  const EditorHost host = default_bridge_context();
  const auto write = [&](std::uint32_t pid) {
    fs::create_directories(editor_handshake_path(root).parent_path());
    std::ofstream(editor_handshake_path(root), std::ios::trunc) << handshake("1.0", pid);
  };
  // An "editor" that was already running before the request.
  const pid_t earlier = ::fork();
  // The child must leave through _exit if the exec fails; returning would run the rest of the test
  // program a second time.
  if (earlier == 0) {
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(earlier, 0);
  fs::path editor;
  // Until the exec has happened, the link still names the test program, so the loop waits for the
  // name to become "sleep", for about a second at most (500 tries of 2 ms). A failed read gives an
  // empty path and is tried again.
  for (int i = 0; i < 500 && (editor.empty() || editor.filename() != "sleep"); ++i) {
    std::error_code ec;
    editor = fs::read_symlink("/proc/" + std::to_string(earlier) + "/exe", ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Process start times are kept in coarse ticks, and a start equal to the request counts as not
  // earlier. The pause puts the request clearly after the start.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const std::uint64_t requested = orchestrator::process_clock_now();

  // The same process is refused with a request time and taken without one, so the start time alone
  // decides between those two rows; the "/bin/sh" row changes just the program.
  const struct {
    const char* name;
    std::uint32_t pid;
    EditorProcessCheck check;
    bool taken;
  } cases[] = {
      {"pid 1", 1, {editor, std::nullopt}, false},
      {"pid 1 after the request", 1, {editor, requested}, false},
      {"an editor started before the request", static_cast<std::uint32_t>(earlier), {editor, requested}, false},
      {"an editor already open", static_cast<std::uint32_t>(earlier), {editor, std::nullopt}, true},
      {"another program", static_cast<std::uint32_t>(earlier), {"/bin/sh", std::nullopt}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.pid);
    const auto polled = host.poll_editor_handshake(testing::open_test_root(root), c.check);
    ASSERT_TRUE(polled);
    EXPECT_EQ(polled->has_value(), c.taken);
  }
  write(static_cast<std::uint32_t>(earlier));
  // A zero limit allows one poll and then times out, so the system clock costs no real waiting
  // here.
  const auto waited = host.wait_for_editor_handshake(testing::open_test_root(root), {0, 0}, {editor, requested});
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, EditorHandoffError::Kind::handshake_timeout);
  ::kill(earlier, SIGKILL);
  ::waitpid(earlier, nullptr, 0);
}

// A handshake file another program placed is a read error at once, never a
// wait: a FIFO, a link (to /dev/zero, or to a good handshake elsewhere), or
// more than the limit.
TEST(EditorHandshakeTest, AHostileHandshakeFileIsAReadError) {
  for (const auto& c : test_support::hostile_cases()) {
    SCOPED_TRACE(c.name);
    Host h;
    h.probe->alive = {42};
    // The planted handshake is a good one and its pid counts as alive, so following a link to it
    // would succeed and fail the test. The size is 65537 bytes, one more than the reader accepts.
    test_support::plant_hostile_file(editor_handshake_path(h.root), c.kind, handshake("1.0", 42),
                                     EDITOR_HANDSHAKE_MAX_BYTES + 1);
    const auto got = h.host.wait_for_editor_handshake(testing::open_test_root(h.root), {900, 0}, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, EditorHandoffError::Kind::io);
    EXPECT_NE(got.error().display().find("handshake.json"), std::string::npos) << got.error().display();
    EXPECT_TRUE(h.clock->sleeps.empty());
  }
}

TEST(EditorHostSystemTest, ProbeAndSpawner) {
  const auto probe = system_process_probe();
  const auto self = static_cast<std::uint32_t>(::getpid());
  const fs::path own_program = fs::read_symlink("/proc/self/exe");
  EXPECT_TRUE(probe->is_process_alive(self, {}));
  EXPECT_TRUE(probe->is_process_alive(self, {own_program, std::nullopt}));
  EXPECT_FALSE(probe->is_process_alive(0, {}));
  // Beyond any id Linux hands out, and -1 once narrowed to a signed pid, which several system
  // calls take to mean "any process" or "all processes".
  EXPECT_FALSE(probe->is_process_alive(4294967295u, {}));
  // Running, but not the editor: pid 1 (whoever owns it), or another program.
  EXPECT_FALSE(probe->is_process_alive(1, {own_program, std::nullopt}));
  EXPECT_FALSE(probe->is_process_alive(self, {"/bin/sh", std::nullopt}));

  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Ended but not yet collected: a zombie is not running.
  siginfo_t info{};
  // WNOWAIT waits for the child to end but leaves it uncollected, so it is certain to be a zombie
  // at the next check. The waitpid after that removes it, and the second check covers an id that
  // no longer exists.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(probe->is_process_alive(static_cast<std::uint32_t>(child), {}));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(probe->is_process_alive(static_cast<std::uint32_t>(child), {}));

  TempDir dir;
  // Nothing exists below the fresh folder, so the start itself fails; the failure has to come back
  // to the caller as launch_failed and not as the id of a child that died at once.
  const std::string missing = (dir.path() / "Editor" / "Unity").string();
  const auto opened = default_bridge_context().open_editor(missing, dir.path());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, EditorHandoffError::Kind::launch_failed);
  EXPECT_TRUE(opened.error().display().starts_with("editor launch failed for " + missing + ": "))
      << opened.error().display();
}

}  // namespace
}  // namespace qor::bridge::editor_handoff_test
