#pragma once
// Test helpers for the production document tests: the golden fixtures and a
// one-line outcome of a decode ("ok" or the exact message).

#include <expected>
#include <string>
#include <string_view>

#include "support/codec/codec.h"

namespace qor::orchestrator::testing {

// The bytes of tests/fixtures/production-docs/<name>; fails the test (and
// returns "") when the file cannot be read.
std::string fixture_text(std::string_view name);

// The fixture parsed into a JSON value.
codec::Value fixture_value(std::string_view name);

// Parses JSON text that the test itself wrote; fails the test on bad text.
codec::Value json(std::string_view text);

template <class T>
std::string outcome(const std::expected<T, codec::CodecError>& r) {
  return r ? std::string("ok") : r.error().message;
}

// `actual` without its " at line L column C" unless `expected` names a
// position: positions are the shared reader's, and a case names one only
// where the place of the fault is the point of the case.
std::string message_for(const std::string& actual, std::string_view expected);

}  // namespace qor::orchestrator::testing
