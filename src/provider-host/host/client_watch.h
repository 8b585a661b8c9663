#pragma once
// Noticing that the provider's client has gone. The client reads the answers
// from standard output; once no one can read it (a pipe's reader closed, a
// socket's peer gone, a terminal hung up) nothing the provider still does
// reaches anyone, so it must not run on. A route may hold the loop for long
// (a plan request waiting for a fingerprint pass over a large project), and
// its answer would only fail to be written once it is done: the watch waits
// for the reader to go on a thread of its own, without writing, and tells
// its owner at once.
//
// The end of standard input says nothing of the sort: a client that has
// closed its input (a script, a pipe from a file) may still be reading, so
// every line read before it is answered as any other.

#include <atomic>
#include <functional>
#include <string_view>
#include <thread>

#include "support/fs/owned_fd.h"

namespace qor::host {

// The text of the I/O error that ends the loop once the client has gone.
inline constexpr std::string_view CLIENT_GONE_TEXT = "the client has gone: no one reads standard output";

// Whether no one can read what is written to `fd` any more, right now: a
// pipe whose reading end has closed, a socket whose peer has gone, a terminal
// that hung up. Never writes and never blocks. False for a file or a device
// (they are written whoever reads them), and whenever it cannot tell.
bool output_has_no_reader(int fd);

class ClientWatch {
 public:
  // Starts watching `fd` (borrowed: it must stay open until the watch is
  // destroyed). `on_gone` runs on the watch's thread, at most once, when the
  // output's reader has gone (it must be safe to call from another thread).
  // Without a descriptor, a thread or an event descriptor to be had the
  // watch does nothing: the client's going is then seen when a write fails.
  ClientWatch(int fd, std::function<void()> on_gone);
  // Stops the watch and joins its thread.
  ~ClientWatch();
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // Whether the client has gone; once true, stays true.
  bool gone() const { return gone_.load(); }

 private:
  void run();

  int fd_;                          // the output, never written here
  std::function<void()> on_gone_;   // called once at most, on thread_
  support::OwnedFd wake_;           // an eventfd: the destructor pokes it
  std::atomic<bool> gone_{false};   // set on thread_ before on_gone_ runs
  std::thread thread_;              // runs run(); not joinable when it could not start
};

// SIGTERM ends the process at once, as its default does, even when whoever
// started it left SIGTERM ignored (a shell's `trap '' TERM` is inherited) or
// blocked in the calling thread: a provider told to end must not run on.
void end_on_sigterm();

}  // namespace qor::host
