#pragma once
// round_trip() for a record declared with the record codec: read from text,
// written as compact text.

#include "fuzz_check.h"
#include "support/codec/codec.h"

namespace qor::fuzz {

template <class T>
void codec_round_trip(std::string_view text) {
  round_trip(
      text, [](std::string_view t) { return codec::decode_text<T>(t); },
      [](const T& r) { return codec::encode_text(r); });
}

}  // namespace qor::fuzz
