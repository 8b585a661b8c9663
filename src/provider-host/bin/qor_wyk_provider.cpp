#include <cstdio>
#include <cstdlib>

#include "acquisition/terms/pdf_text.h"
#include "provider-host/host/provider_entry.h"

// Task bodies run on detached worker threads that may still be working when
// the input ends; the journal keeps every task durable, so the process ends
// here without running static destructors under those threads.
int main(int argc, char** argv) {
  // Started again as the PDF text extractor of the terms service: nothing of
  // the provider's own start-up runs.
  if (argc > 0 && qor::acquisition::is_terms_pdf_text_role(argv[0])) return qor::acquisition::run_terms_pdf_text_child();
  const int code = qor::host::provider_main(argc, argv);
  std::fflush(nullptr);
  std::_Exit(code);
}
