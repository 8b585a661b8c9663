#pragma once
// The desktop's top-level windows, as the game-window observation and the
// polite close of a process need them.
//
// This host has no window system the provider can ask: its WindowSystem
// lists no windows, knows no foreground window and posts no close message.
// A running game therefore shows as "waiting" for its window, and a request
// to close a process's windows fails. Tests drive a fake.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qor::platform {

// One top-level window, in physical pixels.
struct TopLevelWindow {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;   // right minus left
  std::int32_t height = 0;  // bottom minus top
  std::uint64_t handle = 0;
  std::uint32_t process_id = 0;  // the owning process; never 0 in a listing
  bool visible = false;
  bool minimized = false;
  bool tool_window = false;
  friend bool operator==(const TopLevelWindow&, const TopLevelWindow&) = default;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // Every top-level window whose rectangle could be read, in the system's
  // order, or the system's error text.
  virtual std::expected<std::vector<TopLevelWindow>, std::string> top_level_windows() const = 0;
  // The process owning the foreground window; none without one.
  virtual std::optional<std::uint32_t> foreground_process() const = 0;
  // Posts the close message to the window; false when the post failed.
  virtual bool post_close(std::uint64_t handle) const = 0;
};

// This host's window system (see above). Stateless; shared.
std::shared_ptr<const WindowSystem> host_window_system();

}  // namespace qor::platform
