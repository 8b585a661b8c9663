// Throughput of the small shared helpers on inputs of realistic size.
#include <benchmark/benchmark.h>

#include <string>

#include "support/digest.h"
#include "support/hex_hash.h"
#include "support/ids.h"
#include "support/text.h"
#include "support/utf8.h"

namespace qor_bench_support_helpers {
namespace {

using namespace qor::support;

// Measures hashing, UTF-8 and base64url helpers on two kinds of generated input: mixed_text for
// valid UTF-8 and binary for arbitrary bytes. Each benchmark builds its input before the timed
// loop and reports throughput over the input's real size, not the size asked for.
std::string mixed_text(std::size_t bytes) {
  // Holds UTF-8 sequences of one to four bytes, and a word ending in capital sigma, whose
  // lowercase depends on its position. Whole units are appended, so no character is cut and the
  // text may run slightly past `bytes`.
  const std::string unit = "Avatar outfit アバター衣装 ΣΑΣ Größe 😀 ";
  std::string s;
  while (s.size() < bytes) s += unit;
  return s;
}

std::string binary(std::size_t bytes) {
  std::string s(bytes, '\0');
  // 131 is odd, so any 256 bytes in a row hold every value once: 7, 138, 13 and so on, the same in
  // every run.
  for (std::size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

void BM_Sha256Hex_1MiB(benchmark::State& state) {
  const std::string data = binary(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(sha256_hex(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Sha256Hex_1MiB);

void BM_HashFnv1a64_1MiB(benchmark::State& state) {
  const std::string data = binary(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(hash_fnv1a64(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_HashFnv1a64_1MiB);

void BM_CheckUtf8_1MiB(benchmark::State& state) {
  // Valid text, so the check cannot stop early at a bad byte.
  const std::string text = mixed_text(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(is_valid_utf8(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_CheckUtf8_1MiB);

void BM_Utf8Lossy_1MiB_Binary(benchmark::State& state) {
  // Invalid from the second byte on: 138 is a continuation byte with no lead before it.
  const std::string data = binary(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(to_utf8_lossy(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Utf8Lossy_1MiB_Binary);

void BM_ToLowercase_64KiB(benchmark::State& state) {
  const std::string text = mixed_text(1 << 16);
  for (auto _ : state) benchmark::DoNotOptimize(to_lowercase(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ToLowercase_64KiB);

void BM_ToNfkc_64KiB(benchmark::State& state) {
  const std::string text = mixed_text(1 << 16);
  for (auto _ : state) benchmark::DoNotOptimize(to_nfkc(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ToNfkc_64KiB);

void BM_Base64urlRoundTrip_256KiB(benchmark::State& state) {
  const std::string data = binary(256 << 10);
  for (auto _ : state) benchmark::DoNotOptimize(base64url_decode(base64url_encode(data)));
  // Counts the raw bytes once, though each iteration both encodes and decodes them.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Base64urlRoundTrip_256KiB);

}  // namespace
}  // namespace qor_bench_support_helpers
