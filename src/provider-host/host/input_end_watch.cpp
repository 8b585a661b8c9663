#include "provider-host/host/input_end_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace qor::host {

namespace {
// What says that the writer's side has closed: a pipe's or a terminal's
// hang-up, a socket's peer shut down for writing.
constexpr short kClosedEvents = POLLHUP | POLLRDHUP;
}  // namespace

bool input_has_ended(int fd, bool reader_holds_bytes) {
  if (reader_holds_bytes) return false;
  // Asked for the closing alone: bytes waiting do not wake the poll.
  pollfd input{fd, POLLRDHUP, 0};
  if (::poll(&input, 1, 0) <= 0 || (input.revents & kClosedEvents) == 0) return false;
  int waiting = 0;
  if (::ioctl(fd, FIONREAD, &waiting) != 0) return false;
  return waiting == 0;
}

InputEndWatch::InputEndWatch(int fd, std::function<void()> on_end)
    : fd_(fd), on_end_(std::move(on_end)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_.get() < 0) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    // No thread: the end is only seen when the loop reads again.
  }
}

InputEndWatch::~InputEndWatch() {
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
}

void InputEndWatch::hold(bool reader_holds_bytes) {
  bool closed = false;
  {
    const std::lock_guard lock(mutex_);
    holding_ = true;
    reader_holds_bytes_ = reader_holds_bytes;
    closed = closed_;
  }
  // Until the writer has closed, the thread has nothing to look at.
  if (closed) wake();
}

void InputEndWatch::release() {
  const std::lock_guard lock(mutex_);
  holding_ = false;
}

void InputEndWatch::wake() {
  if (wake_.get() < 0) return;
  const std::uint64_t one = 1;
  (void)::write(wake_.get(), &one, sizeof one);
}

void InputEndWatch::run() {
  for (;;) {
    bool closed = false;
    {
      const std::lock_guard lock(mutex_);
      if (ending_) return;
      // The flags can only change under the lock, and the loop reads
      // nothing while it holds, so what is left to read cannot change
      // between this look and the call.
      if (closed_ && holding_ && input_has_ended(fd_, reader_holds_bytes_)) break;
      closed = closed_;
    }
    // Once closed, the input stays readable for ever: only the wake is
    // waited on then.
    pollfd waits[2] = {{wake_.get(), POLLIN, 0}, {fd_, POLLRDHUP, 0}};
    if (::poll(waits, closed ? 1 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((waits[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      (void)::read(wake_.get(), &count, sizeof count);
    }
    if (closed) continue;
    if ((waits[1].revents & POLLNVAL) != 0) return;
    // An error is reported without being asked for: stop polling the input
    // then too, and let input_has_ended decide.
    if ((waits[1].revents & (kClosedEvents | POLLERR)) != 0) {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
  }
  try {
    on_end_();
  } catch (...) {
    // The owner's cancellation failed: the loop ends once its route does.
  }
}

}  // namespace qor::host
