#pragma once
// Test builds only (QOR_TESTING): named points where a program waits for the
// test that drives it, so that a test can change the file system at an exact
// step of an operation without any timing. Other builds compile the points
// to nothing.
//
// When QOR_TEST_HOLD_FOLDER names a folder holding a FIFO called after the
// point, reaching the point opens that FIFO for reading (the open waits for
// the test to open its writing end, which tells the test that the point was
// reached) and reads it until the test closes its end. Without the variable,
// or without a FIFO of that name, the point passes at once.

#include <string_view>

#ifdef QOR_TESTING
#include <cstdlib>

#include "support/fs/test_hold_fifo.h"
#endif

namespace qor::support {

#ifdef QOR_TESTING
inline void test_hold(std::string_view point) {
  const char* folder = std::getenv("QOR_TEST_HOLD_FOLDER");
  if (folder == nullptr || *folder == '\0') return;
  wait_at_test_fifo(folder, point);
}
#else
inline void test_hold(std::string_view) {}
#endif

}  // namespace qor::support
