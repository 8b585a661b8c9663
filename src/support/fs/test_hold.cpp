/*
 * Holds a caller at a named point for as long as a test keeps the writing end of a FIFO open, and
 * defines nothing unless QOR_TESTING is set. Both overloads return at once unless lstat finds a
 * FIFO at the path. The plain one blocks in open and read, while the other polls in short turns so
 * that the cancel flag can end the wait.
 */
#include "support/test_hold.h"

#ifdef QOR_TESTING
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "support/fs/owned_fd.h"

namespace qor::support {

// The hold's FIFO lies in the test's own folder, named by the test through
// QOR_TEST_HOLD_FOLDER; nothing but a FIFO there holds the caller.
void test_hold(std::string_view point) {
  const char* folder = std::getenv("QOR_TEST_HOLD_FOLDER");
  if (folder == nullptr || *folder == '\0') return;
  const std::string fifo = std::string(folder) + "/" + std::string(point);
  struct stat st {};
  if (::lstat(fifo.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  const OwnedFd fd(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return;
  char bytes[64];
  for (;;) {
    const ssize_t n = ::read(fd.get(), bytes, sizeof bytes);
    // The bytes don't matter: only end of file or a real error ends the hold.
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
}

void test_hold(std::string_view point, const std::atomic<bool>& cancel) {
  const char* folder = std::getenv("QOR_TEST_HOLD_FOLDER");
  if (folder == nullptr || *folder == '\0') return;
  const std::string fifo = std::string(folder) + "/" + std::string(point);
  struct stat st {};
  if (::lstat(fifo.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  // Without O_NONBLOCK the open would wait for a writer and never look at `cancel`.
  const OwnedFd fd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return;
  char bytes[64];
  while (!cancel) {
    pollfd end{fd.get(), POLLIN, 0};
    // The 10 ms timeout bounds how late a set `cancel` is noticed.
    const int ready = ::poll(&end, 1, 10);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd.get(), bytes, sizeof bytes);
    if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) continue;
    break;  // the test closed its end
  }
}

}  // namespace qor::support
#endif
