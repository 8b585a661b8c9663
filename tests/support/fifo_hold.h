#pragma once
// The test's end of a program's hold point (support/test_hold.h): a FIFO
// called after the point in the folder QOR_TEST_HOLD_FOLDER names. The
// program reaching the point opens the FIFO for reading and waits; the test
// sees that by opening the writing end, changes what it wants changed, and
// lets the program go on by closing its end and removing the FIFO, so that
// later passes of the point do not wait.

#include <chrono>
#include <filesystem>

namespace qor::test_support {

class FifoHold {
 public:
  // Makes the FIFO `fifo` (and its folder when missing).
  explicit FifoHold(std::filesystem::path fifo);
  ~FifoHold() { release(); }
  FifoHold(const FifoHold&) = delete;
  FifoHold& operator=(const FifoHold&) = delete;

  // True once the program waits at the point (its reading end is open);
  // false when none came within `limit` (a bound for a test gone wrong,
  // never a verdict on speed).
  bool reached(std::chrono::seconds limit = std::chrono::seconds(180));
  // Lets the program go on; later passes of the point do not wait.
  void release();

 private:
  std::filesystem::path fifo_;
  int writer_ = -1;  // the writing end while the program waits
};

}  // namespace qor::test_support
