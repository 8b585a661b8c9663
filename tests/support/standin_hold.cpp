/*
 * Holds a process at a named point through two files: a ".reached" marker beside the release path
 * gives the pid of the waiting process, and creating the release path itself ends the hold.
 */
#include "tests/support/standin_hold.h"

#include <thread>

#include "tests/support/temp_dir.h"

namespace qor::test_support {

namespace fs = std::filesystem;

std::string StandinHold::entry(std::string_view point) const {
  return R"({"at":")" + std::string(point) + R"(","until":")" + release_.string() + "\"}";
}

bool StandinHold::reached() const {
  std::error_code ec;
  // A failed lookup counts as not reached, so polling goes on instead of throwing.
  return fs::is_regular_file(release_.string() + ".reached", ec);
}

pid_t StandinHold::wait_reached(std::chrono::seconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!reached()) {
    // Checked after the marker, so even a zero limit looks once.
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The marker is written through a rename, so a present one is whole.
  try {
    return static_cast<pid_t>(std::stol(read_file(release_.string() + ".reached")));
  } catch (const std::exception&) {
    // Text that stol cannot parse gives the same 0 as a timeout.
    return 0;
  }
}

void StandinHold::release() const { write_file(release_, ""); }

}  // namespace qor::test_support
