#include "provider-host/host/input_lines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace qor::host::input_lines_test {
namespace {

// Feeds `bytes` through a pipe to a reader thread and collects what it sends.
std::vector<InputLine> read_all(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  auto [tx, rx] = InputChannel::make();
  std::thread reader(stdin_reader_loop, std::move(tx), LineReader(fds[0]));
  std::vector<InputLine> lines;
  InputLine item;
  while (rx.receive(item, std::chrono::seconds(10)) == InputChannel::Status::item) lines.push_back(item);
  writer.join();
  reader.join();
  return lines;
}

TEST(InputLines, SplitsAtLineFeedsAndKeepsALastLineWithoutOne) {
  auto lines = read_all("a\r\n\nb");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(std::get<std::string>(lines[0]), "a\r\n");
  EXPECT_EQ(std::get<std::string>(lines[1]), "\n");
  EXPECT_EQ(std::get<std::string>(lines[2]), "b");
}

TEST(InputLines, LongLinesAreCutOneByteOverTheLimit) {
  const std::string at_limit(MAX_FRAME_LINE_BYTES - 1, 'x');
  const std::string over(MAX_FRAME_LINE_BYTES + 10, 'y');
  auto lines = read_all(at_limit + "\n" + over + "\n");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::get<std::string>(lines[0]).size(), MAX_FRAME_LINE_BYTES);
  EXPECT_EQ(std::get<std::string>(lines[1]).size(), MAX_LINE_READ_BYTES);
}

TEST(InputLines, TrimRemovesOnlyTrailingLineEndings) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {{"\r\n", ""}, {"{}\r\r\n", "{}"}, {"{} \r\n", "{} "}, {"a\rb\n", "a\rb"}, {"", ""}};
  for (auto c : cases) {
    trim_line_ending(c.in);
    EXPECT_EQ(c.in, c.out);
  }
}

}  // namespace
}  // namespace qor::host
