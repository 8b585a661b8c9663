// The production facts of a bridge result, which the editor package (or
// whatever wrote the result file) puts in `data`: the face-tracking facts,
// the prefab candidates and the observed scene selection. The first byte
// picks what the rest is: a whole result document whose `data` holds the
// facts, or one of the three as a JSON text of its own. A fact checker
// answers a verdict and nothing else; a record that decodes encodes to a
// value that decodes to the same record.

#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_entry.h"
#include "orchestrator/production_docs/assembly_selection.h"
#include "orchestrator/wyk_production/face_tracking/facts_contract.h"
#include "support/codec/codec.h"
#include "support/json/json.h"
#include "unity-bridge/bridge_result.h"

namespace qor::fuzz::bridge_production_facts_target {

namespace codec = qor::codec;
namespace orc = qor::orchestrator;
using Value = qor::support::json::Value;

namespace {

template <class T>
void decodes_back(const Value& value) {
  auto first = codec::decode<T>(value);
  if (!first) return;
  const Value written = codec::encode(*first);
  auto second = codec::decode<T>(written);
  if (!second) qor::fuzz::fail("an encoded record does not decode", second.error().message);
  qor::fuzz::check(*second == *first, "an encoded record decodes to another record",
                   qor::support::json::write_compact(written));
}

const Value& member(const Value& data, const char* key) {
  static const Value none;
  if (!data.is_object()) return none;
  const auto it = data.find(key);
  return it == data.end() ? none : *it;
}

void facts_of(const Value& data) {
  const auto verdict = orc::parse_face_tracking_facts(member(data, "faceTracking"));
  qor::fuzz::check(verdict || !verdict.error().code.empty(), "a refusal without a code");
  decodes_back<std::vector<orc::PrefabCandidate>>(member(data, "prefabs"));
  decodes_back<orc::AssemblySelection>(member(data, "observedSelection"));
}

void result_document(std::string_view text) {
  if (auto result = qor::bridge::parse_unity_result(text)) facts_of(result->data);
}

void fact(std::string_view text, const char* key) {
  auto value = qor::support::json::parse(text);
  if (!value) return;
  Value data = Value::object();
  data[key] = std::move(*value);
  facts_of(data);
}

void face_tracking(std::string_view text) { fact(text, "faceTracking"); }
void prefabs(std::string_view text) { fact(text, "prefabs"); }
void observed_selection(std::string_view text) { fact(text, "observedSelection"); }

}  // namespace

QOR_FUZZ_TARGET(bridge_production_facts, data, size) {
  static constexpr qor::fuzz::Reader readers[] = {result_document, face_tracking, prefabs, observed_selection};
  qor::fuzz::run_picked(readers, data, size);
  return 0;
}

}  // namespace qor::fuzz::bridge_production_facts_target
