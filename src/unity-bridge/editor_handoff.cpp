/*
 * Starts an editor on a project and waits until it announces itself through a handshake file below
 * the project's root. EditorHost does this through four interfaces (spawner, clock, probe and
 * focus), and the factories near the end supply the system versions. A handshake counts only when
 * it decodes, carries the expected version and names a process that passes the probe; otherwise it
 * reads as not there yet and the wait polls again. Opening and waiting are separate steps, tied
 * together only by the EditorProcessCheck the caller passes in.
 */
#include "unity-bridge/editor_handoff.h"

#include <chrono>
#include <climits>
#include <thread>

#include "orchestrator/process/process_identity.h"
#include "platform/child_process.h"
#include "support/fs/foreign_files.h"
#include "support/fs/untrusted_file.h"
#include "support/utf8.h"

namespace qor::codec {

const Members<bridge::EditorHandshake>& Record<bridge::EditorHandshake>::members() {
  // All four fields are required, so a handshake that lacks one fails to decode and is treated as
  // not written yet.
  static const auto m = codec::members<T>(required("schemaVersion", &T::schema_version), required("pid", &T::pid, u32),
                                          required("editorVersion", &T::editor_version),
                                          required("occurredAt", &T::occurred_at));
  return m;
}

}  // namespace qor::codec

namespace qor::bridge {

namespace fs = std::filesystem;

namespace {

// Whether the two paths name one file, links followed (a running program's
// path and the editor's, both another program's files).
bool same_file(const std::string& a, const std::filesystem::path& b) {
  auto first = support::foreign_status(a);
  auto second = support::foreign_status(b);
  // Each status can fail in two ways: the lookup itself failed, or it found no file. Either one
  // means "not the same".
  if (!first || !second || !first->has_value() || !second->has_value()) return false;
  // An inode number is unique only within its file system, so the device has to match too.
  // Comparing files rather than text lets a linked editor path match the program that is running.
  return (*first)->st_dev == (*second)->st_dev && (*first)->st_ino == (*second)->st_ino;
}

// Compared as exact text, so a handshake with any other version is ignored rather than reported.
constexpr const char* HANDSHAKE_VERSION = "1.0";
// The handshake file below the project's root.
constexpr std::string_view HANDSHAKE_RELATIVE = ".qor/bridge/handshake.json";
// Half a second between two looks at the handshake file.
constexpr std::uint32_t POLL_NANOS = 500'000'000;

std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits, const char* unit) {
  std::string text = std::to_string(whole);
  if (fraction != 0) {
    std::string f = std::to_string(fraction);
    // Restores the leading zeros that to_string drops: 500 with 9 digits becomes "000000500", then
    // "0000005" once the trailing zeros go. The fraction must not have more than `digits` digits,
    // as the subtraction is unsigned. The trimming loop ends because the fraction is not 0.
    f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    text += "." + f;
  }
  return text + unit;
}

// Starts the program and returns at once. The detached thread reaps the child when it ends, so
// that it does not linger as a zombie while this process lives.
class SystemSpawner final : public ProcessSpawner {
 public:
  std::expected<std::uint32_t, IoError> spawn(const std::string& program,
                                             const std::vector<std::string>& args) const override {
    platform::SpawnRequest request;
    request.program = program;
    request.args = args;
    request.env_remove = orchestrator::default_child_process_options().remove_env;
    // Nobody reads the editor's output, and it may outlive the caller, so its streams are tied to
    // nothing instead of pipes.
    request.stdin_mode = platform::StdioMode::null;
    request.stdout_mode = platform::StdioMode::null;
    request.stderr_mode = platform::StdioMode::null;
    auto child = platform::spawn_child(request);
    if (!child) return std::unexpected(IoError{IoErrorKind::other, 0, child.error()});
    // Not waited for by anyone: this thread only collects the exit status.
    std::thread([pid = child->pid] { (void)platform::wait_child(pid); }).detach();
    return static_cast<std::uint32_t>(child->pid);
  }
};

class SystemClock final : public EditorClock {
 public:
  std::uint64_t now_millis() const override {
    // This is wall-clock time and can be set back while a wait is going on;
    // wait_for_editor_handshake allows for that.
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }
  void sleep(std::uint64_t seconds, std::uint32_t nanos) const override {
    std::this_thread::sleep_for(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
  }
};

class SystemProbe final : public ProcessProbe {
 public:
  bool is_process_alive(std::uint32_t pid, const EditorProcessCheck& check) const override {
    // Id 0 names no process; ids past INT_MAX name none either.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    // Ended, a zombie, or not ours to read (another user's, such as pid 1):
    // none of these is an editor this hand-off can use.
    const auto identity = orchestrator::read_process_identity(static_cast<pid_t>(pid));
    if (!identity) return false;
    // Process ids are reused, so a live id alone proves little. With a start bound set, a process
    // that began earlier is rejected, while one that began at exactly that moment passes.
    if (check.started_since && identity->start_time < *check.started_since) return false;
    // An empty editor path skips this comparison, and any executable is then accepted.
    if (!check.editor.empty()) {
      if (!same_file(identity->executable_path, check.editor)) return false;
    }
    return true;
  }
};

// This host has no desktop windows to bring forward.
class NoWindows final : public DesktopWindows {
 public:
  // With no windows to list, the system focus below answers "editor_window_not_found" for every
  // pid.
  std::vector<DesktopWindow> top_level_windows() const override { return {}; }
  void restore(std::uint64_t) const override {}
  bool set_foreground(std::uint64_t) const override { return false; }
};

class SystemFocus final : public WindowFocus {
 public:
  std::optional<std::string> focus_editor_window(std::uint32_t pid) const override {
    return focus_first_visible_window(NoWindows(), pid);
  }
};

}  // namespace

std::expected<EditorHandshake, codec::CodecError> parse_editor_handshake(std::string_view bytes) {
  return codec::decode_text<EditorHandshake>(bytes);
}

fs::path editor_handshake_path(const fs::path& root) { return root / HANDSHAKE_RELATIVE; }

// Picks the largest unit that gives a whole part of at least 1: {2, 500} reads "2.0000005s", {0,
// 1500000} reads "1.5ms" and {0, 1500} reads "1.5µs". A zero duration reads "0ns".
std::string duration_text(const orchestrator::RunDuration& d) {
  if (d.seconds > 0) return with_fraction(d.seconds, d.nanos, 9, "s");
  if (d.nanos >= 1'000'000) return with_fraction(d.nanos / 1'000'000, d.nanos % 1'000'000, 6, "ms");
  if (d.nanos >= 1'000) return with_fraction(d.nanos / 1'000, d.nanos % 1'000, 3, "µs");
  return std::to_string(d.nanos) + "ns";
}

std::string EditorHandoffError::display() const {
  switch (kind) {
    case Kind::io:
      return "handoff io error: " + io.message;
    case Kind::launch_failed:
      return "editor launch failed for " + editor_path + ": " + io.message;
    case Kind::handshake_timeout:
      // `waited` holds the limit that was asked for, not the time measured.
      return "editor handshake did not arrive within " + duration_text(waited) +
             "; process state is unknown and never guessed";
  }
  return {};
}

// Returns nothing on success and a reason code otherwise. Only the first visible window of the
// process is tried; if the system refuses it, later ones are not.
std::optional<std::string> focus_first_visible_window(const DesktopWindows& desktop, std::uint32_t pid) {
  for (const DesktopWindow& w : desktop.top_level_windows()) {
    if (w.pid != pid || !w.visible) continue;
    // Restored first, so that the window brought to the front is not still minimised.
    if (w.minimised) desktop.restore(w.id);
    if (!desktop.set_foreground(w.id)) return "os_denied_foreground";
    return std::nullopt;
  }
  return "editor_window_not_found";
}

std::shared_ptr<const ProcessSpawner> system_process_spawner() { return std::make_shared<SystemSpawner>(); }
std::shared_ptr<const EditorClock> system_editor_clock() { return std::make_shared<SystemClock>(); }
std::shared_ptr<const ProcessProbe> system_process_probe() { return std::make_shared<SystemProbe>(); }
std::shared_ptr<const WindowFocus> system_window_focus() { return std::make_shared<SystemFocus>(); }

// Has three outcomes: a live handshake, nothing yet, or an error. Only a read failure other than
// "not found" is an error, and it ends a wait at once instead of letting it run to the limit.
std::expected<std::optional<EditorHandshake>, EditorHandoffError> read_editor_handshake(
    const ProcessProbe& probe, const support::BeneathDir& project, const EditorProcessCheck& check) {
  const auto bytes = support::read_untrusted_beneath(project, HANDSHAKE_RELATIVE, EDITOR_HANDSHAKE_MAX_BYTES);
  if (!bytes) {
    // The file or a folder on its way is missing: not written yet.
    if (bytes.error().kind == support::UntrustedReadError::Kind::not_found) return std::nullopt;
    return std::unexpected(EditorHandoffError{
        .kind = EditorHandoffError::Kind::io,
        .io = IoError{IoErrorKind::other, bytes.error().error_number, bytes.error().message}});
  }
  // A file caught half-written reads as not there yet.
  auto handshake = parse_editor_handshake(*bytes);
  if (!handshake || handshake->schema_version != HANDSHAKE_VERSION) return std::nullopt;
  // An editor that has ended can leave its file behind; the probe keeps that old handshake from
  // being taken for a running editor.
  if (!probe.is_process_alive(handshake->pid, check)) return std::nullopt;
  return std::move(*handshake);
}

// The four parts are used without a null check, so callers must pass all of them.
EditorHost::EditorHost(std::shared_ptr<const ProcessSpawner> spawner, std::shared_ptr<const EditorClock> clock,
                       std::shared_ptr<const ProcessProbe> probe, std::shared_ptr<const WindowFocus> focus)
    : spawner_(std::move(spawner)), clock_(std::move(clock)), probe_(std::move(probe)), focus_(std::move(focus)) {}

std::expected<std::optional<EditorHandshake>, EditorHandoffError> EditorHost::poll_editor_handshake(
    const support::BeneathDir& project, const EditorProcessCheck& check) const {
  return read_editor_handshake(*probe_, project, check);
}

// The returned pid only says that the process was started. The editor is ready once its handshake
// has been read.
std::expected<std::uint32_t, EditorHandoffError> EditorHost::open_editor(const std::string& editor,
                                                                        const fs::path& root) const {
  auto pid = spawner_->spawn(editor, {"-projectPath", support::to_utf8_lossy(root.native())});
  if (!pid)
    return std::unexpected(
        EditorHandoffError{.kind = EditorHandoffError::Kind::launch_failed, .io = pid.error(), .editor_path = editor});
  return *pid;
}

std::expected<EditorHandshake, EditorHandoffError> EditorHost::wait_for_editor_handshake(
    const support::BeneathDir& project, const orchestrator::RunDuration& limit,
    const EditorProcessCheck& check) const {
  const std::uint64_t start = clock_->now_millis();
  // {1, 500000000} gives 1000 + 500 = 1500 ms; anything below a millisecond is dropped.
  const std::uint64_t limit_ms = limit.seconds * 1000 + limit.nanos / 1'000'000;
  for (;;) {
    // Looks before checking the time, so even a limit of 0 gets one try. Sleeps are not shortened
    // to fit: with a limit of 1200 ms the looks come at about 0, 500, 1000 and 1500 ms, and the
    // timeout follows the last.
    auto polled = poll_editor_handshake(project, check);
    if (!polled) return std::unexpected(std::move(polled.error()));
    if (*polled) return std::move(**polled);
    const std::uint64_t now = clock_->now_millis();
    // If the clock was set back, this counts as no time passed; the plain unsigned subtraction
    // would wrap to a huge value and end the wait at once.
    const std::uint64_t elapsed = now >= start ? now - start : 0;
    if (elapsed >= limit_ms)
      return std::unexpected(EditorHandoffError{.kind = EditorHandoffError::Kind::handshake_timeout, .waited = limit});
    clock_->sleep(0, POLL_NANOS);
  }
}

std::optional<std::string> EditorHost::focus_editor(std::uint32_t pid) const {
  return focus_->focus_editor_window(pid);
}

EditorHost default_bridge_context() {
  return EditorHost(system_process_spawner(), system_editor_clock(), system_process_probe(), system_window_focus());
}

// Each call builds a new host; it is shared only among the holders of the returned pointer.
std::shared_ptr<const EditorHandoff> new_shared_bridge_context() {
  return std::make_shared<EditorHost>(default_bridge_context());
}

}  // namespace qor::bridge
