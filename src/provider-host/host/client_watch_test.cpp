#include "provider-host/host/client_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "tests/support/temp_dir.h"

namespace qor::host::client_watch_test {
namespace {

// An output and its reader: a pipe or a socket pair, or a file.
struct Output {
  int write = -1;
  int read = -1;
  enum class Kind { pipe, socket, file } kind;
  test_support::TempDir dir;
  explicit Output(Kind k) : kind(k) {
    int fds[2];
    if (kind == Kind::file) {
      write = ::open((dir.path() / "frames").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      EXPECT_GE(write, 0);
      return;
    }
    if (kind == Kind::socket) {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      write = fds[0];
      read = fds[1];
    } else {
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      read = fds[0];
      write = fds[1];
    }
  }
  ~Output() {
    ::close(write);
    if (read >= 0) ::close(read);
  }
  void close_reader() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  // The reader's side stops sending: for a socket that is how a client
  // closes the provider's input, which is no going.
  void reader_stops_sending() const { ASSERT_EQ(::shutdown(read, SHUT_WR), 0); }
};

// No one reads once a pipe's reader or a socket's peer has gone; a reader
// that only stopped sending, or a file, still counts as read.
TEST(ClientWatch, TheOutputHasNoReaderOnceItsReaderHasGone) {
  using Kind = Output::Kind;
  struct Case {
    const char* what;
    Kind kind;
    bool reader_gone;
    bool reader_stopped_sending;
    bool expected;
  };
  const Case cases[] = {
      {"pipe, reader open", Kind::pipe, false, false, false},
      {"pipe, reader closed", Kind::pipe, true, false, true},
      {"socket, peer open", Kind::socket, false, false, false},
      {"socket, peer shut for sending only", Kind::socket, false, true, false},
      {"socket, peer closed", Kind::socket, true, false, true},
      {"file", Kind::file, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Output out(c.kind);
    if (c.reader_stopped_sending) out.reader_stops_sending();
    if (c.reader_gone) out.close_reader();
    EXPECT_EQ(output_has_no_reader(out.write), c.expected);
  }
  EXPECT_FALSE(output_has_no_reader(-1));
}

// The owner is told when the reader goes while it watches, and gone() says
// so from then on.
TEST(ClientWatch, TheOwnerIsToldOnceTheReaderGoes) {
  Output out(Output::Kind::pipe);
  std::promise<void> told;
  ClientWatch watch(out.write, [&] { told.set_value(); });
  EXPECT_FALSE(watch.gone());
  out.close_reader();
  // A bound only so that a broken watch fails instead of hanging.
  ASSERT_EQ(told.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(watch.gone());
}

}  // namespace
}  // namespace qor::host::client_watch_test
