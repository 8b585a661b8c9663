/*
 * Supplies a window system that reports nothing, as one immutable instance handed to callers by
 * shared pointer.
 */
#include "platform/window_system.h"

namespace qor::platform {

namespace {

class NoWindowSystem final : public WindowSystem {
 public:
  // The empty braces make a success with an empty list, not an error.
  std::expected<std::vector<TopLevelWindow>, std::string> top_level_windows() const override { return {}; }
  std::optional<std::uint32_t> foreground_process() const override { return std::nullopt; }
  bool post_close(std::uint64_t) const override { return false; }
};

}  // namespace

std::shared_ptr<const WindowSystem> host_window_system() {
  static const auto system = std::make_shared<const NoWindowSystem>();
  return system;
}

}  // namespace qor::platform
