// Reading and writing a list of 10,000 small records as JSON text: the record
// codec beside the same work written by hand on nlohmann's parser and dump,
// in the same run.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/codec/codec.h"

namespace qor_bench_codec_records {
namespace {

// The order of the enumerators is part of the text format here: both word tables are indexed by
// the enumerator's value, and make_items casts 0 to 3 straight to a Stage.
enum class Stage { queued, running, succeeded, failed };

// The initialisers are what a reader leaves in place when a key is absent, so attempt reads as 0
// and sha256 as no value.
struct Item {
  std::string id;
  std::optional<std::string> sha256;
  std::uint64_t bytes = 0;
  std::uint32_t attempt = 0;
  bool pinned = false;
  Stage stage = Stage::queued;
};

// The word table of the hand-written side. It must match Words<Stage>::names word for word, or the
// two sides would no longer read the same text.
constexpr std::string_view kStages[] = {"queued", "running", "succeeded", "failed"};

}  // namespace
}  // namespace qor_bench_codec_records

// A specialisation has to be declared in a namespace that encloses the template, so the
// benchmark's own namespace is closed around this part. It also has to come before the first use
// of the codec on these types.
template <>
struct qor::codec::Words<qor_bench_codec_records::Stage> {
  static constexpr std::string_view names[] = {"queued", "running", "succeeded", "failed"};
};

// Ties each JSON key to a member and says whether it may be missing. The four required keys are
// the same four that read_item tracks with its has_ flags.
template <>
struct qor::codec::Record<qor_bench_codec_records::Item> {
  using Item = qor_bench_codec_records::Item;
  static constexpr std::string_view name = "Item";
  static const Members<Item>& members() {
    // Built on the first call and then shared, so the table isn't made again for each record.
    static const auto m = qor::codec::members<Item>(
        required("id", &Item::id), optional("sha256", &Item::sha256), required("bytes", &Item::bytes, u64),
        defaulted("attempt", &Item::attempt, u32), required("pinned", &Item::pinned),
        required("stage", &Item::stage));
    return m;
  }
};

namespace qor_bench_codec_records {
namespace {

constexpr int kCount = 10000;

// The same list on every run. Item 7, for example, has a digest, 1000 + 7 * 7919 = 56,433 bytes,
// attempt 2, is not pinned and is failed (7 % 4 = 3). Every third item, from item 0 on, has no
// digest, so both forms of the optional member are used.
std::vector<Item> make_items() {
  std::vector<Item> items;
  items.reserve(kCount);
  for (int i = 0; i < kCount; ++i) {
    Item it;
    it.id = "item-" + std::to_string(i);
    if (i % 3 != 0) it.sha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    it.bytes = 1000u + static_cast<std::uint64_t>(i) * 7919u;
    it.attempt = static_cast<std::uint32_t>(i % 5);
    it.pinned = i % 2 == 0;
    it.stage = static_cast<Stage>(i % 4);
    items.push_back(std::move(it));
  }
  return items;
}

const std::string& items_text() {
  // Both text readers get this one string, so they parse identical bytes. Fetching it before the
  // timed loop keeps the encoding out of their figures.
  static const std::string text = qor::codec::encode_text(make_items());
  return text;
}

// The hand-written reader: the same checks the codec makes (types, ranges,
// required keys, unknown keys refused, enumeration words), without its
// messages.
using Json = nlohmann::ordered_json;

bool read_item(const Json& j, Item& out) {
  if (!j.is_object()) return false;
  // Flags exist only for the keys that must appear. A missing sha256 or attempt is accepted and
  // keeps what out already holds, so out has to be a fresh Item.
  bool has_id = false, has_bytes = false, has_pinned = false, has_stage = false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    if (k == "id") {
      if (!v.is_string()) return false;
      out.id = v.get_ref<const std::string&>();
      has_id = true;
    } else if (k == "sha256") {
      // An explicit null means the same as a missing key: no digest.
      if (v.is_null()) {
        out.sha256.reset();
      } else if (v.is_string()) {
        out.sha256 = v.get_ref<const std::string&>();
      } else {
        return false;
      }
    } else if (k == "bytes") {
      // The parser marks only non-negative integer literals as unsigned, so -1 and 1.0 are both
      // refused, as is a number too large for 64 bits, which it reads as floating point.
      if (!v.is_number_unsigned()) return false;
      out.bytes = v.get<std::uint64_t>();
      has_bytes = true;
    } else if (k == "attempt") {
      // The range is checked on the 64-bit value before narrowing: 4294967295 passes and
      // 4294967296 is refused instead of wrapping to 0.
      if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xffffffffu) return false;
      out.attempt = static_cast<std::uint32_t>(v.get<std::uint64_t>());
    } else if (k == "pinned") {
      if (!v.is_boolean()) return false;
      out.pinned = v.get<bool>();
      has_pinned = true;
    } else if (k == "stage") {
      if (!v.is_string()) return false;
      // get_ref borrows the parsed string, so comparing the word costs no copy.
      const std::string& w = v.get_ref<const std::string&>();
      bool found = false;
      for (std::size_t i = 0; i < std::size(kStages); ++i) {
        if (kStages[i] == w) {
          // The position in the table is the enumerator's value: "succeeded" is found at index 2,
          // which is Stage::succeeded.
          out.stage = static_cast<Stage>(i);
          found = true;
        }
      }
      if (!found) return false;
      has_stage = true;
    } else {
      return false;
    }
  }
  return has_id && has_bytes && has_pinned && has_stage;
}

bool read_items_by_hand(const std::string& text, std::vector<Item>& out) {
  // With the last argument false, malformed text gives a discarded value instead of an exception,
  // and the next line turns that into a plain false.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return false;
  out.clear();
  out.reserve(j.size());
  for (const Json& e : j) {
    // Each record is read straight into its place in the vector. On a refusal out keeps the
    // records read so far and the half-filled last one, so it is of use only when the result is
    // true.
    if (!read_item(e, out.emplace_back())) return false;
  }
  return true;
}

std::string write_items_by_hand(const std::vector<Item>& items) {
  Json arr = Json::array();
  for (const Item& it : items) {
    // The ordered JSON type keeps insertion order, so the keys come out in the order they are set
    // below.
    Json obj = Json::object();
    obj["id"] = it.id;
    obj["sha256"] = it.sha256 ? Json(*it.sha256) : Json(nullptr);
    obj["bytes"] = it.bytes;
    obj["attempt"] = it.attempt;
    obj["pinned"] = it.pinned;
    obj["stage"] = kStages[static_cast<std::size_t>(it.stage)];
    arr.push_back(std::move(obj));
  }
  return arr.dump();
}

void BM_DecodeText_Codec(benchmark::State& state) {
  const std::string& text = items_text();
  for (auto _ : state) {
    auto items = qor::codec::decode_text<std::vector<Item>>(text);
    if (!items || items->size() != kCount) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(items);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_DecodeText_ByHandNlohmann(benchmark::State& state) {
  const std::string& text = items_text();
  for (auto _ : state) {
    // A new vector on every pass, so allocating the records counts here just as it does for the
    // codec, which returns a new list.
    std::vector<Item> items;
    if (!read_items_by_hand(text, items) || items.size() != kCount) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(items);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_EncodeText_Codec(benchmark::State& state) {
  const std::vector<Item> items = make_items();
  for (auto _ : state) {
    std::string text = qor::codec::encode_text(items);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_EncodeText_ByHandNlohmann(benchmark::State& state) {
  const std::vector<Item> items = make_items();
  for (auto _ : state) {
    std::string text = write_items_by_hand(items);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

// Decoding from an already parsed value (the route families' path).
void BM_DecodeValue_Codec(benchmark::State& state) {
  // The value tree is made once before timing, so no text is parsed inside the loop.
  const qor::codec::Value value = qor::codec::encode(make_items());
  for (auto _ : state) {
    auto items = qor::codec::decode<std::vector<Item>>(value);
    if (!items) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(items);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_EncodeValue_Codec(benchmark::State& state) {
  const std::vector<Item> items = make_items();
  for (auto _ : state) {
    // Stops at the value tree and writes no text, which separates building the tree from the full
    // encoding to a string.
    qor::codec::Value v = qor::codec::encode(items);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

}  // namespace

BENCHMARK(BM_DecodeText_Codec)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeText_ByHandNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeText_Codec)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeText_ByHandNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeValue_Codec)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeValue_Codec)->Unit(benchmark::kMillisecond);

}  // namespace qor_bench_codec_records
