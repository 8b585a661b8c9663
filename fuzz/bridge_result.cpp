// The bridge result document that the editor package writes. A document
// that reads writes a text that reads back to a record writing the same
// text; one that is refused is refused with its place in the text.

#include <cstdint>

#include "codec_round_trip.h"
#include "fuzz_entry.h"
#include "unity-bridge/bridge_result.h"

namespace qor::fuzz::bridge_result_target {

QOR_FUZZ_TARGET(bridge_result, data, size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qor::fuzz::round_trip(
      text, [](std::string_view t) { return qor::bridge::parse_unity_result(t); },
      [](const qor::bridge::UnityResult& r) { return qor::codec::encode_text(r); });
  return 0;
}

}  // namespace qor::fuzz::bridge_result_target
