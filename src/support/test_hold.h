#pragma once
// Test builds only (QOR_TESTING): named points where a program waits for the
// test that drives it, so that a test can change the file system at an exact
// step of an operation without any timing. Other builds compile the points
// to nothing.
//
// When QOR_TEST_HOLD_FOLDER names a folder holding a FIFO called after the
// point, reaching the point opens that FIFO for reading (the open waits for
// the test to open its writing end, which tells the test that the point was
// reached) and reads it until the test closes its end. Without the variable,
// or without a FIFO of that name, the point passes at once.

#include <atomic>
#include <string_view>

#ifdef QOR_TESTING
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#endif

namespace qor::support {

#ifdef QOR_TESTING
inline void test_hold(std::string_view point) {
  const char* folder = std::getenv("QOR_TEST_HOLD_FOLDER");
  if (folder == nullptr || *folder == '\0') return;
  const std::string fifo = std::string(folder) + "/" + std::string(point);
  struct stat st {};
  if (::lstat(fifo.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char bytes[64];
  for (;;) {
    const ssize_t n = ::read(fd, bytes, sizeof bytes);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  ::close(fd);
}

// As test_hold, for a point on a thread that its owner may stop: the wait
// also ends once `cancel` is raised (looked at every 10 ms), so a held
// thread never keeps its owner from stopping it. The FIFO is opened without
// waiting for the test's end, which opens as soon as it is: the test sees
// the point reached as before. Until a writer has come and gone, a FIFO's
// reading end reports no hang-up.
inline void test_hold(std::string_view point, const std::atomic<bool>& cancel) {
  const char* folder = std::getenv("QOR_TEST_HOLD_FOLDER");
  if (folder == nullptr || *folder == '\0') return;
  const std::string fifo = std::string(folder) + "/" + std::string(point);
  struct stat st {};
  if (::lstat(fifo.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  char bytes[64];
  while (!cancel) {
    pollfd end{fd, POLLIN, 0};
    const int ready = ::poll(&end, 1, 10);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, bytes, sizeof bytes);
    if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) continue;
    break;  // the test closed its end
  }
  ::close(fd);
}
#else
inline void test_hold(std::string_view) {}
inline void test_hold(std::string_view, const std::atomic<bool>&) {}
#endif

}  // namespace qor::support
