// The transfer layer against a loopback HTTPS server with a test CA: bodies,
// ranges, the https-only rule, redirects and their limit, cancellation of a
// silent server, deadlines and broken bodies.

#include "support/transfer/http_client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/support/loopback_server.h"

namespace qor::support::transfer::http_client_test {
namespace {

using qor::test_support::LoopbackServer;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << "the loopback server did not start";
    server_.export_environment();
    std::ofstream(server_.files() / "data.bin") << content_;
  }

  std::expected<std::string, std::string> fetch(const std::string& url, const Headers& headers = {},
                                                long* status = nullptr) {
    auto r = client_.get(url, headers, cancel_);
    if (!r) return std::unexpected(r.error());
    if (status != nullptr) *status = (*r)->status();
    std::string body;
    for (;;) {
      auto chunk = (*r)->next_chunk(cancel_);
      if (!chunk) return std::unexpected(chunk.error());
      if (!*chunk) return body;
      body += **chunk;
    }
  }

  std::string content_ = std::string(100000, 'x') + "end";
  test_support::TempDir dir_;
  LoopbackServer server_{dir_.path()};
  Client client_{ClientSettings{"QOR-test/0.1"}};
  std::atomic<bool> cancel_{false};
};

TEST_F(HttpClientTest, WholeBodyAndRange) {
  long status = 0;
  EXPECT_EQ(fetch("https://www.qor.test/files/data.bin", {}, &status).value(), content_);
  EXPECT_EQ(status, 200);
  auto r = client_.get("https://downloads.qor.test/files/data.bin", {{"Range", "bytes=100000-"}}, cancel_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)->status(), 206);
  EXPECT_EQ((*r)->header("content-range"), "bytes 100000-100002/100003");
  EXPECT_EQ(fetch("https://downloads.qor.test/files/data.bin", {{"Range", "bytes=100000-"}}).value(), "end");
}

TEST_F(HttpClientTest, OnlyHttpsIsRequested) {
  EXPECT_EQ(fetch("http://www.qor.test/files/data.bin").error(), "https_only");
  EXPECT_EQ(fetch("ftp://www.qor.test/files/data.bin").error(), "https_only");
  EXPECT_EQ(server_.log(), "");
}

TEST_F(HttpClientTest, RedirectsFollowedUpToTheLimit) {
  long status = 0;
  // Five redirects reach the file; a sixth is handed back as the answer.
  EXPECT_EQ(fetch("https://www.qor.test/redirect/4/files/data.bin", {}, &status).value(), content_);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(fetch("https://www.qor.test/redirect/5/files/data.bin", {}, &status));
  EXPECT_EQ(status, 302);
  EXPECT_TRUE(fetch("https://www.qor.test/redirect-http/files/data.bin", {}, &status));
  EXPECT_EQ(status, 302);
}

TEST_F(HttpClientTest, UntrustedCertificateFails) {
  ::unsetenv("QOR_TEST_CA_FILE");
  EXPECT_FALSE(fetch("https://www.qor.test/files/data.bin"));
}

TEST_F(HttpClientTest, CancelEndsASilentWait) {
  std::thread([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel_ = true;
  }).detach();
  // The server stays silent for a minute; only the flag can end this.
  auto r = client_.get("https://www.qor.test/silent/x", {}, cancel_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
}

TEST_F(HttpClientTest, DeadlineAndReadTimeout) {
  auto r = client_.get("https://www.qor.test/silent/x", {}, cancel_, Clock::now() + std::chrono::milliseconds(300));
  EXPECT_EQ(r.error(), "deadline_exceeded");
  Client impatient(ClientSettings{"QOR-test/0.1", std::chrono::milliseconds(8000), std::chrono::milliseconds(300)});
  EXPECT_EQ(impatient.get("https://www.qor.test/silent/x", {}, cancel_).error(), "read_timed_out");
}

TEST_F(HttpClientTest, RequestHeadersAndConditionalGet) {
  server_.set_etag("data.bin", "\"v1\"");
  long status = 0;
  auto first = client_.get("https://www.qor.test/files/data.bin", {{"X-Token", "abc"}}, cancel_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)->status(), 200);
  EXPECT_EQ((*first)->header("etag"), "\"v1\"");
  // A matching If-None-Match gets 304 with an empty body; another tag the body.
  EXPECT_EQ(fetch("https://www.qor.test/files/data.bin", {{"If-None-Match", "\"v1\""}}, &status).value(), "");
  EXPECT_EQ(status, 304);
  EXPECT_EQ(fetch("https://www.qor.test/files/data.bin", {{"If-None-Match", "\"v0\""}}, &status).value(), content_);
  EXPECT_EQ(status, 200);
  const std::string log = server_.header_log();
  EXPECT_NE(log.find("/files/data.bin\n"), std::string::npos);
  EXPECT_NE(log.find("  X-Token: abc\n"), std::string::npos);
  EXPECT_NE(log.find("  If-None-Match: \"v1\"\n"), std::string::npos);
}

TEST_F(HttpClientTest, BrokenBodyIsAnError) {
  auto r = client_.get("https://www.qor.test/cut/1000/files/data.bin", {}, cancel_);
  ASSERT_TRUE(r) << r.error();
  std::string body;
  std::string failure;
  for (;;) {
    auto chunk = (*r)->next_chunk(cancel_);
    if (!chunk) {
      failure = chunk.error();
      break;
    }
    if (!*chunk) break;
    body += **chunk;
  }
  EXPECT_FALSE(failure.empty());
  EXPECT_LE(body.size(), 1000u);
}

}  // namespace
}  // namespace qor::support::transfer

namespace qor::support::transfer::http_client_test {
namespace {

// Arrival log lines "<micros> <connection> <METHOD> <host> <path>".
std::vector<std::pair<long, std::string>> connections_and_methods(const std::string& log) {
  std::vector<std::pair<long, std::string>> out;
  std::istringstream in(log);
  long micros = 0;
  long connection = 0;
  std::string method, host, path;
  while (in >> micros >> connection >> method >> host >> path) out.emplace_back(connection, method + " " + path);
  return out;
}

class TransferRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << "the loopback server did not start";
    server_.export_environment();
    std::ofstream(server_.files() / "data.bin") << "0123456789";
  }
  test_support::TempDir dir_;
  LoopbackServer server_{dir_.path()};
  Client client_{ClientSettings{"QOR-test/0.1"}};
  std::atomic<bool> cancel_{false};
};

TEST_F(TransferRequestTest, HeadAsksForTheHeadOnly) {
  auto r = client_.send(Request{Method::head, "https://www.qor.test/files/data.bin", {}, {}, {}}, cancel_);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ((*r)->status(), 200);
  EXPECT_EQ((*r)->header("content-length"), "10");
  EXPECT_EQ((*r)->next_chunk(cancel_).value(), std::nullopt);
  EXPECT_EQ(connections_and_methods(server_.arrivals()).at(0).second, "HEAD /files/data.bin");
}

TEST_F(TransferRequestTest, TheCallersRuleDecidesEachHop) {
  std::vector<std::pair<int, std::string>> asked;
  const RedirectRule two_hops = [&](int visited, const std::string& next) {
    asked.emplace_back(visited, next);
    return visited <= 2;
  };
  auto r = client_.send(Request{Method::get, "https://www.qor.test/redirect/2/files/data.bin", {}, {}, two_hops}, cancel_);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->status(), 302);
  EXPECT_EQ((*r)->url(), "https://www.qor.test/redirect/0/files/data.bin");
  EXPECT_EQ(asked, (std::vector<std::pair<int, std::string>>{{1, "https://www.qor.test/redirect/1/files/data.bin"},
                                                             {2, "https://www.qor.test/redirect/0/files/data.bin"},
                                                             {3, "https://www.qor.test/files/data.bin"}}));
  // The rule is asked even for a plain-http target, and https stays required.
  auto http = client_.send(
      Request{Method::get, "https://www.qor.test/redirect-http/x", {}, {}, [](int, const std::string&) { return true; }},
      cancel_);
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().kind, FailureKind::refused);
}

TEST_F(TransferRequestTest, FailuresSayWhatKindTheyAre) {
  const auto kind_of = [&](Client& client, const std::string& url, std::optional<Clock::time_point> deadline) {
    auto r = client.send(Request{Method::head, url, {}, deadline, {}}, cancel_);
    return r ? std::optional<FailureKind>() : std::optional(r.error().kind);
  };
  EXPECT_EQ(kind_of(client_, "https://www.qor.test/silent/x", Clock::now() + std::chrono::milliseconds(200)),
            FailureKind::timed_out);
  Client impatient(ClientSettings{"QOR-test/0.1", std::chrono::milliseconds(8000), std::chrono::milliseconds(200)});
  EXPECT_EQ(kind_of(impatient, "https://www.qor.test/silent/x", std::nullopt), FailureKind::timed_out);
  EXPECT_EQ(kind_of(client_, "http://www.qor.test/", std::nullopt), FailureKind::refused);
  // A refused connection: port 1 of the loopback interface listens to nothing.
  ::setenv("QOR_TEST_CONNECT_TO", "www.qor.test:443:127.0.0.1:1", 1);
  EXPECT_EQ(kind_of(client_, "https://www.qor.test/", std::nullopt), FailureKind::failed);
  server_.export_environment();
  ::unsetenv("QOR_TEST_CA_FILE");
  EXPECT_EQ(kind_of(client_, "https://www.qor.test/files/data.bin", std::nullopt), FailureKind::failed);
  server_.export_environment();
  cancel_ = true;
  EXPECT_EQ(kind_of(client_, "https://www.qor.test/silent/x", std::nullopt), FailureKind::cancelled);
}

TEST_F(TransferRequestTest, ABodyWindowBoundsWhatWaitsBetweenReads) {
  std::string big;
  for (int i = 0; big.size() < 3u << 20; ++i) big += std::to_string(i) + ",";
  std::ofstream(server_.files() / "big.bin", std::ios::binary) << big;
  Request request{Method::get, "https://www.qor.test/files/big.bin"};
  request.body_window = 4096;
  auto r = client_.send(request, cancel_);
  ASSERT_TRUE(r) << r.error().text;
  std::string got;
  std::size_t largest = 0;
  // The reader dawdles, so without the window the whole body would pile up.
  for (;;) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    auto chunk = (*r)->next_chunk(cancel_);
    ASSERT_TRUE(chunk) << chunk.error();
    if (!*chunk) break;
    largest = std::max(largest, (*chunk)->size());
    got += **chunk;
  }
  EXPECT_EQ(got, big);
  // One delivery of the library (16 KiB) may pass a small window once.
  EXPECT_LE(largest, std::size_t{16384});
}

TEST_F(TransferRequestTest, AKeptConnectionCarriesEveryRequestUntilTheServerCloses) {
  server_.set_script({"www.qor.test\t/kept\tstatus=204\tkeep\theader=X-Seen: yes",
                      "www.qor.test\t/closing\tstatus=200"});
  KeptConnection kept(ClientSettings{"QOR-test/0.1"});
  for (const char* path : {"/kept", "/kept", "/closing", "/kept", "/kept"}) {
    auto head = kept.head(std::string("https://www.qor.test") + path, cancel_);
    ASSERT_TRUE(head) << head.error().text;
    EXPECT_EQ(head->status, std::string(path) == "/kept" ? 204 : 200);
  }
  const auto seen = connections_and_methods(server_.arrivals());
  ASSERT_EQ(seen.size(), 5u);
  // One connection up to the answer that closed it, a new one after.
  EXPECT_EQ(seen[0].first, seen[1].first);
  EXPECT_EQ(seen[1].first, seen[2].first);
  EXPECT_NE(seen[2].first, seen[3].first);
  EXPECT_EQ(seen[3].first, seen[4].first);
  for (const auto& s : seen) EXPECT_TRUE(s.second.starts_with("HEAD ")) << s.second;
  auto answered = kept.head("https://www.qor.test/kept", cancel_);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->header("x-seen"), "yes");
}

}  // namespace
}  // namespace qor::support::transfer
