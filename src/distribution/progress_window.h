#pragma once
// The installer's progress display: a platform-neutral view model (the
// texts, the status line, the bar position and the state the worker and the
// display share) and the display loop. With a display (and GTK built in) it
// is a small window; otherwise a terminal rendering on standard error, where
// a "cancel" line on standard input stands in for the cancel button.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "distribution/transfer.h"

namespace qor::dist {

enum class WindowText { title = 0, status = 1, button = 2, failure = 3, cancelling = 4 };

// 1 for "2052", 2 for "1041", 3 for "1042" (exactly four characters);
// 0 for anything else or none.
int language_index(const std::optional<std::string>& lang);

// The text of `which` in the language `index` (0 to 3).
std::string_view window_text(int index, WindowText which);

// The status text: cancelling when the flag is set, else the status text,
// followed when a record is there by a line with completed, total and rate
// in MiB with one decimal ("1.5 / 3.0 MB  ·  0.5 MB/s").
std::string status_text(int index, bool cancelling, const std::optional<Progress>& progress);

// completed x 100 (saturating) / total (1 when 0), at most 100.
std::uint32_t bar_position(const Progress& progress);

enum class InstallCompletion : std::uint8_t { failed = 0, succeeded = 1, running = 2 };

// What the worker and the display share: the newest progress and the outcome.
class ProgressShare {
 public:
  // The reporter of window mode: keeps only the newest record.
  void store_latest_progress(const Progress& progress);
  std::optional<Progress> latest() const;
  void complete(bool succeeded);
  InstallCompletion completion() const;

 private:
  mutable std::mutex progress_mutex_;
  std::optional<Progress> latest_;  // newest report; empty until the first one
  mutable std::mutex completion_mutex_;
  InstallCompletion completion_ = InstallCompletion::running;  // changes once, from running
};

// What one tick of the display decides.
struct TickView {
  bool close = false;          // the worker has finished: the display ends
  bool show_failure = false;   // failed without a cancel: show the failure text first
  std::string status;          // status text while running
  std::optional<std::uint32_t> bar;  // bar position when a record is there
};

TickView tick(const ProgressShare& share, bool cancelled, int language);

// Runs the install command on a worker thread while the display shows its
// progress; returns 0 when it succeeded, 1 otherwise.
int run_install_window(const std::vector<std::string>& args, const CancelFlag& cancel);

// The window form: none when no window can be shown here (no display, or
// built without GTK), else the exit status. `start_worker` is called once
// the window is shown.
std::optional<int> run_gtk_window(int language, const CancelFlag& cancel, ProgressShare& share,
                                  const std::function<void()>& start_worker);

}  // namespace qor::dist
