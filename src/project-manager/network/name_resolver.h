#pragma once
// Name resolution for the proxy-path detection of the regional measurement.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qor::pm {

class NameResolver {
 public:
  virtual ~NameResolver() = default;
  // The IPv4 addresses of `host` (host byte order), or none when the name
  // does not resolve. May block; safe to call from any thread.
  virtual std::optional<std::vector<std::uint32_t>> resolve_ipv4(const std::string& host) const = 0;
};

// getaddrinfo. In test builds a host that QOR_TEST_CONNECT_TO maps to the
// loopback server resolves to 127.0.0.1 without asking the system.
std::shared_ptr<const NameResolver> system_name_resolver();

// True for an address in 198.18.0.0/15, the range that transparent proxies
// hand out for the names they intercept.
bool is_proxy_benchmark_address(std::uint32_t ipv4);

}  // namespace qor::pm
