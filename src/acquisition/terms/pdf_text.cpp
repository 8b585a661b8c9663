#include "acquisition/terms/pdf_text.h"

#include <fcntl.h>
#include <poll.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>

#include "platform/child_process.h"
#include "support/text.h"
#include "support/utf8.h"

namespace qor::acquisition {

namespace {

// Limits of the extractor child: CPU seconds, and memory beyond what the
// process holds when it starts (an address-space limit would refuse the
// sanitizers' reserved shadow memory, a data limit counted from the start
// does not).
constexpr rlim_t CHILD_CPU_SECONDS = 60;
constexpr rlim_t CHILD_EXTRA_DATA_BYTES = rlim_t{1} << 30;

// Frames of the child's output: one kind byte, the payload length as four
// bytes (most significant first), the payload.
constexpr char FRAME_TEXT = 'T';     // a piece of text
constexpr char FRAME_PROBLEM = 'P';  // the extraction ended with this word
constexpr char FRAME_END = 'E';      // all text was sent
constexpr std::size_t FRAME_HEAD = 5;
constexpr std::size_t MAX_FRAME_PAYLOAD = 65536;

// What write_pdf_text gives when its writer refused a piece.
constexpr std::string_view WRITER_STOPPED = "stopped";

bool has_pdf_signature(std::string_view pdf) { return pdf.size() >= 5 && pdf.starts_with("%PDF-"); }

void silence_pdf_reader() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

// Reads the document, tests encryption and the page count, then hands the
// text of every page, in page order, to `write` in pieces of at most
// TERMS_TEXT_TEST_STEP bytes, as the reader lays it out (each page ends
// with a form feed). None when all text went out; else the problem
// word, or WRITER_STOPPED when `write` refused a piece.
std::optional<std::string> write_pdf_text(std::string_view pdf, const std::function<bool(std::string_view)>& write) {
  if (pdf.size() > static_cast<std::size_t>(INT_MAX)) return "malformed_pdf";
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
  if (!doc) return "malformed_pdf";
  if (doc->is_encrypted() || doc->is_locked()) return "encrypted_pdf";
  const int pages = doc->pages();
  if (pages < 0) return "malformed_pdf";
  if (static_cast<std::size_t>(pages) > TERMS_MAX_PAGES) return "page_limit";
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) return "text_extraction_failed";
    const poppler::byte_array bytes = page->text().to_utf8();
    std::string_view text(bytes.data(), bytes.size());
    while (!text.empty()) {
      const std::string_view piece = text.substr(0, TERMS_TEXT_TEST_STEP);
      if (!write(piece)) return std::string(WRITER_STOPPED);
      text.remove_prefix(piece.size());
    }
  }
  return std::nullopt;
}

// The result once the writing has ended: the sink's word first, then the
// extractor's, then the checks of the text itself.
PdfTextResult finish_text(TermsTextSink& sink, const std::optional<std::string>& extractor_word) {
  if (sink.problem()) return std::unexpected(*sink.problem());
  if (extractor_word) {
    return std::unexpected(*extractor_word == WRITER_STOPPED ? std::string("text_extraction_failed") : *extractor_word);
  }
  if (!support::is_valid_utf8(sink.text())) return std::unexpected(std::string("text_extraction_failed"));
  if (support::is_blank(sink.text())) return std::unexpected(std::string("no_text_layer"));
  return sink.take_text();
}

bool write_pdf_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool send_frame(char kind, std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  const char head[FRAME_HEAD] = {kind, static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                 static_cast<char>(n >> 8), static_cast<char>(n)};
  return write_pdf_bytes(1, std::string_view(head, FRAME_HEAD)) && write_pdf_bytes(1, payload);
}

void limit_child_resources() {
  const rlimit cpu{CHILD_CPU_SECONDS, CHILD_CPU_SECONDS + 1};
  ::setrlimit(RLIMIT_CPU, &cpu);
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("VmData:")) continue;
    const rlim_t kib = std::strtoull(line.c_str() + 7, nullptr, 10);
    const rlimit data{kib * 1024 + CHILD_EXTRA_DATA_BYTES, kib * 1024 + CHILD_EXTRA_DATA_BYTES};
    ::setrlimit(RLIMIT_DATA, &data);
    break;
  }
}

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
  explicit ExtractorChild(platform::Child child) : child_(child) {
    ::fcntl(child_.stdin_fd, F_SETFL, ::fcntl(child_.stdin_fd, F_GETFL) | O_NONBLOCK);
  }
  ~ExtractorChild() {
    close_fd(child_.stdin_fd);
    close_fd(child_.stdout_fd);
    if (!reaped_) {
      platform::kill_child_group(child_.pid);
      platform::wait_child(child_.pid);
    }
  }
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
      const nfds_t count = child_.stdin_fd >= 0 ? 2 : 1;
      const int ready = ::poll(fds, count, static_cast<int>(TERMS_CANCEL_POLL.count()));
      if (ready < 0 && errno != EINTR) return malformed;
      if (SteadyClock::now() - last_test >= TERMS_CANCEL_POLL) {
        last_test = SteadyClock::now();
        if (cancel()) return std::unexpected(std::string("cancelled"));
      }
      if (count == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        const ssize_t n = ::write(child_.stdin_fd, pdf.data(), pdf.size());
        if (n > 0) pdf.remove_prefix(static_cast<std::size_t>(n));
        if (pdf.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) close_fd(child_.stdin_fd);
      }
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
      while (!ended && buffer.size() - at >= FRAME_HEAD) {
        const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(buffer[at + k])); };
        const std::size_t length = (b(1) << 24) | (b(2) << 16) | (b(3) << 8) | b(4);
        if (length > MAX_FRAME_PAYLOAD) return malformed;
        if (buffer.size() - at < FRAME_HEAD + length) break;
        const std::string_view payload(buffer.data() + at + FRAME_HEAD, length);
        const char kind = buffer[at];
        at += FRAME_HEAD + length;
        if (kind == FRAME_TEXT) {
          if (!sink.write(payload)) return std::unexpected(*sink.problem());
        } else if (kind == FRAME_PROBLEM && is_child_word(payload)) {
          word = std::string(payload);
          ended = true;
        } else if (kind == FRAME_END && payload.empty()) {
          ended = true;
        } else {
          return malformed;
        }
      }
      buffer.erase(0, at);
      if (ended && !buffer.empty()) return malformed;
    }
    close_fd(child_.stdin_fd);
    const int status = platform::wait_child(child_.pid);
    reaped_ = true;
    if (!ended || status != 0) return malformed;
    return finish_text(sink, word);
  }

 private:
  static bool is_child_word(std::string_view w) {
    return w == "malformed_pdf" || w == "encrypted_pdf" || w == "page_limit" || w == "text_extraction_failed";
  }
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  platform::Child child_;  // stdin_fd is -1 once the whole document went out
  bool reaped_ = false;    // the child was waited for
};

}  // namespace

bool TermsTextSink::write(std::string_view bytes) {
  if (text_.size() >= next_test_) {
    next_test_ = text_.size() + TERMS_TEXT_TEST_STEP;
    if (cancel_()) {
      problem_ = "cancelled";
      return false;
    }
  }
  if (text_.size() + bytes.size() > TERMS_MAX_TEXT_BYTES) {
    problem_ = "text_limit";
    return false;
  }
  text_.append(bytes);
  return true;
}

PdfTextResult extract_terms_pdf_text_in_process(std::string_view pdf, const CancelTest& cancel) {
  if (!has_pdf_signature(pdf)) return std::unexpected(std::string("not_pdf"));
  if (cancel()) return std::unexpected(std::string("cancelled"));
  silence_pdf_reader();
  TermsTextSink sink(cancel);
  const auto word = write_pdf_text(pdf, [&sink](std::string_view piece) { return sink.write(piece); });
  return finish_text(sink, word);
}

PdfTextResult extract_terms_pdf_text(std::string_view pdf, const CancelTest& cancel, const PdfTextProgram& program) {
  if (!has_pdf_signature(pdf)) return std::unexpected(std::string("not_pdf"));
  if (cancel()) return std::unexpected(std::string("cancelled"));
  platform::SpawnRequest request;
  request.program = program.path;
  request.arg0 = program.arg0;
  request.args = program.args;
  request.stdin_mode = platform::StdioMode::pipe;
  request.stdout_mode = platform::StdioMode::pipe;
  request.stderr_mode = platform::StdioMode::null;
  SigpipeBlock no_sigpipe;
  auto child = platform::spawn_child(request);
  if (!child) return std::unexpected(std::string("malformed_pdf"));
  ExtractorChild extractor(*child);
  return extractor.run(pdf, cancel);
}

int run_terms_pdf_text_child() {
  ::signal(SIGPIPE, SIG_IGN);
  limit_child_resources();
  silence_pdf_reader();
  std::string pdf;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    if (n == 0) break;
    if (pdf.size() + static_cast<std::size_t>(n) > TERMS_MAX_BODY_BYTES) return 1;
    pdf.append(chunk, static_cast<std::size_t>(n));
  }
  const auto word = write_pdf_text(pdf, [](std::string_view piece) { return send_frame(FRAME_TEXT, piece); });
  if (word == WRITER_STOPPED) return 1;
  const bool sent = word ? send_frame(FRAME_PROBLEM, *word) : send_frame(FRAME_END, "");
  return sent ? 0 : 1;
}

bool is_terms_pdf_text_role(std::string_view argv0) {
  const std::size_t slash = argv0.rfind('/');
  return argv0.substr(slash == std::string_view::npos ? 0 : slash + 1) == TERMS_PDF_TEXT_ROLE;
}

}  // namespace qor::acquisition
