// The distribution program's HTTP client on the shared transfer layer.

#include "distribution/transfer.h"
#include "support/transfer/http_client.h"

namespace qor::dist {
namespace {

namespace transfer = support::transfer;

// Wraps the transfer layer's response behind the HttpResponse interface. Status, headers, chunks
// and chunk errors pass through unchanged. The wrapper owns the wrapped response, so destroying
// the wrapper releases it too.
class NetworkResponse final : public HttpResponse {
 public:
  explicit NetworkResponse(std::unique_ptr<transfer::Response> response) : response_(std::move(response)) {}
  long status() const override { return response_->status(); }
  std::optional<std::string> header(std::string_view name) const override { return response_->header(name); }
  Result<std::optional<std::string>> next_chunk(const std::atomic<bool>& cancel) override {
    return response_->next_chunk(cancel);
  }

 private:
  std::unique_ptr<transfer::Response> response_;  // never null
};

class NetworkClient final : public HttpClient {
 public:
  NetworkClient() : client_(transfer::ClientSettings{"QOR-distribution/0.1"}) {}
  Result<std::unique_ptr<HttpResponse>> send(const std::string& url, const Headers& headers,
                                             const std::atomic<bool>& cancel,
                                             std::optional<std::chrono::steady_clock::time_point> deadline) override {
    // A failed request returns the transfer layer's error as it stands. On success the response
    // moves into the wrapper, so the caller owns it alone.
    auto r = client_.get(url, headers, cancel, deadline);
    if (!r) return std::unexpected(r.error());
    return std::make_unique<NetworkResponse>(std::move(*r));
  }

 private:
  transfer::Client client_;  // connect 8 s, read 20 s, five addresses
};

}  // namespace

// Each call builds a separate transfer client. Every send through one returned object uses that
// same client, which lives until the last shared owner lets go.
std::shared_ptr<HttpClient> make_network_client() { return std::make_shared<NetworkClient>(); }

}  // namespace qor::dist
