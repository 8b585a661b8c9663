#pragma once
// What the PDF text extractor and its child process share: the frames the
// child writes on its standard output and the rules both sides apply to the
// text once the writing has ended.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "acquisition/terms/pdf_text.h"

namespace qor::acquisition {

// Frames of the child's output: one kind byte, the payload length as four
// bytes (most significant first), the payload.
inline constexpr char TERMS_PDF_FRAME_TEXT = 'T';     // a piece of text
inline constexpr char TERMS_PDF_FRAME_PROBLEM = 'P';  // the extraction ended with this word
inline constexpr char TERMS_PDF_FRAME_END = 'E';      // all text was sent
inline constexpr std::size_t TERMS_PDF_FRAME_HEAD = 5;
inline constexpr std::size_t TERMS_PDF_MAX_FRAME_PAYLOAD = 65536;

// The word a text writer gives when its sink refused a piece.
inline constexpr std::string_view TERMS_PDF_WRITER_STOPPED = "stopped";

// True when `pdf` starts with the PDF signature "%PDF-".
bool has_terms_pdf_signature(std::string_view pdf);

// The result once the writing has ended: the sink's word first, then the
// extractor's (TERMS_PDF_WRITER_STOPPED reads as "text_extraction_failed"),
// then the checks of the text itself (UTF-8, not blank).
PdfTextResult finish_terms_pdf_text(TermsTextSink& sink, const std::optional<std::string>& extractor_word);

}  // namespace qor::acquisition
