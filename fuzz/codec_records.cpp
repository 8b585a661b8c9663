// Record decoding from text: the task-contract records, a run document, a
// build record, the fingerprint cache and snapshot manifest, and recipes
// (stored and shared). The first byte picks the record. A record that reads
// writes a text that reads back to a record writing the same text; a text
// that is refused is refused with its place. Where a record is also read
// from a JSON value, the value reader agrees with the text reader.

#include "codec_round_trip.h"
#include "fuzz_check.h"
#include "fuzz_entry.h"
#include "orchestrator/production_docs/build_record.h"
#include "orchestrator/production_docs/production_recipe.h"
#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/production_docs/recipe_share.h"
#include "orchestrator/production_docs/snapshot_manifest.h"
#include "orchestrator/task_contract.h"
#include "support/json/json.h"

namespace qor::fuzz::codec_records_target {

namespace codec = qor::codec;
namespace orc = qor::orchestrator;

namespace {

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

void run_document(std::string_view text) {
  if (auto run = qor::fuzz::round_trip(text, orc::parse_production_run, orc::serialize_production_run_pretty)) {
    value_agrees(text, *run, orc::production_run_from_value, orc::serialize_production_run_compact);
  }
}

void build_record(std::string_view text) {
  qor::fuzz::round_trip(text, orc::decode_build_record_v01, orc::encode_build_record_v01);
}

void fingerprint_cache(std::string_view text) { qor::fuzz::round_trip(text, orc::read_fingerprint_cache, cache_text); }

void snapshot_manifest(std::string_view text) {
  qor::fuzz::round_trip(text, orc::read_snapshot_manifest, orc::write_snapshot_manifest);
}

void recipe(std::string_view text) {
  if (auto r = qor::fuzz::round_trip(text, orc::read_production_recipe, orc::write_production_recipe)) {
    value_agrees(text, *r, orc::recipe_from_value, orc::write_production_recipe);
  }
}

void shared_recipe(std::string_view text) {
  qor::fuzz::round_trip(text, orc::read_shared_recipe, orc::write_shared_recipe);
}

using qor::fuzz::codec_round_trip;
constexpr qor::fuzz::Reader kRecords[] = {
    codec_round_trip<orc::AppErrorV1>,
    codec_round_trip<orc::CommandAcceptedV1>,
    codec_round_trip<orc::IdentityProbe>,
    run_document,
    build_record,
    fingerprint_cache,
    snapshot_manifest,
    recipe,
    shared_recipe,
};

}  // namespace

QOR_FUZZ_TARGET(codec_records, data, size) {
  qor::fuzz::run_picked(kRecords, data, size);
  return 0;
}

}  // namespace qor::fuzz::codec_records_target
