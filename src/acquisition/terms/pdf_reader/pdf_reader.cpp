#include "acquisition/terms/pdf_reader/pdf_reader.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <sstream>
#include <functional>
#include <memory>
#include <mutex>

#include "acquisition/terms/pdf_text_frames.h"
#include "support/fs/foreign_files.h"

namespace qor::acquisition {

namespace {

// Limits of the extractor child: CPU seconds, and memory beyond what the
// process holds when it starts (an address-space limit would refuse the
// sanitizers' reserved shadow memory, a data limit counted from the start
// does not).
constexpr rlim_t CHILD_CPU_SECONDS = 60;
constexpr rlim_t CHILD_EXTRA_DATA_BYTES = rlim_t{1} << 30;

void silence_pdf_reader() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

// Reads the document, tests encryption and the page count, then hands the
// text of every page, in page order, to `write` in pieces of at most
// TERMS_TEXT_TEST_STEP bytes, as the reader lays it out (each page ends
// with a form feed). None when all text went out; else the problem
// word, or TERMS_PDF_WRITER_STOPPED when `write` refused a piece.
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
      if (!write(piece)) return std::string(TERMS_PDF_WRITER_STOPPED);
      text.remove_prefix(piece.size());
    }
  }
  return std::nullopt;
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
  const char head[TERMS_PDF_FRAME_HEAD] = {kind, static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                 static_cast<char>(n >> 8), static_cast<char>(n)};
  return write_pdf_bytes(1, std::string_view(head, TERMS_PDF_FRAME_HEAD)) && write_pdf_bytes(1, payload);
}

void limit_child_resources() {
  const rlimit cpu{CHILD_CPU_SECONDS, CHILD_CPU_SECONDS + 1};
  ::setrlimit(RLIMIT_CPU, &cpu);
  const auto status = support::read_foreign_file("/proc/self/status", 1 << 16);
  if (!status) return;
  std::istringstream lines(*status);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("VmData:")) continue;
    const rlim_t kib = std::strtoull(line.c_str() + 7, nullptr, 10);
    const rlimit data{kib * 1024 + CHILD_EXTRA_DATA_BYTES, kib * 1024 + CHILD_EXTRA_DATA_BYTES};
    ::setrlimit(RLIMIT_DATA, &data);
    break;
  }
}

}  // namespace

PdfTextResult extract_terms_pdf_text_in_process(std::string_view pdf, const CancelTest& cancel) {
  if (!has_terms_pdf_signature(pdf)) return std::unexpected(std::string("not_pdf"));
  if (cancel()) return std::unexpected(std::string("cancelled"));
  silence_pdf_reader();
  TermsTextSink sink(cancel);
  const auto word = write_pdf_text(pdf, [&sink](std::string_view piece) { return sink.write(piece); });
  return finish_terms_pdf_text(sink, word);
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
  const auto word = write_pdf_text(pdf, [](std::string_view piece) { return send_frame(TERMS_PDF_FRAME_TEXT, piece); });
  if (word == TERMS_PDF_WRITER_STOPPED) return 1;
  const bool sent = word ? send_frame(TERMS_PDF_FRAME_PROBLEM, *word) : send_frame(TERMS_PDF_FRAME_END, "");
  return sent ? 0 : 1;
}

}  // namespace qor::acquisition
