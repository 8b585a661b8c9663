#pragma once
// Remembered version 1 fingerprint passes (see project_fingerprint.h) run
// ahead of the caller that will ask for them, so that a caller others wait
// on (the host loop) finds the text remembered and pays one walk.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orchestrator/project_fingerprint.h"

namespace qor::orchestrator {

// One helper thread per project at most, for the last few projects started;
// a pass looks for its cancel before every folder and file and every 64 KiB
// it reads. A pass only fills the memory of
// remembered_project_tree_fingerprint_v1: whatever it finds, or fails to
// find, the caller's own computation decides the answer, so a pass that
// fails, or a thread that cannot be started, costs time only. Thread-safe.
class FingerprintPasses {
 public:
  FingerprintPasses() = default;
  FingerprintPasses(const FingerprintPasses&) = delete;
  FingerprintPasses& operator=(const FingerprintPasses&) = delete;
  // Cancels every pass and joins its thread.
  ~FingerprintPasses();

  // Starts a pass over the project and returns at once. A pass already
  // running on it goes once more when it ends (its files have changed since
  // it began). A project beyond the last few cancels the pass of the one
  // started longest ago, which is joined before this returns. Does nothing
  // once stop() was called.
  void start(const support::RootName& project_root, const std::vector<std::string>& scopes);

  // remembered_project_tree_fingerprint_v1 on the caller's thread, once no
  // pass runs on the project any more (so it blocks for the rest of one).
  // After stop() (also when it comes while this waits or computes) it ends
  // at once with the error other/ECANCELED "cancelled".
  FingerprintOutcome fingerprint(const support::RootName& project_root, const std::vector<std::string>& scopes);

  // For an owner that is going away while a caller may be waiting: cancels
  // every pass (each ends at its next folder, file or 64 KiB), wakes every
  // waiting caller and cancels its own computation, and refuses every later
  // start. Returns at once: the threads are joined by the destructor. Safe
  // from any thread, any number of times.
  void stop();

 private:
  struct Pass {
    std::optional<support::RootName> root;  // set before the pass starts
    std::vector<std::string> scopes;
    std::atomic<bool> cancel{false};  // raised when the pass is to end early
    bool running = true;              // under mutex_; false once the thread has nothing left to do
    bool again = false;               // under mutex_; run once more before ending
    std::thread thread;               // joined by whoever takes the pass out of passes_
  };
  void run(Pass& pass);
  Pass* find(const support::RootName& project_root, const std::vector<std::string>& scopes);

  std::mutex mutex_;                          // guards passes_ and every pass's running and again
  std::condition_variable ended_;             // told when a pass stops running, and on stop()
  std::list<std::unique_ptr<Pass>> passes_;   // oldest start first, at most kPassProjects
  std::atomic<bool> stopped_{false};          // set by stop(), never cleared; the callers' cancel
};

}  // namespace qor::orchestrator
