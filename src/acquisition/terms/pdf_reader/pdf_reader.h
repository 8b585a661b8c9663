#pragma once
// The PDF reader side of terms text extraction: the only code that links
// the PDF library. It runs in the extractor program (qor_terms_pdf_text),
// which extract_terms_pdf_text starts as a child, so the providers neither
// load the library nor run its code on untrusted documents themselves.

#include <string_view>

#include "acquisition/terms/pdf_text.h"

namespace qor::acquisition {

// The extraction of extract_terms_pdf_text inside this process: for the
// extractor program itself and for measuring what the process boundary
// costs. A fault of the PDF reader takes this process down.
PdfTextResult extract_terms_pdf_text_in_process(std::string_view pdf, const CancelTest& cancel);

// The body of the extractor program: limits its own CPU time and memory,
// reads a document on standard input, writes its text or problem as frames
// on standard output, and returns the exit status.
int run_terms_pdf_text_child();

}  // namespace qor::acquisition
