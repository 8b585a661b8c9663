/*
 * Checks that a process id still belongs to the wanted process, then lists the top-level windows
 * and posts a close message to each one owned by that id. The identity is read again before each
 * post, and a failed read or post is remembered while the loop goes on.
 */
#include "orchestrator/process/window_close.h"

namespace qor::orchestrator {

namespace {

bool same_process(const ProcessIdentity& now, const ProcessIdentity& wanted) {
  return process_list_contains(now, {wanted});
}

}  // namespace

std::optional<std::string> close_windows(const ProcessIdentity& identity, const platform::WindowSystem& windows,
                                         const IdentityReader& read_identity) {
  const auto pid = static_cast<pid_t>(identity.process_id);
  const auto current = read_identity(pid);
  if (!current) return current.error().text;
  if (!same_process(*current, identity)) return std::string("process identity changed");
  const auto listed = windows.top_level_windows();
  bool failed = !listed;
  int posted = 0;
  if (listed) {
    for (const auto& window : *listed) {
      if (window.process_id != identity.process_id) continue;
      // The id may be reused during the loop, so the earlier check does not cover this post.
      const auto again = read_identity(pid);
      if (!again || !same_process(*again, identity)) {
        failed = true;
      } else if (windows.post_close(window.handle)) {
        ++posted;
      } else {
        failed = true;
      }
    }
  }
  if (failed || posted == 0) return std::string("no closeable window");
  return std::nullopt;
}

}  // namespace qor::orchestrator
