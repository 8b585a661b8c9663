#pragma once
// The text of one PDF terms document, or the one problem word that says why
// not: "not_pdf", "cancelled", "malformed_pdf", "encrypted_pdf",
// "page_limit", "text_limit", "text_extraction_failed" or "no_text_layer".
//
// PDFs come from the internet and a fault inside the PDF reader cannot be
// caught in this process, so extract_terms_pdf_text reads them in a child
// process: this program again, started under the role name
// TERMS_PDF_TEXT_ROLE (run_terms_pdf_text_child), with CPU and memory
// limits. The child reads the document on its standard input and streams the
// text back in frames; this side applies the text rules and kills the child
// on cancellation or at the text limit. A crash, a signal, an odd exit or
// broken framing of the child reads as "malformed_pdf".

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acquisition/terms/terms_download.h"

namespace qor::acquisition {

inline constexpr std::size_t TERMS_MAX_PAGES = 128;
inline constexpr std::size_t TERMS_MAX_TEXT_BYTES = 2'097'152;
// The cancellation test runs at the first write and whenever this many more
// bytes of text have been written.
inline constexpr std::size_t TERMS_TEXT_TEST_STEP = 4096;

// argv[0] under which a provider program runs as the text extractor.
inline constexpr std::string_view TERMS_PDF_TEXT_ROLE = "qor-terms-pdf-text";

// The text, or a problem word.
using PdfTextResult = std::expected<std::string, std::string>;

// The sink the text of one document is written into.
class TermsTextSink {
 public:
  explicit TermsTextSink(CancelTest cancel) : cancel_(std::move(cancel)) {}

  // Appends all of `bytes`, or refuses the write (false) and records why:
  // "cancelled" when the cancellation test, asked whenever the text has
  // reached the next test position, is true; "text_limit" when the text
  // would exceed TERMS_MAX_TEXT_BYTES. A refused write appends nothing.
  bool write(std::string_view bytes);
  void flush() {}

  const std::string& text() const { return text_; }
  std::string take_text() { return std::move(text_); }
  // The word of the first refused write; none while every write succeeded.
  const std::optional<std::string>& problem() const { return problem_; }

 private:
  CancelTest cancel_;
  std::string text_;                  // bytes accepted so far; never over the limit
  std::optional<std::string> problem_;
  std::size_t next_test_ = 0;         // the text length at which the test is asked next
};

// Where the extractor child comes from: the program, its argv[0] and any
// further arguments. The default is this very program in its role.
struct PdfTextProgram {
  std::string path = "/proc/self/exe";
  std::string arg0 = std::string(TERMS_PDF_TEXT_ROLE);
  std::vector<std::string> args;
};

// Extracts the text in a child process (see the top of this file). Runs on
// the calling thread, which waits for the child; `cancel` is asked there
// only: before the child starts, from the sink, and every TERMS_CANCEL_POLL
// while the child is silent. Keeps nothing.
PdfTextResult extract_terms_pdf_text(std::string_view pdf, const CancelTest& cancel,
                                     const PdfTextProgram& program = {});

// The same extraction inside this process: for the child itself and for
// measuring what the process boundary costs. A fault of the PDF reader
// takes this process down.
PdfTextResult extract_terms_pdf_text_in_process(std::string_view pdf, const CancelTest& cancel);

// The body of the extractor role: reads a document on standard input, writes
// its text or problem as frames on standard output, returns the exit status.
// Call it before any other start-up step of the program.
int run_terms_pdf_text_child();

// True when `argv0` (a path or a name) names the extractor role.
bool is_terms_pdf_text_role(std::string_view argv0);

}  // namespace qor::acquisition
