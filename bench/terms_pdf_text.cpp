// What reading terms PDFs in a child process costs: the same extraction of a
// 1-page and a 128-page document inside this process and through the
// extractor child (the provider program in its extractor role), side by side.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "acquisition/terms/pdf_reader/pdf_reader.h"
#include "tests/support/pdf_craft.h"

namespace qor_bench_terms_pdf_text {
namespace {

using qor::acquisition::PdfTextProgram;

// A page of 40 lines of ordinary terms-like text.
std::string pdf_of(int pages) {
  std::string page;
  for (int l = 0; l < 40; ++l) page += "Line " + std::to_string(l) + ": Permitted ONLY to be done between the User(s)\n";
  return qor::test_support::craft_text_pdf(std::vector<std::string>(static_cast<std::size_t>(pages), page));
}

// The extractor program of this build, beside the bench folder.
PdfTextProgram provider_extractor() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  PdfTextProgram program;
  program.path = (self.parent_path().parent_path() / "bin" / qor::acquisition::TERMS_PDF_TEXT_PROGRAM).string();
  return program;
}

const qor::acquisition::CancelTest kNever = [] { return false; };

void BM_PdfTextInProcess(benchmark::State& state) {
  const std::string pdf = pdf_of(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = qor::acquisition::extract_terms_pdf_text_in_process(pdf, kNever);
    if (!text) state.SkipWithError(text.error().c_str());
    bytes = text ? text->size() : 0;
    benchmark::DoNotOptimize(text);
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
}

void BM_PdfTextChild(benchmark::State& state) {
  const std::string pdf = pdf_of(static_cast<int>(state.range(0)));
  const PdfTextProgram program = provider_extractor();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = qor::acquisition::extract_terms_pdf_text(pdf, kNever, program);
    if (!text) state.SkipWithError(("child: " + text.error() + " (" + program.path + ")").c_str());
    bytes = text ? text->size() : 0;
    benchmark::DoNotOptimize(text);
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_PdfTextInProcess)->Arg(1)->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PdfTextChild)->Arg(1)->Arg(128)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qor_bench_terms_pdf_text
