// JSON text read and compact write of a ~5 MB document, ours beside
// nlohmann's parse/dump on the same bytes, in MB/s.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/support/bench_inputs.h"
#include "support/json/json.h"

namespace qor_bench_json_text {
namespace {

using qor::support::json::Value;

// A catalog-like document: an array of records mixing short and long
// strings, escapes, non-ASCII text, integers, floats, nesting and empties.
const std::string& document() {
  // Built on the first call and kept, so the benchmarks share the same bytes; each one fetches it
  // before its timed loop.
  static const std::string text = [] {
    // A fixed seed gives the same document in every run. It must not be zero, since the shifts and
    // xors below would then yield zero forever.
    std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
    auto next = [&seed] {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      return seed;
    };
    Value items = Value::array();
    std::size_t approx = 0;
    // The size is estimated, not measured: at 560 bytes per item, the 5 MiB limit (5,242,880) is
    // reached after 9,363 items. Throughput uses the real text size instead.
    for (int k = 0; approx < qor_bench::sized<std::size_t>(5 << 20, 64 << 10); ++k) {
      Value item = Value::object();
      item["id"] = "item-" + std::to_string(next() % 1000000);
      // The two escaped bytes are one UTF-8 character, and the quotes around the number force the
      // writer to escape them.
      std::string title = "Caf\xc3\xa9 asset \"";
      title.append(std::to_string(k)).append("\" with a longer descriptive title");
      item["title"] = std::move(title);
      // Can exceed 4,294,967,295, so some values need more than 32 bits.
      item["bytes"] = next() % 5000000000ULL;
      // The cast comes before the minus; negating the unsigned value would wrap to a huge positive
      // number.
      item["delta"] = -static_cast<std::int64_t>(next() % 100000);
      item["score"] = static_cast<double>(next() % 100000) / 1000.0;
      // Divisors run from 1 to 97, so many results, such as 1/3, need a long run of digits, unlike
      // the three decimals of the score.
      item["ratio"] = 1.0 / static_cast<double>(1 + next() % 97);
      item["active"] = (next() & 1) != 0;
      item["note"] = nullptr;
      std::string version_tag = "v";
      version_tag += std::to_string(k % 7);
      item["tags"] = Value::array({"model", "texture\tpack", std::move(version_tag)});
      Value files = Value::array();
      for (int f = 0; f < 3; ++f) {
        files.push_back({{"path", "Assets/Pack" + std::to_string(k) + "/file_" + std::to_string(f) + ".fbx"},
                         {"sha256", std::string(64, static_cast<char>('a' + f))},
                         {"size", next() % 100000}});
      }
      item["files"] = std::move(files);
      item["extra"] = Value::object();
      items.push_back(std::move(item));
      approx += 560;
    }
    Value doc = Value::object();
    doc["schemaVersion"] = 1;
    doc["items"] = std::move(items);
    return qor::support::json::write_compact(doc);
  }();
  return text;
}

void BM_QorRead(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto v = qor::support::json::parse(text);
    if (!v) state.SkipWithError(v.error().message.c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannOrderedParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    // Throws on bad input, so there is no error branch here. The parsed value dies at the end of
    // each pass, so freeing it is timed too, as in the other read benchmarks.
    auto v = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    // Unlike ordered_json, which keeps insertion order, this type sorts object keys in a map.
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_QorWriteCompact(benchmark::State& state) {
  const std::string& text = document();
  Value v = *qor::support::json::parse(text);
  // Lives outside the loop so its capacity can be reused between passes; after the loop it still
  // holds the last output, whose size feeds the byte count.
  std::string out;
  for (auto _ : state) {
    out.clear();
    qor::support::json::write_compact(v, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

void BM_NlohmannOrderedDump(benchmark::State& state) {
  const std::string& text = document();
  nlohmann::ordered_json v = nlohmann::ordered_json::parse(text);
  // Carries the output size out of the loop, because dump returns a new string on each pass and
  // its allocation is part of the time.
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out = v.dump();
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

BENCHMARK(BM_QorRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannOrderedParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QorWriteCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannOrderedDump)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qor_bench_json_text
