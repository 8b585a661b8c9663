#pragma once
// Standard input as the host loop sees it: the byte stream cut into lines (at
// most one byte over the frame limit each, so an endless line is never
// buffered), read with a deadline by the loop itself, or by a reader thread
// that sends them over a channel.

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <variant>

#include "support/channel.h"
#include "support/fs/owned_fd.h"

namespace qor::host {

// A frame line may hold at most this many bytes, its line feed counted.
inline constexpr std::size_t MAX_FRAME_LINE_BYTES = 1'048'576;
// The reader reads at most this much of one line: enough to tell that a
// line is over the limit.
inline constexpr std::size_t MAX_LINE_READ_BYTES = MAX_FRAME_LINE_BYTES + 1;

struct ReadFailure {
  std::string message;  // the operating system's text
};

// One line exactly as read (raw bytes, the line feed included when there was
// one), or the read failure that ended the reader.
using InputLine = std::variant<std::string, ReadFailure>;
using InputChannel = support::Channel<InputLine>;

// Buffered reads from a file descriptor through an 8,192-byte buffer. Owns
// the descriptor and closes it when destroyed.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  LineReader(LineReader&& other) noexcept;

  enum class Result { line, eof, failure, timeout, woken };
  // Reads up to and including the next line feed, but at most `limit` bytes,
  // into `out` (cleared first). A closed or broken pipe is end of input.
  Result read_line(std::string& out, std::size_t limit, std::string& failure);
  // As read_line, but waits at most `wait` for more bytes and answers
  // `timeout` when none came. The bytes of a line begun are kept for the next
  // call, so a line that arrives in pieces is whole when it is answered.
  Result read_line_within(std::string& out, std::size_t limit, std::string& failure,
                          std::chrono::milliseconds wait);
  // As read_line_within, but the wait also ends, answering `woken`, when one
  // of `wakes` (event counters, see support/waking_queue.h; -1 is skipped) is
  // readable; each found readable is cleared before the answer. Input ready
  // at the same time is read first.
  Result read_line_within(std::string& out, std::size_t limit, std::string& failure,
                          std::chrono::milliseconds wait, std::span<const int> wakes);

 private:
  support::OwnedFd fd_;         // owned; none after a move
  char buffer_[8192];
  std::size_t start_ = 0;       // first unread byte in buffer_
  std::size_t end_ = 0;         // one past the last filled byte
  std::string pending_;         // a line begun by read_line_within
};

// The reader thread's body: reads lines until end of input, a read failure
// (sent, then stop) or a receiver that has gone. Dropping the sender on
// return tells the loop that input ended.
void stdin_reader_loop(InputChannel::Sender sender, LineReader reader);

// Drops every carriage return and line feed at the end of `line`.
void trim_line_ending(std::string& line);

}  // namespace qor::host
