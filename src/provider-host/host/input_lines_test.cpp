/*
 * Checks how bytes from a pipe are cut into lines, both through the reader thread with its channel
 * and through direct calls with a deadline. Two helpers feed the same kind of input down each
 * path, so the cuts can be compared. The later tests write to the pipe in steps and look at the
 * result of each call, because what one call leaves in the reader decides what the next one
 * answers.
 */
#include "provider-host/host/input_lines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "support/fs/atomic_file.h"
#include "support/waking_queue.h"

namespace qor::host::input_lines_test {
namespace {

// Feeds `bytes` through a pipe to a reader thread and collects what it sends.
std::vector<InputLine> read_all(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // A pipe holds far less than the megabyte lines used below, so the writing needs its own thread:
  // done here, it would block before anyone reads. Closing the write end is what gives the reader
  // its end of input.
  std::thread writer([&] {
    (void)support::write_all(fds[1], bytes);
    ::close(fds[1]);
  });
  auto [tx, rx] = InputChannel::make();
  // The LineReader owns fds[0] from here on and closes it.
  std::thread reader(stdin_reader_loop, std::move(tx), LineReader(fds[0]));
  std::vector<InputLine> lines;
  // Collecting stops at the first status other than an item, be it the closed channel or ten
  // seconds without a line.
  InputLine item;
  while (rx.receive(item, std::chrono::seconds(10)) == InputChannel::Status::item) lines.push_back(item);
  writer.join();
  reader.join();
  return lines;
}

// The loop's own reading: every line read_line_within answers, in order,
// until end of input, writing `bytes` in one go.
std::vector<std::string> read_all_within(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    (void)support::write_all(fds[1], bytes);
    ::close(fds[1]);
  });
  LineReader reader(fds[0]);
  std::vector<std::string> lines;
  std::string line, failure;
  for (;;) {
    const auto r = reader.read_line_within(line, MAX_LINE_READ_BYTES, failure, std::chrono::seconds(10));
    if (r != LineReader::Result::line) {
      // Only end of input may stop the loop; a timeout or a failure fails the test here.
      EXPECT_EQ(r, LineReader::Result::eof) << failure;
      break;
    }
    lines.push_back(line);
  }
  writer.join();
  return lines;
}

TEST(InputLines, SplitsAtLineFeedsAndKeepsALastLineWithoutOne) {
  auto lines = read_all("a\r\n\nb");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(std::get<std::string>(lines[0]), "a\r\n");
  EXPECT_EQ(std::get<std::string>(lines[1]), "\n");
  EXPECT_EQ(std::get<std::string>(lines[2]), "b");
}

// The first line is 1,048,575 bytes and a line feed, exactly the 1,048,576 allowed, and comes
// whole. The second has 1,048,586 bytes before its line feed and is cut at 1,048,577.
TEST(InputLines, LongLinesAreCutOneByteOverTheLimit) {
  const std::string at_limit(MAX_FRAME_LINE_BYTES - 1, 'x');
  const std::string over(MAX_FRAME_LINE_BYTES + 10, 'y');
  auto lines = read_all(at_limit + "\n" + over + "\n");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::get<std::string>(lines[0]).size(), MAX_FRAME_LINE_BYTES);
  EXPECT_EQ(std::get<std::string>(lines[1]).size(), MAX_LINE_READ_BYTES);
}

TEST(InputLines, ReadingWithADeadlineCutsLinesAsTheReaderThreadDoes) {
  EXPECT_EQ(read_all_within("a\r\n\nb"), (std::vector<std::string>{"a\r\n", "\n", "b"}));
  const std::string at_limit(MAX_FRAME_LINE_BYTES - 1, 'x');
  const std::string over(MAX_FRAME_LINE_BYTES + 10, 'y');
  auto lines = read_all_within(at_limit + "\n" + over + "\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), MAX_FRAME_LINE_BYTES);
  EXPECT_EQ(lines[1].size(), MAX_LINE_READ_BYTES);
  // What the cut left over comes as a line of its own: 1,048,586 - 1,048,577 = 9 bytes and the
  // line feed.
  EXPECT_EQ(lines[2], std::string(over.size() - MAX_LINE_READ_BYTES, 'y') + "\n");
  EXPECT_TRUE(read_all_within("").empty());
}

TEST(InputLines, ALineArrivingInPiecesIsAnsweredWholeAfterTheDeadlinesBetween) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  LineReader reader(fds[0]);
  // Starts with old text, to show that an answered line replaces it and is not appended to it.
  std::string line = "left over", failure;
  using R = LineReader::Result;
  const auto wait = std::chrono::milliseconds(20);
  EXPECT_EQ(reader.read_line_within(line, MAX_LINE_READ_BYTES, failure, wait), R::timeout);
  ASSERT_EQ(::write(fds[1], "{\"fra", 5), 5);
  EXPECT_EQ(reader.read_line_within(line, MAX_LINE_READ_BYTES, failure, wait), R::timeout);
  // Five bytes finish the frame and the other four, "next", stay in the reader's buffer.
  ASSERT_EQ(::write(fds[1], "me\"}\nnext", 9), 9);
  ASSERT_EQ(reader.read_line_within(line, MAX_LINE_READ_BYTES, failure, wait), R::line);
  EXPECT_EQ(line, "{\"frame\"}\n");
  // This call moves "next" to the line begun and then finds no more input; the close below is what
  // lets it be answered.
  EXPECT_EQ(reader.read_line_within(line, MAX_LINE_READ_BYTES, failure, wait), R::timeout);
  ::close(fds[1]);
  ASSERT_EQ(reader.read_line_within(line, MAX_LINE_READ_BYTES, failure, wait), R::line);
  EXPECT_EQ(line, "next");
  EXPECT_EQ(reader.read_line_within(line, MAX_LINE_READ_BYTES, failure, wait), R::eof);
}

// A wait for input however long ends as soon as a wake is rung, and clears
// it; input that is ready is read first, and a line begun is kept.
TEST(InputLines, ARungWakeEndsTheWaitAndALineBegunIsKept) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  LineReader reader(fds[0]);
  support::WakingQueue<std::vector<int>> queue("numbers");
  const int wakes[] = {-1, queue.wake_fd()};
  std::string line, failure;
  using R = LineReader::Result;
  const auto endless = std::chrono::milliseconds(-1);
  // Joined before the read, so the wake is already rung when the endless wait begins.
  std::thread([&] { queue.lock()->push_back(1); }).join();
  EXPECT_EQ(reader.read_line_within(line, MAX_LINE_READ_BYTES, failure, endless, wakes), R::woken);
  // A wait of 0 polls once without blocking, so a wake left readable would show as woken.
  EXPECT_EQ(reader.read_line_within(line, MAX_LINE_READ_BYTES, failure, std::chrono::milliseconds(0), wakes),
            R::timeout);  // cleared

  ASSERT_EQ(::write(fds[1], "{\"fra", 5), 5);
  queue.lock()->clear();
  queue.lock()->push_back(2);
  // Input goes first even here: the five bytes are read and kept as a line begun, and only the
  // next poll, with the input empty, sees the wake.
  EXPECT_EQ(reader.read_line_within(line, MAX_LINE_READ_BYTES, failure, endless, wakes), R::woken);
  ASSERT_EQ(::write(fds[1], "me\"}\n", 5), 5);
  queue.lock()->clear();
  queue.lock()->push_back(3);
  ASSERT_EQ(reader.read_line_within(line, MAX_LINE_READ_BYTES, failure, endless, wakes), R::line);
  EXPECT_EQ(line, "{\"frame\"}\n");
  // The line answered above left the wake untouched, so it still ends this wait.
  EXPECT_EQ(reader.read_line_within(line, MAX_LINE_READ_BYTES, failure, endless, wakes), R::woken);
  ::close(fds[1]);
  EXPECT_EQ(reader.read_line_within(line, MAX_LINE_READ_BYTES, failure, endless, wakes), R::eof);
}

TEST(InputLines, TrimRemovesOnlyTrailingLineEndings) {
  struct Case {
    std::string in, out;
  };
  // Trimming stops at the first other character from the end, so the space in "{} \r\n" and the
  // carriage return inside "a\rb" stay.
  const Case cases[] = {{"\r\n", ""}, {"{}\r\r\n", "{}"}, {"{} \r\n", "{} "}, {"a\rb\n", "a\rb"}, {"", ""}};
  // A copy, since the line is trimmed in place and the cases are const.
  for (auto c : cases) {
    trim_line_ending(c.in);
    EXPECT_EQ(c.in, c.out);
  }
}

}  // namespace
}  // namespace qor::host
