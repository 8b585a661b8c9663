/*
 * Shows the progress of an install command that runs on a worker thread. The worker stores its
 * newest progress and final outcome in a shared, mutex-guarded object. The display polls that
 * object through tick, which turns it into a status line, a bar position or the decision to close.
 * The GTK window is tried first; if it reports that it cannot be shown, a terminal loop does the
 * same job. Either way the worker is joined before the exit status is chosen.
 */
#include "distribution/progress_window.h"

#include <unistd.h>

#include <cstdio>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "distribution/commands.h"
#include "distribution/entry.h"

namespace qor::dist {
namespace {

// Rows follow the result of language_index and columns the values of WindowText, so a change to
// either order must be made here as well.
constexpr std::string_view kTexts[4][5] = {
    {"Installing QOR", "Checking and preparing files…", "Cancel",
     "Installation failed. Retry the installer or use the offline installer. Your current installation and personal "
     "data are retained.",
     "Cancelling…"},
    {"正在安装 QOR", "正在检查并准备文件…", "取消", "安装未完成。请重试安装器，或使用离线安装包。原有版本和个人数据已保留。",
     "正在取消…"},
    {"QOR をインストール", "ファイルを確認・準備中…", "キャンセル",
     "インストールできませんでした。再試行するか、オフライン版を使用してください。既存のアプリと個人データは保持されます。",
     "キャンセル中…"},
    {"QOR 설치", "파일 확인 및 준비 중…", "취소",
     "설치하지 못했습니다. 다시 시도하거나 오프라인 설치 파일을 사용하세요. 기존 앱과 개인 데이터는 유지됩니다.",
     "취소 중…"},
};

std::string mib(std::uint64_t value) {
  return fmt::format("{:.1f}", static_cast<double>(value) / 1048576.0);
}

}  // namespace

int language_index(const std::optional<std::string>& lang) {
  if (!lang || lang->size() != 4) return 0;
  if (*lang == "2052") return 1;
  if (*lang == "1041") return 2;
  if (*lang == "1042") return 3;
  return 0;
}

std::string_view window_text(int index, WindowText which) {
  if (index < 0 || index > 3) index = 0;
  return kTexts[index][static_cast<int>(which)];
}

std::string status_text(int index, bool cancelling, const std::optional<Progress>& progress) {
  if (cancelling) return std::string(window_text(index, WindowText::cancelling));
  std::string text(window_text(index, WindowText::status));
  if (progress) {
    text += fmt::format("\n{} / {} MB  \u00b7  {} MB/s", mib(progress->completed), mib(progress->total),
                        mib(progress->bytes_per_second));
  }
  return text;
}

std::uint32_t bar_position(const Progress& p) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The limit is tested before multiplying, so a huge count saturates instead of wrapping.
  // Example: 1 of 3 gives 100 / 3 = 33. With a total of 0 the divisor is 1, so 5 completed bytes
  // give 500, which is cut to 100.
  const std::uint64_t scaled = p.completed > max / 100 ? max : p.completed * 100;
  const std::uint64_t position = scaled / (p.total == 0 ? 1 : p.total);
  return static_cast<std::uint32_t>(position > 100 ? 100 : position);
}

void ProgressShare::store_latest_progress(const Progress& progress) {
  std::lock_guard<std::mutex> lock(progress_mutex_);
  latest_ = progress;
}

std::optional<Progress> ProgressShare::latest() const {
  std::lock_guard<std::mutex> lock(progress_mutex_);
  return latest_;
}

void ProgressShare::complete(bool succeeded) {
  std::lock_guard<std::mutex> lock(completion_mutex_);
  // Only the first outcome counts; a later call changes nothing.
  if (completion_ == InstallCompletion::running) {
    completion_ = succeeded ? InstallCompletion::succeeded : InstallCompletion::failed;
  }
}

InstallCompletion ProgressShare::completion() const {
  std::lock_guard<std::mutex> lock(completion_mutex_);
  return completion_;
}

// The outcome is read before the progress, and the two locks are taken one after the other, never
// nested. A success closes the display even after a cancel, while a failure after a cancel closes
// it without the failure text. While cancelling, the bar still follows the last record.
TickView tick(const ProgressShare& share, bool cancelled, int language) {
  TickView view;
  switch (share.completion()) {
    case InstallCompletion::failed:
      view.close = true;
      view.show_failure = !cancelled;
      return view;
    case InstallCompletion::succeeded:
      view.close = true;
      return view;
    case InstallCompletion::running:
      break;
  }
  const std::optional<Progress> latest = share.latest();
  view.status = status_text(language, cancelled, latest);
  if (latest) view.bar = bar_position(*latest);
  return view;
}

int run_install_window(const std::vector<std::string>& args, const CancelFlag& cancel) {
  const int language = language_index(option_value(args, "--lang"));
  auto share = std::make_shared<ProgressShare>();
  std::thread worker;
  const auto start_worker = [&] {
    // The captures are copies, so the thread holds its own arguments and its own share of the
    // progress object. The outcome is stored only after run_command has returned.
    worker = std::thread([args, cancel, share] {
      auto result = run_command(args, cancel, [share](const Progress& p) { share->store_latest_progress(p); });
      share->complete(result.has_value());
    });
  };
  if (auto status = run_gtk_window(language, cancel, *share, start_worker)) {
    // The window may end without having started the worker, hence the joinable test. Joining first
    // settles the outcome that the next line reads.
    if (worker.joinable()) worker.join();
    return share->completion() == InstallCompletion::succeeded ? *status : 1;
  }

  // Standing in for the cancel button.
  std::thread(watch_stdin_for_cancel, stdin, cancel).detach();
  // This relies on the window form not having started the worker when it returned none: assigning
  // to a std::thread that is still joinable terminates the program.
  start_worker();
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  std::fprintf(stderr, "%s\n", std::string(window_text(language, WindowText::title)).c_str());
  std::string shown;
  TickView view;
  for (;;) {
    view = tick(*share, cancel->load(), language);
    if (view.close) break;
    std::string line = view.status;
    for (char& c : line) {
      // The terminal rendering rewrites a single line: a carriage return goes back only to the
      // start of the current line, so a status of two lines would leave its first line behind.
      if (c == '\n') c = ' ';
    }
    if (view.bar) line += fmt::format(" [{}%]", *view.bar);
    // Printing only on a change keeps redirected output from repeating the same line every 100 ms.
    if (line != shown) {
      std::fprintf(stderr, terminal ? "\r\033[K%s" : "%s\n", line.c_str());
      std::fflush(stderr);
      shown = line;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The loop ends only once an outcome is stored, so this waits just for the thread's last steps.
  worker.join();
  if (terminal) std::fputc('\n', stderr);
  if (view.show_failure) {
    std::fprintf(stderr, "QOR: %s\n", std::string(window_text(language, WindowText::failure)).c_str());
  }
  return share->completion() == InstallCompletion::succeeded ? 0 : 1;
}

}  // namespace qor::dist
