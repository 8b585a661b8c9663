/*
 * Cuts a descriptor's bytes into lines with one loop that the read_line variants share. Bytes go
 * from read into buffer_, and from there into pending_ until a line feed or the limit completes a
 * line, which is then swapped out to the caller. Buffered bytes are used up before the descriptor
 * is polled again, so several lines can come from one read. stdin_reader_loop runs such a reader
 * and passes its lines to a channel.
 */
#include "provider-host/host/input_lines.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/file_lock.h"
#include "support/waking_queue.h"

namespace qor::host {

LineReader::LineReader(LineReader&& other) noexcept
    : fd_(std::move(other.fd_)), start_(other.start_), end_(other.end_), pending_(std::move(other.pending_)) {
  std::memcpy(buffer_, other.buffer_, sizeof buffer_);
}

LineReader::Result LineReader::read_line(std::string& out, std::size_t limit, std::string& failure) {
  // A negative wait lets poll wait as long as it takes.
  return read_line_within(out, limit, failure, std::chrono::milliseconds(-1));
}

LineReader::Result LineReader::read_line_within(std::string& out, std::size_t limit, std::string& failure,
                                                std::chrono::milliseconds wait) {
  return read_line_within(out, limit, failure, wait, {});
}

LineReader::Result LineReader::read_line_within(std::string& out, std::size_t limit, std::string& failure,
                                                std::chrono::milliseconds wait, std::span<const int> wakes) {
  // The input first, then the wakes: at most three are watched (the host
  // loop has two), so the set lives on the stack.
  constexpr std::size_t kMostWakes = 3;
  if (wakes.size() > kMostWakes) wakes = wakes.first(kMostWakes);
  pollfd waits[1 + kMostWakes];
  for (;;) {
    if (start_ < end_) {
      // The subtraction needs pending_ to be no longer than limit, which holds while each call
      // passes the same limit: a line that reaches it is answered at once.
      const std::size_t want = std::min(end_ - start_, limit - pending_.size());
      const char* begin = buffer_ + start_;
      const void* nl = std::memchr(begin, '\n', want);
      const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - begin) + 1 : want;
      pending_.append(begin, take);
      start_ += take;
      if (nl || pending_.size() >= limit) {
        // out changes only when a line is answered; on every other result it keeps its old text.
        out.swap(pending_);
        pending_.clear();
        return Result::line;
      }
    }
    waits[0] = {fd_.get(), POLLIN, 0};
    for (std::size_t i = 0; i < wakes.size(); ++i) waits[1 + i] = {wakes[i], POLLIN, 0};
    // Each poll gets the full wait again, so wait bounds the silence between pieces, not the whole
    // call.
    const int ready = ::poll(waits, static_cast<nfds_t>(1 + wakes.size()), static_cast<int>(wait.count()));
    if (ready == 0) return Result::timeout;
    if (ready < 0 && errno != EINTR) {
      failure = platform::os_error_text(errno);
      return Result::failure;
    }
    if (ready < 0) continue;
    // A hang-up or an error on the input sets revents as well and goes on to the read, which tells
    // them apart.
    if (waits[0].revents == 0) {
      for (std::size_t i = 0; i < wakes.size(); ++i) {
        if (waits[1 + i].revents != 0) support::WakeFd::clear(wakes[i]);
      }
      return Result::woken;
    }
    ssize_t n;
    do {
      // The buffer is used up by now, since the bytes of an unfinished line went to pending_, so
      // the read may overwrite it from the start.
      n = ::read(fd_.get(), buffer_, sizeof buffer_);
    } while (n < 0 && errno == EINTR);
    const bool ended = n == 0 || (n < 0 && (errno == EPIPE || errno == ECONNRESET));
    if (n < 0 && !ended) {
      failure = platform::os_error_text(errno);
      return Result::failure;
    }
    if (ended) {
      // An unfinished last line is answered first; the next call meets the end again and gives
      // eof.
      if (pending_.empty()) return Result::eof;
      out.swap(pending_);
      pending_.clear();
      return Result::line;
    }
    start_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
}

void stdin_reader_loop(InputChannel::Sender sender, LineReader reader) {
  for (;;) {
    std::string line, failure;
    switch (reader.read_line(line, MAX_LINE_READ_BYTES, failure)) {
      case LineReader::Result::eof:
        return;
      case LineReader::Result::failure:
        // Sent as the last item, so the receiver can tell a failure from a plain end of input.
        sender.send(ReadFailure{failure});
        return;
      case LineReader::Result::line:
        if (!sender.send(std::move(line))) return;
        break;
      case LineReader::Result::timeout:  // read_line waits as long as it takes, for input alone
      case LineReader::Result::woken:
        break;
    }
  }
}

void trim_line_ending(std::string& line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
}

}  // namespace qor::host
