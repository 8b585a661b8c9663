/*
 * Runs the extractor program as a child, feeds it the document through one pipe and reads frames
 * of text from another. A single poll loop does both and also asks for cancellation, so neither a
 * full pipe nor a silent child stops it. Text gathers in a TermsTextSink, which enforces the size
 * limit, and finish_terms_pdf_text turns the sink and the child's word into the result. Early
 * returns rely on the ExtractorChild destructor to kill and reap the child.
 */
#include "acquisition/terms/pdf_text.h"
#include "support/fs/foreign_files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "acquisition/terms/pdf_text_frames.h"
#include "platform/child_process.h"
#include "support/text.h"
#include "support/utf8.h"

namespace qor::acquisition {

namespace {

// Keeps SIGPIPE from this thread while it writes to a child that may be
// gone; a SIGPIPE raised meanwhile is taken away before the mask returns.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    // A zero timeout only collects what is already pending. This must come before the old mask
    // returns, or a pending SIGPIPE would be delivered then and by default end the process.
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
};

// One extractor child: feeds it the document, reads its frames into the
// sink, and always leaves it ended and reaped.
class ExtractorChild {
 public:
  // Non-blocking, so a document larger than the pipe's free space is written in parts instead of
  // holding up the loop and its cancellation test.
  explicit ExtractorChild(platform::Child child) : child_(child) {
    ::fcntl(child_.stdin_fd, F_SETFL, ::fcntl(child_.stdin_fd, F_GETFL) | O_NONBLOCK);
  }
  // Every early return from run() ends here with reaped_ still false, so the child is killed
  // before the wait, which could otherwise last as long as the child does.
  ~ExtractorChild() {
    close_fd(child_.stdin_fd);
    close_fd(child_.stdout_fd);
    if (!reaped_) {
      platform::kill_child_group(child_.pid);
      platform::wait_child(child_.pid);
    }
  }
  // A copy would close the descriptors and reap the child a second time.
  ExtractorChild(const ExtractorChild&) = delete;
  ExtractorChild& operator=(const ExtractorChild&) = delete;

  PdfTextResult run(std::string_view pdf, const CancelTest& cancel) {
    using SteadyClock = std::chrono::steady_clock;
    const PdfTextResult malformed = std::unexpected(std::string("malformed_pdf"));
    TermsTextSink sink(cancel);
    std::optional<std::string> word;  // the child's problem word, once it ended
    bool ended = false;
    std::string buffer;               // received, not yet parsed
    auto last_test = SteadyClock::now();
    for (;;) {
      pollfd fds[2] = {{child_.stdout_fd, POLLIN, 0}, {child_.stdin_fd, POLLOUT, 0}};
      // Once stdin is closed, only the output is polled.
      const nfds_t count = child_.stdin_fd >= 0 ? 2 : 1;
      const int ready = ::poll(fds, count, static_cast<int>(TERMS_CANCEL_POLL.count()));
      if (ready < 0 && errno != EINTR) return malformed;
      // Measured by the clock, not by poll timing out, since a child that keeps sending would
      // never let it time out.
      if (SteadyClock::now() - last_test >= TERMS_CANCEL_POLL) {
        last_test = SteadyClock::now();
        if (cancel()) return std::unexpected(std::string("cancelled"));
      }
      if (count == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        const ssize_t n = ::write(child_.stdin_fd, pdf.data(), pdf.size());
        if (n > 0) pdf.remove_prefix(static_cast<std::size_t>(n));
        // Closing gives the child the end of file it waits for before it parses. A child that has
        // gone also ends the feeding here; its output and exit status then decide the result.
        if (pdf.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) close_fd(child_.stdin_fd);
      }
      // POLLHUP counts too, so that the end of the output is read and ends the loop.
      if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(child_.stdout_fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return malformed;
      }
      if (n == 0) break;
      if (ended) return malformed;  // nothing may follow the last frame
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t at = 0;
      // One read may bring several frames or part of one; an incomplete frame stays in the buffer
      // for the next read.
      while (!ended && buffer.size() - at >= TERMS_PDF_FRAME_HEAD) {
        // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended. Length
        // bytes 0, 0, 1, 2 give 258.
        const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(buffer[at + k])); };
        const std::size_t length = (b(1) << 24) | (b(2) << 16) | (b(3) << 8) | b(4);
        // Refused before its payload is awaited, so a bad length cannot make the buffer grow
        // without bound.
        if (length > TERMS_PDF_MAX_FRAME_PAYLOAD) return malformed;
        if (buffer.size() - at < TERMS_PDF_FRAME_HEAD + length) break;
        // Points into the buffer, so it is valid only until the erase after this loop.
        const std::string_view payload(buffer.data() + at + TERMS_PDF_FRAME_HEAD, length);
        const char kind = buffer[at];
        at += TERMS_PDF_FRAME_HEAD + length;
        if (kind == TERMS_PDF_FRAME_TEXT) {
          if (!sink.write(payload)) return std::unexpected(*sink.problem());
        } else if (kind == TERMS_PDF_FRAME_PROBLEM && is_child_word(payload)) {
          word = std::string(payload);
          ended = true;
        } else if (kind == TERMS_PDF_FRAME_END && payload.empty()) {
          ended = true;
        } else {
          return malformed;
        }
      }
      buffer.erase(0, at);
      if (ended && !buffer.empty()) return malformed;
    }
    // A child that closed its output without reading all its input could still wait for more, and
    // the wait below would then hang.
    close_fd(child_.stdin_fd);
    const int status = platform::wait_child(child_.pid);
    // Keeps the destructor from signalling a pid that may already belong to another process.
    reaped_ = true;
    // A complete last frame is not enough: the child must also exit with 0.
    if (!ended || status != 0) return malformed;
    return finish_terms_pdf_text(sink, word);
  }

 private:
  // The words write_pdf_text can send. "stopped" is not one, because the child then exits with 1
  // and sends no frame.
  static bool is_child_word(std::string_view w) {
    return w == "malformed_pdf" || w == "encrypted_pdf" || w == "page_limit" || w == "text_extraction_failed";
  }
  // Resets the caller's descriptor to -1, so run() and the destructor can both call it.
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  platform::Child child_;  // stdin_fd is -1 once the whole document went out
  bool reaped_ = false;    // the child was waited for
};

}  // namespace

std::string terms_pdf_text_program_path() {
  const auto self = support::read_foreign_link("/proc/self/exe");
  // No folder of our own: no program to start (the extraction then fails),
  // never a name looked up along PATH.
  if (!self) return std::string();
  return (std::filesystem::path(*self).parent_path() / TERMS_PDF_TEXT_PROGRAM).string();
}

bool has_terms_pdf_signature(std::string_view pdf) { return pdf.size() >= 5 && pdf.starts_with("%PDF-"); }

// The sink's word goes first because a refused write makes the in-process extractor report only
// "stopped", which would hide "cancelled" or "text_limit". A success moves the text out of the
// sink, so call this once.
PdfTextResult finish_terms_pdf_text(TermsTextSink& sink, const std::optional<std::string>& extractor_word) {
  if (sink.problem()) return std::unexpected(*sink.problem());
  if (extractor_word) {
    return std::unexpected(*extractor_word == TERMS_PDF_WRITER_STOPPED ? std::string("text_extraction_failed") : *extractor_word);
  }
  // Checked on the whole text, since a piece may end in the middle of a multi-byte character.
  if (!support::is_valid_utf8(sink.text())) return std::unexpected(std::string("text_extraction_failed"));
  if (support::is_blank(sink.text())) return std::unexpected(std::string("no_text_layer"));
  return sink.take_text();
}

bool TermsTextSink::write(std::string_view bytes) {
  // Asked at most once per write, however long: after a test at length 0 the next is due at 4,096.
  if (text_.size() >= next_test_) {
    next_test_ = text_.size() + TERMS_TEXT_TEST_STEP;
    if (cancel_()) {
      problem_ = "cancelled";
      return false;
    }
  }
  // Exactly 2,097,152 bytes pass; one more refuses the whole piece, not just the excess.
  if (text_.size() + bytes.size() > TERMS_MAX_TEXT_BYTES) {
    problem_ = "text_limit";
    return false;
  }
  text_.append(bytes);
  return true;
}

PdfTextResult extract_terms_pdf_text(std::string_view pdf, const CancelTest& cancel, const PdfTextProgram& program) {
  // Tested before cancellation, so input that is no PDF reads as "not_pdf" even when cancelled.
  if (!has_terms_pdf_signature(pdf)) return std::unexpected(std::string("not_pdf"));
  if (cancel()) return std::unexpected(std::string("cancelled"));
  platform::SpawnRequest request;
  request.program = program.path;
  request.arg0 = program.arg0;
  request.args = program.args;
  request.stdin_mode = platform::StdioMode::pipe;
  request.stdout_mode = platform::StdioMode::pipe;
  request.stderr_mode = platform::StdioMode::null;
  // Declared before the extractor and so destroyed after it: SIGPIPE stays blocked until the pipes
  // are closed.
  SigpipeBlock no_sigpipe;
  auto child = platform::spawn_child(request);
  if (!child) return std::unexpected(std::string("malformed_pdf"));
  ExtractorChild extractor(*child);
  return extractor.run(pdf, cancel);
}

}  // namespace qor::acquisition
