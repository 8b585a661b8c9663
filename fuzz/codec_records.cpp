// Record decoding from text: the task-contract records, a run document, a
// build record, the fingerprint cache and snapshot manifest, and recipes
// (stored and shared). The first byte picks the record. A record that reads
// writes a text that reads back to a record writing the same text; a text
// that is refused is refused with its place. Where a record is also read
// from a JSON value, the value reader agrees with the text reader.

#include "fuzz_check.h"
#include "orchestrator/production_docs/build_record.h"
#include "orchestrator/production_docs/production_recipe.h"
#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/production_docs/recipe_share.h"
#include "orchestrator/production_docs/snapshot_manifest.h"
#include "orchestrator/task_contract.h"
#include "support/json/json.h"

namespace codec = qor::codec;
namespace orc = qor::orchestrator;

namespace {

// Reads `text` with `read`; on success checks that `write` gives a fixed
// point and returns the record.
template <class T, class Read, class Write>
std::optional<T> round_trip(std::string_view text, Read read, Write write) {
  std::expected<T, codec::CodecError> first = read(text);
  if (!first) {
    qor::fuzz::check(qor::fuzz::has_position_within(first.error().message, text), "refusal without a place in the text",
                     first.error().message);
    return std::nullopt;
  }
  const std::string written = write(*first);
  std::expected<T, codec::CodecError> second = read(written);
  if (!second) qor::fuzz::fail("written record does not read back", second.error().message + "\n  " + written);
  qor::fuzz::check(write(*second) == written, "written record is no fixed point", written);
  return std::move(*first);
}

template <class T>
void plain_record(std::string_view text) {
  round_trip<T>(text, [](std::string_view t) { return codec::decode_text<T>(t); },
                [](const T& r) { return codec::encode_text(r); });
}

// The value reader must take what the text reader took, to the same record.
template <class T, class FromValue, class Write>
void value_agrees(std::string_view text, const T& from_text, FromValue from_value, Write write) {
  auto value = qor::support::json::parse(text);
  if (!value) qor::fuzz::fail("record read from text that is no JSON value", value.error().message);
  std::expected<T, codec::CodecError> decoded = from_value(*value);
  if (!decoded) qor::fuzz::fail("value reader refuses what the text reader read", decoded.error().message);
  qor::fuzz::check(write(*decoded) == write(from_text), "value reader reads another record");
}

std::string cache_text(const orc::FingerprintCacheDocument& cache) {
  // Too large to be written: compare the encoded form instead.
  auto text = orc::write_fingerprint_cache(cache);
  return text ? *text : codec::encode_text(cache);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qor::fuzz::Input in(data, size);
  const std::uint8_t which = in.byte();
  const std::string_view text = in.rest();
  switch (which % 9) {
    case 0:
      plain_record<orc::AppErrorV1>(text);
      break;
    case 1:
      plain_record<orc::CommandAcceptedV1>(text);
      break;
    case 2:
      plain_record<orc::IdentityProbe>(text);
      break;
    case 3:
      if (auto run = round_trip<orc::ProductionRun>(text, orc::parse_production_run, orc::serialize_production_run_pretty)) {
        value_agrees(text, *run, orc::production_run_from_value, orc::serialize_production_run_compact);
      }
      break;
    case 4:
      round_trip<orc::BuildRecordV01>(text, orc::decode_build_record_v01, orc::encode_build_record_v01);
      break;
    case 5:
      round_trip<orc::FingerprintCacheDocument>(text, orc::read_fingerprint_cache, cache_text);
      break;
    case 6:
      round_trip<orc::SnapshotManifestV1>(text, orc::read_snapshot_manifest, orc::write_snapshot_manifest);
      break;
    case 7:
      if (auto recipe = round_trip<orc::ProductionRecipe>(text, orc::read_production_recipe, orc::write_production_recipe)) {
        value_agrees(text, *recipe, orc::recipe_from_value, orc::write_production_recipe);
      }
      break;
    default:
      round_trip<orc::SharedRecipe>(text, orc::read_shared_recipe, orc::write_shared_recipe);
      break;
  }
  return 0;
}
