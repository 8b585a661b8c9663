// The PDF text extractor the providers start as a child for each terms
// document: a document on standard input, its text as frames on standard
// output.
#include "acquisition/terms/pdf_reader/pdf_reader.h"

int main() { return qor::acquisition::run_terms_pdf_text_child(); }
