#pragma once
// The HTTP transfer layer every component shares: GET requests over HTTPS
// only, on libcurl's multi interface so that every wait can be cancelled
// within 100 milliseconds and bounded by deadlines. Redirects are followed
// by this code, one checked hop at a time. Bodies are handed over piece by
// piece as they arrive, never decompressed.
//
// Test builds (QOR_TESTING) honour two variables, compiled out elsewhere:
// QOR_TEST_CONNECT_TO ("host:port:127.0.0.1:port", several separated by
// ","; only loopback targets are taken), which connects a host to a local
// server while URLs and certificate names stay as given, and
// QOR_TEST_CA_FILE, one more trusted CA certificate file.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::support::transfer {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientSettings {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{8000};  // connection and TLS handshake
  std::chrono::milliseconds read_timeout{20000};    // each wait for the head or more body
  int max_addresses = 5;  // a redirect is followed while at most this many addresses were visited
  bool no_proxy = false;  // true: no proxy, whatever the system's settings and proxy variables say
  // Unless no_proxy: the proxy (empty: none) and the hosts exempt from it as
  // the caller read them, in place of libcurl's own reading of the proxy
  // variables, so that what the caller decided from them is what is used;
  // none leaves that reading to libcurl.
  std::optional<std::string> proxy;
  std::optional<std::string> proxy_exemptions;
  // How often a wait wakes to look at the cancel flag and cancel_test.
  std::chrono::milliseconds poll_interval{100};
  // Asked besides the cancel flag, at most once per poll_interval, on the
  // thread that waits; true cancels as the flag does.
  std::function<bool()> cancel_test;
};

struct ResponseState;

enum class Method { get, head };

// Why a request got no answer: the connection, TLS handshake, the request's
// deadline or a read waited too long (`timed_out`); the caller's flag
// (`cancelled`); the address was refused before any connection (`refused`:
// not https); anything else (`failed`). `text` is what get() reports.
enum class FailureKind { timed_out, cancelled, refused, failed };
struct Failure {
  FailureKind kind = FailureKind::failed;
  std::string text;
};

// Decides one redirect hop: `visited` addresses were asked before it (the
// first included) and the answer points at `next` (absolute). True follows it.
using RedirectRule = std::function<bool(int visited, const std::string& next)>;

struct Request {
  Method method = Method::get;  // HEAD asks for the head only: no body is read
  std::string url;
  Headers headers;
  // Bounds the whole request, every hop and the body included.
  std::optional<Clock::time_point> deadline;
  // None: the client's own rule (https and at most max_addresses visited).
  std::optional<RedirectRule> redirect;
  // The most body bytes held between two next_chunk calls: reading from the
  // connection pauses once that many wait, so a slow reader never makes the
  // body pile up in memory. None: no bound.
  std::optional<std::size_t> body_window;
};

// The head of an answer without its body.
struct Head {
  long status = 0;
  Headers headers;  // of the answer, in arrival order
  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

// One answer. Its head (status and headers of the final hop) is known; the
// body is read with next_chunk. Not thread-safe; owned by one reader.
class Response {
 public:
  explicit Response(std::unique_ptr<ResponseState> state);
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  long status() const;
  // The first header of that name (ASCII case ignored) of the final hop.
  std::optional<std::string> header(std::string_view name) const;
  // The address that answered (after redirects).
  const std::string& url() const;
  // The next piece of the body (never empty), none at its end, "cancelled"
  // when the flag was seen set, "read_timed_out" after the read timeout,
  // "deadline_exceeded" past the request's deadline, or the library's text.
  std::expected<std::optional<std::string>, std::string> next_chunk(const std::atomic<bool>& cancel);
  // As next_chunk, with the failure's kind.
  std::expected<std::optional<std::string>, Failure> read_chunk(const std::atomic<bool>& cancel);

 private:
  std::unique_ptr<ResponseState> state_;  // the transfer in flight; never null
};

class Client {
 public:
  explicit Client(ClientSettings settings);

  // Sends a GET and waits for the head of the final answer. An address whose
  // scheme is not https fails with "https_only" before any connection. A
  // redirect (301, 302, 303, 307, 308 with a Location) is followed only to
  // an https address and while no more than max_addresses were visited;
  // otherwise the redirect answer itself is returned. Errors as next_chunk.
  // `deadline`, when given, bounds the whole request including its body.
  std::expected<std::unique_ptr<Response>, std::string> get(const std::string& url, const Headers& headers,
                                                            const std::atomic<bool>& cancel,
                                                            std::optional<Clock::time_point> deadline = {});

  // As get, for any method and with the caller's redirect rule; failures say
  // what kind they are. Each call opens its own connection; calls on one
  // client may run at the same time on different threads.
  std::expected<std::unique_ptr<Response>, Failure> send(const Request& request, const std::atomic<bool>& cancel);

 private:
  ClientSettings settings_;
};

// A client that keeps one connection open between its requests, reopening
// it only when the server closed it; at most one idle connection. Requests
// on one object run one at a time (not thread-safe); redirects are never
// followed. Dropping the object closes the connection.
class KeptConnection {
 public:
  explicit KeptConnection(ClientSettings settings);
  ~KeptConnection();
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  // Sends a HEAD to `url` and waits for the whole answer (a head only).
  std::expected<Head, Failure> head(const std::string& url, const std::atomic<bool>& cancel,
                                    std::optional<Clock::time_point> deadline = {});

 private:
  ClientSettings settings_;
  void* multi_ = nullptr;  // the libcurl multi handle whose cache keeps the connection; made by the first head()
};

}  // namespace qor::support::transfer
