#pragma once
// The text of one PDF terms document, or the one problem word that says why
// not: "not_pdf", "cancelled", "malformed_pdf", "encrypted_pdf",
// "page_limit", "text_limit", "text_extraction_failed" or "no_text_layer".
//
// PDFs come from the internet and a fault inside the PDF reader cannot be
// caught in this process, so extract_terms_pdf_text reads them in a child
// process: the extractor program TERMS_PDF_TEXT_PROGRAM beside this one
// (pdf_reader/pdf_reader.h, the only code linking the PDF library), which
// limits its own CPU time and memory. The child reads the document on its
// standard input and streams the text back in frames; this side applies the
// text rules and kills the child on cancellation or at the text limit. A
// crash, a signal, an odd exit or broken framing of the child, or a missing
// program, reads as "malformed_pdf".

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

// The file name of the extractor program, installed beside the providers.
inline constexpr std::string_view TERMS_PDF_TEXT_PROGRAM = "qor_terms_pdf_text";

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

// The extractor program beside the running program: TERMS_PDF_TEXT_PROGRAM
// in the folder of /proc/self/exe.
std::string terms_pdf_text_program_path();

// Where the extractor child comes from: the program, its argv[0] and any
// further arguments. The default is the extractor program beside this one.
struct PdfTextProgram {
  std::string path = terms_pdf_text_program_path();
  std::string arg0 = std::string(TERMS_PDF_TEXT_PROGRAM);
  std::vector<std::string> args;
};

// Extracts the text in a child process (see the top of this file). Runs on
// the calling thread, which waits for the child; `cancel` is asked there
// only: before the child starts, from the sink, and every TERMS_CANCEL_POLL
// while the child is silent. Keeps nothing.
PdfTextResult extract_terms_pdf_text(std::string_view pdf, const CancelTest& cancel,
                                     const PdfTextProgram& program = {});

}  // namespace qor::acquisition
