#pragma once
// Test-only: the loopback HTTPS server answering for every host the network
// probe knows, a name resolver that answers from a table, and small
// readers of the server's arrival log.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "project-manager/network/network_probe.h"
#include "tests/support/loopback_server.h"
#include "support/url/url.h"

namespace qor::pm::testing {

inline std::string host_of(const std::string& url) { return support::url::parse(url)->host; }

inline std::vector<std::string> probe_hosts(const NetworkHosts& h) {
  std::vector<std::string> out;
  for (const auto& t : h.targets) out.push_back(host_of(t.url));
  out.push_back(host_of(h.trace_url));
  for (const auto& r : h.reference_urls) out.push_back(host_of(r));
  return out;
}

// A scratch folder and the server in it, with the transfer seam pointed at it.
class ProbeServer {
 public:
  ProbeServer()
      : dir_(std::filesystem::temp_directory_path() /
             ("qor-net-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()))),
        server_(std::make_unique<test_support::LoopbackServer>(
            dir_, probe_hosts(NetworkHosts::from_build_settings()))) {
    server_->export_environment();
  }
  ~ProbeServer() {
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  test_support::LoopbackServer& operator*() { return *server_; }
  test_support::LoopbackServer* operator->() { return server_.get(); }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<test_support::LoopbackServer> server_;
};

// A test suite sharing one server; every test starts with no script and
// empty logs.
class ProbeServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ProbeServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE((*server_)->ok());
    (*server_)->set_script({});
    (*server_)->clear_log();
    (*server_)->clear_arrivals();
  }

  static inline ProbeServer* server_ = nullptr;
};

class TableResolver final : public NameResolver {
 public:
  explicit TableResolver(std::map<std::string, std::vector<std::uint32_t>> table) : table_(std::move(table)) {}
  std::optional<std::vector<std::uint32_t>> resolve_ipv4(const std::string& host) const override {
    auto it = table_.find(host);
    if (it == table_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::vector<std::uint32_t>> table_;
};

struct Arrival {
  long micros = 0;
  long connection = 0;
  std::string method;
  std::string host;
  std::string path;
};

inline std::vector<Arrival> parse_arrivals(const std::string& log) {
  std::vector<Arrival> out;
  std::istringstream in(log);
  for (Arrival a; in >> a.micros >> a.connection >> a.method >> a.host >> a.path;) out.push_back(a);
  return out;
}

}  // namespace qor::pm::testing
