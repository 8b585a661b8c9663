#pragma once
// Noticing the end of standard input while the host loop is held. The loop
// reads its input itself, so while a synchronous route runs (a plan request
// waiting for a fingerprint pass over a large project) nobody reads, and an
// input that has ended would only be seen once the route is done. The watch
// never reads: it waits on its own thread for the writer's side to close,
// and tells its owner once the line being handled is the last there will be
// (the writer gone, no byte left in the pipe or in the loop's reader), so
// that the owner can cancel what the loop waits for.

#include <functional>
#include <mutex>
#include <thread>

#include "support/fs/owned_fd.h"

namespace qor::host {

// Whether the input behind `fd` has ended for good right now, given whether
// the loop's reader still holds bytes of its own: the writer's side has
// closed (a pipe's last writer gone, a socket shut down for writing, a
// terminal hung up) and nothing is left to read. Never reads and never
// blocks. False whenever it cannot tell (a regular file, a failing call).
bool input_has_ended(int fd, bool reader_holds_bytes);

class InputEndWatch {
 public:
  // Starts watching `fd` (borrowed: it must stay open until the watch is
  // destroyed). `on_end` runs on the watch's thread, at most once, while
  // the loop is held on the last line (it must be safe to call from another
  // thread). Without a thread or an event descriptor to be had the watch
  // does nothing, and the loop only sees the end once it reads again.
  InputEndWatch(int fd, std::function<void()> on_end);
  // Stops the watch and joins its thread.
  ~InputEndWatch();
  InputEndWatch(const InputEndWatch&) = delete;
  InputEndWatch& operator=(const InputEndWatch&) = delete;

  // The loop is about to handle a line and reads nothing until release();
  // `reader_holds_bytes`: its reader has more bytes buffered already.
  void hold(bool reader_holds_bytes);
  // The loop is done with the line and reads again.
  void release();

 private:
  void run();
  void wake();

  int fd_;                          // the input, never read here
  std::function<void()> on_end_;    // called once at most, on thread_
  support::OwnedFd wake_;           // an eventfd: hold() and the destructor poke it
  std::mutex mutex_;                // guards the four flags below
  bool holding_ = false;            // between hold() and release()
  bool reader_holds_bytes_ = false; // as given to the last hold()
  bool closed_ = false;             // the writer's side has been seen closed
  bool ending_ = false;             // the destructor asks the thread to end
  std::thread thread_;              // runs run(); not joinable when it could not start
};

}  // namespace qor::host
