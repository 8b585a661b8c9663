#include "provider-host/host/input_end_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "tests/support/temp_dir.h"

namespace qor::host::input_end_watch_test {
namespace {

// A pipe or a socket pair: `read` is the loop's input, `write` the other
// side, closed (or shut down for writing) by end().
struct Input {
  int read = -1;
  int write = -1;
  bool socket = false;
  explicit Input(bool as_socket) : socket(as_socket) {
    int fds[2];
    if (socket) {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    } else {
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    }
    read = fds[0];
    write = fds[1];
  }
  ~Input() {
    ::close(read);
    if (write >= 0) ::close(write);
  }
  void put(const std::string& bytes) const { ASSERT_EQ(::write(write, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void end() {
    if (socket) {
      ASSERT_EQ(::shutdown(write, SHUT_WR), 0);  // the other side stays open: only the writing ended
      return;
    }
    ::close(write);
    write = -1;
  }
};

// The input has ended only when the writer has gone and no byte is left,
// neither in the pipe or socket nor in the loop's reader.
TEST(InputEndWatch, TheInputEndsWhenTheWriterHasGoneAndNothingIsLeft) {
  struct Case {
    const char* what;
    bool socket;
    const char* left;    // bytes written before the end
    bool ended;          // the writer's side closed
    bool reader_holds;   // the loop's reader still holds bytes
    bool expected;
  };
  const Case cases[] = {
      {"pipe open, empty", false, "", false, false, false},
      {"pipe open, a frame waiting", false, "{}\n", false, false, false},
      {"pipe closed, a frame waiting", false, "{}\n", true, false, false},
      {"pipe closed, empty", false, "", true, false, true},
      {"pipe closed, the reader holds a frame", false, "", true, true, false},
      {"socket open, empty", true, "", false, false, false},
      {"socket shut for writing, a frame waiting", true, "{}\n", true, false, false},
      {"socket shut for writing, empty", true, "", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Input input(c.socket);
    if (*c.left != '\0') input.put(c.left);
    if (c.ended) input.end();
    EXPECT_EQ(input_has_ended(input.read, c.reader_holds), c.expected);
  }
  // A regular file never says that its writer has gone.
  test_support::TempDir dir;
  test_support::write_file(dir.path() / "frames", "");
  const int file = ::open((dir.path() / "frames").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  EXPECT_FALSE(input_has_ended(file, false));
  ::close(file);
}

// Held on the last line, the loop is told once the writer goes, also when
// the writer had gone before the hold with a line still to read then.
TEST(InputEndWatch, TheOwnerIsToldWhileTheLoopIsHeldOnTheLastLine) {
  for (const bool closed_before_the_hold : {false, true}) {
    SCOPED_TRACE(closed_before_the_hold ? "closed before the hold" : "closed while held");
    Input input(false);
    std::promise<void> told;
    InputEndWatch watch(input.read, [&] { told.set_value(); });
    if (closed_before_the_hold) {
      // One line left when the writer goes: read, as the loop would, before
      // the loop is held on it.
      input.put("x");
      input.end();
      char byte = 0;
      ASSERT_EQ(::read(input.read, &byte, 1), 1);
      watch.hold(false);
    } else {
      watch.hold(false);
      input.end();
    }
    // A bound only so that a broken watch fails instead of hanging.
    EXPECT_EQ(told.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    watch.release();
  }
}

}  // namespace
}  // namespace qor::host::input_end_watch_test
