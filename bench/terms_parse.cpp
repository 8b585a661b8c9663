// Parsing a terms text at the 2 MiB limit: a complete Japanese (or English)
// document whose special note carries the bulk of the text, so every stage
// (compact text, version search, summary, items, clauses) runs over it.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "acquisition/terms/vn3_parser.h"

namespace qor_bench_terms_parse {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QOR_SOURCE_DIR) + "/tests/fixtures/terms/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Grows the detailed special note (just before the licensor clause) until the
// text is exactly at the limit; empty when the fixture cannot be read.
std::string at_limit(const std::string& name, std::string_view licensor_heading, std::string_view paragraph) {
  std::string text = fixture(name);
  if (text.find(licensor_heading) == std::string::npos) return {};
  std::string filler;
  while (text.size() + filler.size() + paragraph.size() <= qor::acquisition::VN3_TEXT_LIMIT) filler += paragraph;
  filler.append(qor::acquisition::VN3_TEXT_LIMIT - text.size() - filler.size(), ' ');
  text.insert(text.find(licensor_heading), filler);
  return text;
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// How far one parse raises the process's peak resident memory. The
// high-water mark only grows, so this is measured once, on the first parse in
// the process: run one benchmark per process (--benchmark_filter) to read it.
long first_parse_growth_kib(const std::string& text) {
  const long before = peak_rss_kib();
  auto d = qor::acquisition::parse_vn3_terms(text, "bench");
  benchmark::DoNotOptimize(d);
  return peak_rss_kib() - before;
}

void run(benchmark::State& state, const std::string& text, long growth) {
  if (text.empty()) {
    state.SkipWithError("fixture not found (run from the checkout's root or set QOR_SOURCE_DIR)");
    return;
  }
  for (auto _ : state) {
    auto d = qor::acquisition::parse_vn3_terms(text, "bench");
    if (d.status != "parsed") state.SkipWithError("document not parsed");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
  state.counters["first_parse_peak_growth_MiB"] = static_cast<double>(growth) / 1024.0;
}

void BM_ParseJapanese2MiB(benchmark::State& state) {
  static const std::string text = at_limit("vn3-ja.txt", "4. 権利者および権利者への問い合わせ先",
                                           "本データの利用にあたっては、権利者の定める条件を守ってください。\n");
  static const long growth = first_parse_growth_kib(text);
  run(state, text, growth);
}
BENCHMARK(BM_ParseJapanese2MiB)->Unit(benchmark::kMillisecond);

void BM_ParseEnglish2MiB(benchmark::State& state) {
  static const std::string text = at_limit("vn3-en.txt", "4. Licensor(s) and their contact information",
                                           "Please follow the conditions that the Licensor sets for this content.\n");
  static const long growth = first_parse_growth_kib(text);
  run(state, text, growth);
}
BENCHMARK(BM_ParseEnglish2MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qor_bench_terms_parse
