#pragma once
// A point where the stand-in editor stops until the test lets it go: the
// scenario names the hold ({"holds": [hold.entry("start")]}), the stand-in
// writes <release>.reached with its process id when it arrives there, and
// waits until the test creates <release>. Nothing depends on how long
// anything takes: the test waits for the stand-in to arrive and decides when
// it goes on.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace qor::test_support {

class StandinHold {
 public:
  // `release` is a file the test owns; it must not exist yet.
  explicit StandinHold(std::filesystem::path release) : release_(std::move(release)) {}

  // The scenario's hold entry at `point` ("start", "open" or "exit"), as JSON.
  std::string entry(std::string_view point) const;
  // True once a stand-in has arrived at the hold.
  bool reached() const;
  // Waits until a stand-in has arrived; its process id, or 0 when none came
  // within `limit` (a bound for a test gone wrong, never a verdict on speed).
  pid_t wait_reached(std::chrono::seconds limit = std::chrono::seconds(120)) const;
  // Lets every stand-in waiting at this hold, and every later one, go on.
  void release() const;

 private:
  std::filesystem::path release_;  // created by release()
};

}  // namespace qor::test_support
