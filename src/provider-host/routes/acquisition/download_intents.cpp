/*
 * Numbers and queues the shell's download intents, with counters and queue under separate locks;
 * the counter lock is released before the queue lock is taken.
 */
#include "provider-host/routes/acquisition/download_intents.h"

namespace qor::host {

std::string DownloadIntent::frame_id() const {
  return "download-intent-" + download_id + "-" + std::to_string(intent_seq);
}

support::json::Value DownloadIntent::payload() const {
  support::json::Value v = support::json::Value::object();
  v["kind"] = "download.intent";
  v["downloadId"] = download_id;
  v["intent"] = intent;
  v["intentSeq"] = intent_seq;
  return v;
}

DownloadIntentService::DownloadIntentService() : counters_("download intents"), pending_("pending intents") {}

std::uint64_t DownloadIntentService::record_download_intent(const std::string& download_id,
                                                            const std::string& intent) {
  std::uint64_t seq = 0;
  {
    auto counters = counters_.lock();
    // A download id new to the map starts at 0, so its first intent gets 1 and its second 2,
    // however many other downloads have queued.
    seq = ++(*counters)[download_id];
  }
  pending_.lock()->push_back(DownloadIntent{download_id, intent, seq});
  return seq;
}

}  // namespace qor::host
