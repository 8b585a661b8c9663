/*
 * Carries the state that one command's transfers share. build_transfer_context fixes the start
 * time and makes sure there is a cancel flag; the other functions read that context and never
 * change its counters, which are the caller's to raise. A request goes through send_or_cancel,
 * which looks at the flag, then at the client, and hands the same flag on to be watched during the
 * wait.
 */
#include "distribution/transfer.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace qor::dist {

support::json::Value progress_value(const Progress& p) {
  support::json::Value v = support::json::Value::object();
  v["phase"] = p.phase;
  v["completed"] = p.completed;
  v["total"] = p.total;
  v["bytesPerSecond"] = p.bytes_per_second;
  v["reusedBytes"] = p.reused_bytes;
  v["fullPack"] = p.full_pack;
  return v;
}

TransferContext build_transfer_context(CancelFlag cancel, ProgressReporter reporter,
                                       std::shared_ptr<HttpClient> client) {
  TransferContext ctx;
  ctx.started = std::chrono::steady_clock::now();
  // check_cancelled and send_or_cancel dereference the flag without a test, so a null one is
  // replaced here.
  ctx.cancel = cancel ? std::move(cancel) : support::new_cancel_flag();
  ctx.reporter = std::move(reporter);
  ctx.client = std::move(client);
  return ctx;
}

Result<void> check_cancelled(const TransferContext& ctx) {
  if (ctx.cancel->load()) return std::unexpected(Error("cancelled"));
  return {};
}

std::uint64_t transfer_rate(std::uint64_t transferred, std::chrono::nanoseconds elapsed) {
  double seconds = static_cast<double>(elapsed.count()) / 1e9;
  // Zero, tiny and negative durations all count as one millisecond, which also keeps the division
  // away from zero.
  if (!(seconds >= 0.001)) seconds = 0.001;
  const double rate = static_cast<double>(transferred) / seconds;
  if (!(rate > 0)) return 0;
  // As a double this constant is 2^64, so any rate that gets past it fits; casting a larger one
  // would be undefined behaviour.
  if (rate >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

void report_progress(const TransferContext& ctx, std::string_view phase, std::uint64_t completed,
                     std::uint64_t total) {
  if (!ctx.reporter) return;
  Progress p;
  p.phase = std::string(phase);
  p.completed = completed;
  p.total = total;
  // The rate is an average since the context was built, not the speed since the last report.
  p.bytes_per_second = transfer_rate(ctx.transferred_bytes, std::chrono::steady_clock::now() - ctx.started);
  p.reused_bytes = ctx.reused_bytes;
  p.full_pack = ctx.full_pack;
  ctx.reporter(p);
}

Result<std::unique_ptr<HttpResponse>> send_or_cancel(const TransferContext& ctx, const std::string& url,
                                                     const HttpClient::Headers& headers,
                                                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Cancellation is tested first, so a cancelled run without a client reports "cancelled".
  if (auto c = check_cancelled(ctx); !c) return std::unexpected(c.error());
  if (!ctx.client) return std::unexpected(Error("no_network_client"));
  return ctx.client->send(url, headers, *ctx.cancel, deadline);
}

bool parse_content_range(const HttpResponse& response, std::uint64_t start, std::uint64_t end,
                         std::uint64_t total) {
  if (response.status() != 206) return false;
  const auto value = response.header("Content-Range");
  if (!value) return false;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  // Comparing whole texts instead of parsed numbers also refuses leading zeros, extra spaces and a
  // total of "*".
  return *value == fmt::format("bytes {}-{}/{}", start, end, total);
}

}  // namespace qor::dist
