#pragma once
// Downloading one linked terms document as a PDF: the source's direct
// download address, one GET over HTTPS within a deadline and a size limit,
// and the pages the cloud services show in place of a file (sign-in, access
// request, virus-scan notice) told apart from a PDF. The downloads of the
// whole process go one at a time, at least `min_interval` apart.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "acquisition/marketplace/terms_links.h"

namespace qor::acquisition {

// True once the calling task has been asked to cancel; called only on the
// thread that waits.
using CancelTest = std::function<bool()>;

// How often a waiting download asks its cancellation test.
inline constexpr std::chrono::milliseconds TERMS_CANCEL_POLL{20};
inline constexpr std::uint64_t TERMS_MAX_BODY_BYTES = 20'971'520;
inline constexpr std::string_view TERMS_USER_AGENT = "QOR-VN3-terms/1";

// Puts the downloads that share it in a row. Lives as long as its holders.
struct TermsDownloadGate {
  std::mutex mutex;
  // When the last download ended (monotonic); none before the first.
  // Read and written with `mutex` held.
  std::optional<std::chrono::steady_clock::time_point> last_download_end;
  // Set when a download ended abnormally while holding the gate; every later
  // download of the gate then fails at once. Under `mutex`.
  bool poisoned = false;
};

// The result of one download: the body of a PDF, a failure as a status word
// and a problem word, or cancelled.
struct TermsFetchOutcome {
  enum class Kind { fetched, failed, cancelled };
  Kind kind = Kind::cancelled;
  std::string body;     // fetched: begins with "%PDF-", at most max_body_bytes
  std::string status;   // failed: "unsupported", "failed" or "not_public"
  std::string problem;  // failed: the problem word

  static TermsFetchOutcome fetched(std::string body) { return {Kind::fetched, std::move(body), {}, {}}; }
  static TermsFetchOutcome failed(std::string_view status, std::string_view problem) {
    return {Kind::failed, {}, std::string(status), std::string(problem)};
  }
  static TermsFetchOutcome cancelled() { return {}; }
  bool operator==(const TermsFetchOutcome&) const = default;
};

// The download of one terms source, as the terms service sees it.
class TermsFetcher {
 public:
  virtual ~TermsFetcher() = default;
  // Blocks the calling thread until the outcome is known; `cancel` is asked
  // on this thread only, before each try of the gate, while pacing and every
  // TERMS_CANCEL_POLL during the fetch. Only `source_kind` and
  // `google_file_id` of the source are read. Never fails: every failure is
  // an outcome.
  virtual TermsFetchOutcome terms_download_task(const TermsSource& source, const CancelTest& cancel) const = 0;
};

// The settings of a download, and the fetcher they make.
struct TermsFetchLimits final : TermsFetcher {
  std::uint64_t max_body_bytes = TERMS_MAX_BODY_BYTES;
  std::shared_ptr<TermsDownloadGate> gate;             // never null in use
  std::chrono::milliseconds min_interval{3000};        // from one download's end to the next one's start
  std::chrono::milliseconds deadline{30000};           // first connection attempt to last body byte
  TermsHosts hosts = configured_terms_hosts();         // download hosts and the sign-in host

  TermsFetchOutcome terms_download_task(const TermsSource& source, const CancelTest& cancel) const override;
};

// The defaults above with the process-wide gate, made by the first call.
TermsFetchLimits default_terms_fetch_limits();

// The direct download address of a "docs" or "drive" source whose file id
// is 1 to 200 ASCII letters, digits, "_" or "-"; none otherwise.
std::optional<std::string> direct_download_url(const TermsSource& source,
                                               const TermsHosts& hosts = configured_terms_hosts());

// One GET of `url` with a fresh client (no proxy, no redirect followed),
// judged as the outcome table says. Runs on the calling thread; the gate is
// terms_download_task's business.
TermsFetchOutcome fetch_terms_document(const std::string& url, const TermsFetchLimits& limits,
                                       const CancelTest& cancel);

}  // namespace qor::acquisition
