#include "tests/support/fifo_hold.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace qor::test_support {

FifoHold::FifoHold(std::filesystem::path fifo) : fifo_(std::move(fifo)) {
  std::filesystem::create_directories(fifo_.parent_path());
  EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0) << fifo_;
}

bool FifoHold::reached(std::chrono::seconds limit) {
  // Opening the writing end without blocking succeeds only while a reader
  // holds the FIFO open: the program is at the point.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    writer_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer_ >= 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void FifoHold::release() {
  std::error_code ec;
  std::filesystem::remove(fifo_, ec);
  if (writer_ >= 0) ::close(writer_);
  writer_ = -1;
}

}  // namespace qor::test_support
