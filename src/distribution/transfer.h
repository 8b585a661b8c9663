#pragma once
// The transfer context every long operation of one command shares: the cancel
// flag, the progress reporter, the counters behind a progress report and the
// HTTP client. Also the check of cancellation and the progress record.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "distribution/error.h"
#include "support/cancel_flag.h"
#include "support/json/json.h"

namespace qor::dist {

struct Progress {
  std::string phase;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  std::uint64_t bytes_per_second = 0;
  std::uint64_t reused_bytes = 0;
  bool full_pack = false;
};

// {"phase","completed","total","bytesPerSecond","reusedBytes","fullPack"}.
support::json::Value progress_value(const Progress& progress);

using ProgressReporter = std::function<void(const Progress&)>;

// Set once by the standard-input watcher or the window, never cleared.
using CancelFlag = support::CancelFlag;

// One answer of the HTTP client: the status and headers are known, the body
// is read piece by piece.
class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  virtual long status() const = 0;
  // The first header of that name (ASCII case ignored), or none.
  virtual std::optional<std::string> header(std::string_view name) const = 0;
  // The next piece of the body, none at its end, "cancelled" when the flag
  // was seen set while waiting, or the client's error text.
  virtual Result<std::optional<std::string>> next_chunk(const std::atomic<bool>& cancel) = 0;
};

// Sends GET requests (https only) and waits for the response head, watching
// the cancel flag at least every 100 milliseconds.
class HttpClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  virtual ~HttpClient() = default;
  // `deadline`, when given, bounds the whole request, its body included.
  virtual Result<std::unique_ptr<HttpResponse>> send(
      const std::string& url, const Headers& headers, const std::atomic<bool>& cancel,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) = 0;
};

struct TransferContext {
  std::chrono::steady_clock::time_point started;  // base of the transfer rate
  CancelFlag cancel;                              // never null
  ProgressReporter reporter;                      // may be empty: reports are dropped
  std::shared_ptr<HttpClient> client;             // null: no network in this run
  std::uint64_t transferred_bytes = 0;            // accepted from the network this run
  std::uint64_t reused_bytes = 0;                 // not downloaded thanks to a verified copy
  bool full_pack = false;                         // a whole pack was downloaded; stays set
};

// A context started now. `client` may be null; every request then fails.
TransferContext build_transfer_context(CancelFlag cancel, ProgressReporter reporter,
                                       std::shared_ptr<HttpClient> client = nullptr);

// "cancelled" when the flag is set.
Result<void> check_cancelled(const TransferContext& ctx);

// Builds a Progress from the context's counters and hands it to the reporter.
void report_progress(const TransferContext& ctx, std::string_view phase, std::uint64_t completed,
                     std::uint64_t total);

// Bytes per second as reported: transferred bytes over the elapsed seconds
// (at least 0.001), truncated and saturated.
std::uint64_t transfer_rate(std::uint64_t transferred, std::chrono::nanoseconds elapsed);

// The client of a real run: HTTPS through the shared transfer layer with the
// program's user agent and time limits.
std::shared_ptr<HttpClient> make_network_client();

// Sends a request through the context's client; "no_network_client" without one.
// `deadline` bounds the whole request when given.
Result<std::unique_ptr<HttpResponse>> send_or_cancel(
    const TransferContext& ctx, const std::string& url, const HttpClient::Headers& headers,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// True when the response answers a range request exactly: status 206 and a
// first Content-Range of "bytes <start>-<end>/<total>".
bool parse_content_range(const HttpResponse& response, std::uint64_t start, std::uint64_t end,
                         std::uint64_t total);

}  // namespace qor::dist
