#pragma once
// Download intents: what the shell should do next with one of its downloads
// ("abandon", "retry", "resume"…), numbered per download from 1 within one
// process and written by the host loop as event frames when the next input
// line arrives or input ends.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/guarded.h"
#include "support/json/json.h"

namespace qor::host {

struct DownloadIntent {
  std::string download_id;
  std::string intent;
  std::uint64_t intent_seq = 0;

  // "download-intent-<downloadId>-<intentSeq>"
  std::string frame_id() const;
  // {kind: "download.intent", downloadId, intent, intentSeq}
  support::json::Value payload() const;
};

class DownloadIntentService {
 public:
  DownloadIntentService();
  // Numbers the intent and queues it; returns its sequence number.
  std::uint64_t record_download_intent(const std::string& download_id, const std::string& intent);
  // Runs `write` on every queued intent in order while holding the queue,
  // removing each one that was written; stops at the first failure.
  template <class Write>
  bool write_pending(Write&& write) {
    auto pending = pending_.lock();
    while (!pending->empty()) {
      if (!write(pending->front())) return false;
      pending->erase(pending->begin());
    }
    return true;
  }

 private:
  support::Guarded<std::map<std::string, std::uint64_t>> counters_;  // "download intents"
  support::Guarded<std::vector<DownloadIntent>> pending_;            // "pending intents"
};

}  // namespace qor::host
