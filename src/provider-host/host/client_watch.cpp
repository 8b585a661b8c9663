#include "provider-host/host/client_watch.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace qor::host {

namespace {
// What an output reports, asked for nothing, once its reader has gone: a
// pipe without a reader reports an error, a socket whose peer has gone and
// a terminal that hung up report a hang-up. A file or a device reports
// neither, whoever reads it.
constexpr short kNoReaderEvents = POLLERR | POLLHUP;
}  // namespace

bool output_has_no_reader(int fd) {
  if (fd < 0) return false;
  pollfd output{fd, 0, 0};
  return ::poll(&output, 1, 0) > 0 && (output.revents & kNoReaderEvents) != 0;
}

ClientWatch::ClientWatch(int fd, std::function<void()> on_gone)
    : fd_(fd), on_gone_(std::move(on_gone)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0 || wake_.get() < 0) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    // No thread: the client's going is seen when a write fails.
  }
}

ClientWatch::~ClientWatch() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  (void)::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

void ClientWatch::run() {
  for (;;) {
    pollfd waits[2] = {{wake_.get(), POLLIN, 0}, {fd_, 0, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the wake: a reader gone at the end is still told.
    if ((waits[1].revents & kNoReaderEvents) != 0) break;
    if ((waits[1].revents & POLLNVAL) != 0) return;  // not open: nothing to watch
    if ((waits[0].revents & POLLIN) != 0) return;    // the destructor
  }
  gone_ = true;
  try {
    on_gone_();
  } catch (...) {
    // The owner's reaction failed: the loop still sees gone().
  }
}

void end_on_sigterm() {
  // Only an ignored SIGTERM is given its default back: a handler the process
  // installed itself stays.
  struct sigaction current {};
  if (::sigaction(SIGTERM, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    ::sigemptyset(&by_default.sa_mask);
    (void)::sigaction(SIGTERM, &by_default, nullptr);
  }
  // Threads started before keep their mask, which is no matter: the signal
  // reaches this one, and every thread it starts from here on.
  sigset_t term;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGTERM);
  (void)::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
}

}  // namespace qor::host
