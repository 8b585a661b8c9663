#pragma once
// Handing a Unity project to the user in a visible editor: start the editor
// on the project, know when it has really loaded, and bring its window to the
// front. The editor announces itself with `<root>/.qor/bridge/handshake.json`
// (written by the editor package's interactive start-up); the reader here
// takes that file only when its process still runs and can be the editor
// (the hand-off's editor program, and for an editor just started, a process
// started after the request), so neither a file left by an editor that has
// exited, nor one naming another process (pid 1, a reused id) ever counts.
// The file is read as one another program may have placed: a link, a FIFO,
// a device or more than EDITOR_HANDSHAKE_MAX_BYTES is a read error.
//
// Everything that touches the system goes through four small handles
// (spawner, clock, probe, window focus) held by EditorHost, so tests pin the
// clock and the processes. All operations run on the calling thread and block
// it; EditorHost is shared read-only between threads.
//
// On Linux an editor started here gets its own process group, null standard
// streams and an environment without the 14 credential variables; it is not
// waited for, but a detached thread collects its exit status so that no
// zombie stays. Like every child of the provider it ends with the provider.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/process/runner.h"
#include "support/codec/codec.h"
#include "support/fs/beneath_root.h"
#include "unity-bridge/io_error.h"

namespace qor::bridge {

// The document an interactive editor writes once it has loaded.
struct EditorHandshake {
  std::string schema_version;  // only "1.0" counts
  std::uint32_t pid = 0;       // the editor's own process id
  std::string editor_version;
  std::string occurred_at;
  friend bool operator==(const EditorHandshake&, const EditorHandshake&) = default;
};

// Decodes the whole of `bytes`: one object (other members ignored, a member
// given twice refused) or the array of the four values in member order, with
// nothing but white space after it. The message of a failure is for tests
// only; the reader treats every failure as "no handshake yet".
std::expected<EditorHandshake, codec::CodecError> parse_editor_handshake(std::string_view bytes);

// `<root>/.qor/bridge/handshake.json`.
std::filesystem::path editor_handshake_path(const std::filesystem::path& root);

// The largest handshake file read.
inline constexpr std::size_t EDITOR_HANDSHAKE_MAX_BYTES = 65536;

// What the process a handshake names must be, besides running, for the
// handshake to count.
struct EditorProcessCheck {
  std::filesystem::path editor;                // its program (the same file); empty: any program
  std::optional<std::uint64_t> started_since;  // its start no earlier than this (process_clock_now); none: any
};

// A duration as whole units and a fraction only when needed: "900s", "2.5s",
// "1.5ms", "20µs", "7ns" (seconds from one second up, then ms, µs, ns).
std::string duration_text(const orchestrator::RunDuration& d);

// The error of a hand-off operation.
struct EditorHandoffError {
  enum class Kind : std::uint8_t { io, launch_failed, handshake_timeout };
  Kind kind = Kind::io;
  IoError io;                      // io and launch_failed
  std::string editor_path;         // launch_failed: the program that was tried
  orchestrator::RunDuration waited;  // handshake_timeout: the limit
  // "handoff io error: <io>", "editor launch failed for <path>: <io>", or
  // "editor handshake did not arrive within <duration>; process state is
  // unknown and never guessed".
  std::string display() const;
};

// Starts a program detached from the caller; the new process id.
class ProcessSpawner {
 public:
  virtual ~ProcessSpawner() = default;
  virtual std::expected<std::uint32_t, IoError> spawn(const std::string& program,
                                                     const std::vector<std::string>& args) const = 0;
};

// Wall-clock milliseconds since 1970 (0 before it), and a sleep.
class EditorClock {
 public:
  virtual ~EditorClock() = default;
  virtual std::uint64_t now_millis() const = 0;
  virtual void sleep(std::uint64_t seconds, std::uint32_t nanos) const = 0;
};

// Whether a process id names a running process that passes the check.
class ProcessProbe {
 public:
  virtual ~ProcessProbe() = default;
  virtual bool is_process_alive(std::uint32_t pid, const EditorProcessCheck& check) const = 0;
};

// Brings the top-level window of a process to the front; none on success,
// else "editor_window_not_found" or "os_denied_foreground".
class WindowFocus {
 public:
  virtual ~WindowFocus() = default;
  virtual std::optional<std::string> focus_editor_window(std::uint32_t pid) const = 0;
};

// A desktop's top-level windows as the focus rule sees them; the rule itself
// (focus_first_visible_window) is the same on every desktop.
struct DesktopWindow {
  std::uint64_t id = 0;
  std::uint32_t pid = 0;  // the process that owns the window's thread
  bool visible = false;
  bool minimised = false;
};
class DesktopWindows {
 public:
  virtual ~DesktopWindows() = default;
  virtual std::vector<DesktopWindow> top_level_windows() const = 0;  // in the system's order
  virtual void restore(std::uint64_t window) const = 0;
  virtual bool set_foreground(std::uint64_t window) const = 0;  // false: the system refused
};
// Takes the first visible window of `pid` in the desktop's order, restores it
// when minimised and asks for the foreground: none, "editor_window_not_found"
// or "os_denied_foreground".
std::optional<std::string> focus_first_visible_window(const DesktopWindows& desktop, std::uint32_t pid);

// The default handles: spawn_child (own group, null stdio, credentials
// removed, reaped by a detached thread); the system clock and a thread sleep;
// the process's identity from /proc (read_process_identity: not ended, not a
// zombie, and ours to read, so never pid 0 nor another user's process such as
// pid 1) checked against its executable and start time; and a desktop
// without windows (this host has none to focus).
std::shared_ptr<const ProcessSpawner> system_process_spawner();
std::shared_ptr<const EditorClock> system_editor_clock();
std::shared_ptr<const ProcessProbe> system_process_probe();
std::shared_ptr<const WindowFocus> system_window_focus();

// Reads the handshake file below the open project `project` (no name on its
// way followed as a link): the handshake when it decodes, says "1.0" and its
// pid runs and passes `check`; none when the file or a folder on its path
// does not exist, does not decode, says another version or names a process
// that is not running or fails the check; the io error for any other read
// failure (a link on the way or at its name, a FIFO, a device, a folder,
// more than EDITOR_HANDSHAKE_MAX_BYTES among them). Never changes the file.
std::expected<std::optional<EditorHandshake>, EditorHandoffError> read_editor_handshake(
    const ProcessProbe& probe, const support::BeneathDir& project, const EditorProcessCheck& check);

// The four hand-off operations the release hand-off uses.
class EditorHandoff {
 public:
  virtual ~EditorHandoff() = default;
  // One read of the handshake (read_editor_handshake with the host's probe).
  virtual std::expected<std::optional<EditorHandshake>, EditorHandoffError> poll_editor_handshake(
      const support::BeneathDir& project, const EditorProcessCheck& check) const = 0;
  // Starts `editor` with "-projectPath" and the root (as UTF-8 text, U+FFFD
  // for anything that is not); the process id, or launch_failed naming it.
  virtual std::expected<std::uint32_t, EditorHandoffError> open_editor(const std::string& editor,
                                                                      const std::filesystem::path& root) const = 0;
  // Polls at once and then every half second until a handshake arrives, a
  // read fails (io, at once) or the limit has passed after a poll
  // (handshake_timeout carrying the limit). May run one poll and one sleep
  // past the limit.
  virtual std::expected<EditorHandshake, EditorHandoffError> wait_for_editor_handshake(
      const support::BeneathDir& project, const orchestrator::RunDuration& limit,
      const EditorProcessCheck& check) const = 0;
  // The window focus's answer for `pid`.
  virtual std::optional<std::string> focus_editor(std::uint32_t pid) const = 0;
};

// The shared host: four handles and nothing else.
class EditorHost final : public EditorHandoff {
 public:
  EditorHost(std::shared_ptr<const ProcessSpawner> spawner, std::shared_ptr<const EditorClock> clock,
             std::shared_ptr<const ProcessProbe> probe, std::shared_ptr<const WindowFocus> focus);

  std::expected<std::optional<EditorHandshake>, EditorHandoffError> poll_editor_handshake(
      const support::BeneathDir& project, const EditorProcessCheck& check) const override;
  std::expected<std::uint32_t, EditorHandoffError> open_editor(const std::string& editor,
                                                              const std::filesystem::path& root) const override;
  std::expected<EditorHandshake, EditorHandoffError> wait_for_editor_handshake(
      const support::BeneathDir& project, const orchestrator::RunDuration& limit,
      const EditorProcessCheck& check) const override;
  std::optional<std::string> focus_editor(std::uint32_t pid) const override;

 private:
  std::shared_ptr<const ProcessSpawner> spawner_;  // never null
  std::shared_ptr<const EditorClock> clock_;       // never null
  std::shared_ptr<const ProcessProbe> probe_;      // never null
  std::shared_ptr<const WindowFocus> focus_;       // never null
};

// The host over the four system handles.
EditorHost default_bridge_context();
// The same, as the shared handle the provider builds once at start-up.
std::shared_ptr<const EditorHandoff> new_shared_bridge_context();

}  // namespace qor::bridge

template <>
struct qor::codec::Record<qor::bridge::EditorHandshake> {
  using T = qor::bridge::EditorHandshake;
  static constexpr std::string_view name = "EditorHandshake";
  static const Members<T>& members();
  static constexpr auto unknown_keys = UnknownKeys::skip;
};
