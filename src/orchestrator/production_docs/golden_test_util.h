#pragma once
// Test helpers for the recipe, fit, evidence, release and snapshot document
// tests: golden fixture bytes and a one-line decode outcome.

#include <expected>
#include <string>
#include <string_view>

#include "support/codec/codec.h"

namespace qor::orchestrator::golden {

// The bytes of tests/fixtures/production-docs/<name>; fails the test (and
// returns "") when the file cannot be read.
std::string fixture(std::string_view name);

// "ok" or the exact refusal message.
template <class T>
std::string outcome(const std::expected<T, codec::CodecError>& r) {
  return r ? std::string("ok") : r.error().message;
}

// One row of a refusal table: the document text and the expected outcome.
struct Case {
  std::string_view text;
  std::string_view expected;
};

}  // namespace qor::orchestrator::golden
