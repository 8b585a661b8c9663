#pragma once
// System-wide named mutexes: one process (or one holder inside a process) at
// a time holds a name. A name is a file in a folder every process shares,
// held through flock() on its own open file description, so a second open in
// the same process waits like another process would. The lock goes with the
// descriptor: a holder that dies releases it.
//
// The file is never removed (removing it would let a waiter lock an unlinked
// file while a newcomer locks a fresh one) and holds nothing.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace qor::platform {

struct NamedMutexError {
  enum class Kind {
    timed_out,  // another holder kept the name for the whole wait
    io,         // the folder or file could not be made, opened or locked
  };
  Kind kind = Kind::io;
  std::string message;  // "timed out after N ms", or the operating system's text
};

// The folder shared by every process of this machine: "/tmp/qor-named-mutexes",
// created world-writable and sticky (like /tmp itself) when missing.
std::string default_named_mutex_folder();

// The file name that stands for `name`: ASCII letters, digits, "-", "." and
// "_" kept, every other byte written as "%XX" (upper-case hexadecimal), so
// distinct names never share a file. Pure.
std::string named_mutex_file_name(std::string_view name);

class NamedMutex {
 public:
  // Opens (creating when missing) the file for `name` in `folder` (created
  // when missing) and waits up to `wait` for the exclusive hold, polling.
  // A zero wait tries once.
  static std::expected<NamedMutex, NamedMutexError> acquire(std::string_view name, std::chrono::milliseconds wait,
                                                            const std::string& folder = default_named_mutex_folder());

  NamedMutex(NamedMutex&& other) noexcept;
  NamedMutex& operator=(NamedMutex&& other) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  // Closing the descriptor releases the hold.
  ~NamedMutex();

 private:
  explicit NamedMutex(int fd) : fd_(fd) {}
  int fd_ = -1;  // open and holding the name while >= 0
};

}  // namespace qor::platform
