#include "provider-host/host/input_lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/file_lock.h"

namespace qor::host {

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

LineReader::LineReader(LineReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), start_(other.start_), end_(other.end_) {
  std::memcpy(buffer_, other.buffer_, sizeof buffer_);
}

LineReader::Result LineReader::read_line(std::string& out, std::size_t limit, std::string& failure) {
  out.clear();
  while (out.size() < limit) {
    if (start_ == end_) {
      ssize_t n;
      do {
        n = ::read(fd_, buffer_, sizeof buffer_);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        if (errno == EPIPE || errno == ECONNRESET) return out.empty() ? Result::eof : Result::line;
        failure = platform::os_error_text(errno);
        return Result::failure;
      }
      if (n == 0) return out.empty() ? Result::eof : Result::line;
      start_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t want = std::min(end_ - start_, limit - out.size());
    const char* begin = buffer_ + start_;
    const void* nl = std::memchr(begin, '\n', want);
    const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - begin) + 1 : want;
    out.append(begin, take);
    start_ += take;
    if (nl) return Result::line;
  }
  return Result::line;
}

void stdin_reader_loop(InputChannel::Sender sender, LineReader reader) {
  for (;;) {
    std::string line, failure;
    switch (reader.read_line(line, MAX_LINE_READ_BYTES, failure)) {
      case LineReader::Result::eof:
        return;
      case LineReader::Result::failure:
        sender.send(ReadFailure{failure});
        return;
      case LineReader::Result::line:
        if (!sender.send(std::move(line))) return;
        break;
    }
  }
}

void trim_line_ending(std::string& line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
}

}  // namespace qor::host
