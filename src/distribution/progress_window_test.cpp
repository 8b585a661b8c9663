// The progress display's model: language choice, status text, bar position
// and what a tick decides from the shared state.

#include "distribution/progress_window.h"

#include <gtest/gtest.h>

namespace qor::dist::progress_window_test {
namespace {

TEST(ProgressWindow, LanguageIndex) {
  // Only the exact decimal text selects a language: "0804" is 2052 in hexadecimal and "02052" has
  // a leading zero, and both fall back to 0.
  const std::pair<std::optional<std::string>, int> cases[] = {
      {std::nullopt, 0}, {"2052", 1}, {"1041", 2}, {"1042", 3}, {"0804", 0}, {"02052", 0}, {"1033", 0}, {"", 0}};
  for (const auto& [lang, index] : cases) EXPECT_EQ(language_index(lang), index) << lang.value_or("none");
  EXPECT_EQ(window_text(1, WindowText::title), "正在安装 QOR");
}

TEST(ProgressWindow, StatusTextAndBar) {
  EXPECT_EQ(status_text(0, false, std::nullopt), "Checking and preparing files…");
  // A cancel request hides the progress figures even when a record exists.
  EXPECT_EQ(status_text(0, true, Progress{"staging", 1, 2, 0, 0, false}), "Cancelling…");
  // A megabyte here is 1,048,576 bytes: 1,572,864 gives 1.5, 3,145,728 gives 3.0 and 524,288 per
  // second gives 0.5.
  const Progress half{"downloading", 1'572'864, 3'145'728, 524'288, 0, false};
  EXPECT_EQ(status_text(0, false, half), "Checking and preparing files…\n1.5 / 3.0 MB  \u00b7  0.5 MB/s");
  EXPECT_EQ(status_text(0, false, Progress{"ready", 0, 0, 0, 0, false}),
            "Checking and preparing files…\n0.0 / 0.0 MB  \u00b7  0.0 MB/s");
  EXPECT_EQ(bar_position(half), 50u);
  EXPECT_EQ(bar_position(Progress{"x", 0, 0, 0, 0, false}), 0u);
  // A total of zero must not break the division: 5 bytes done of 0 reads as full, while 0 of 0
  // above reads as empty.
  EXPECT_EQ(bar_position(Progress{"x", 5, 0, 0, 0, false}), 100u);
  EXPECT_EQ(bar_position(Progress{"x", ~0ull, ~0ull, 0, 0, false}), 1u);  // saturates, then divides
}

TEST(ProgressWindow, TickFollowsTheSharedState) {
  ProgressShare share;
  TickView v = tick(share, false, 0);
  EXPECT_FALSE(v.close);
  EXPECT_EQ(v.status, "Checking and preparing files…");
  // Before the first record there is no bar value, which differs from a value of 0.
  EXPECT_FALSE(v.bar);
  share.store_latest_progress(Progress{"staging", 1, 4, 0, 0, false});
  share.store_latest_progress(Progress{"staging", 3, 4, 0, 0, false});
  // 3 of 4 gives 75; the older record would have given 25.
  EXPECT_EQ(tick(share, false, 0).bar, 75u);  // only the newest record counts
  EXPECT_EQ(tick(share, true, 2).status, "キャンセル中…");

  share.complete(false);
  share.complete(true);  // the outcome is set once
  v = tick(share, false, 0);
  EXPECT_TRUE(v.close);
  EXPECT_TRUE(v.show_failure);
  EXPECT_FALSE(tick(share, true, 0).show_failure);  // cancelled: no failure box
  // A new share is needed for the success case, because the first one keeps its failed outcome.
  ProgressShare ok;
  ok.complete(true);
  EXPECT_TRUE(tick(ok, false, 0).close);
  EXPECT_FALSE(tick(ok, false, 0).show_failure);
}

}  // namespace
}  // namespace qor::dist
