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

#include <atomic>
#include <string_view>

namespace qor::support {

#ifdef QOR_TESTING
// Defined in the file-system door (support/fs/test_hold.cpp), as every
// access to a file is; compiled into test builds only.
void test_hold(std::string_view point);

// As test_hold, for a point on a thread that its owner may stop: the wait
// also ends once `cancel` is raised (looked at every 10 ms), so a held
// thread never keeps its owner from stopping it. The FIFO is opened without
// waiting for the test's end, which opens as soon as it is: the test sees
// the point reached as before. Until a writer has come and gone, a FIFO's
// reading end reports no hang-up.
void test_hold(std::string_view point, const std::atomic<bool>& cancel);
#else
inline void test_hold(std::string_view) {}
inline void test_hold(std::string_view, const std::atomic<bool>&) {}
#endif

}  // namespace qor::support
