/*
 * Looks up a host's IPv4 addresses through getaddrinfo and tests whether an address lies in the
 * proxy range. Both sides use host byte order, so resolved addresses can go straight into the
 * range test.
 */
#include "project-manager/network/name_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string_view>

namespace qor::pm {

namespace {

#ifdef QOR_TESTING
bool mapped_by_test_seam(const std::string& host) {
  const char* map = std::getenv("QOR_TEST_CONNECT_TO");
  if (map == nullptr) return false;
  std::string_view rest(map);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view entry = rest.substr(0, comma);
    if (entry.starts_with(host + ":") && entry.find(":127.0.0.1:") != std::string_view::npos) return true;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return false;
}
#endif

class SystemNameResolver final : public NameResolver {
 public:
  std::optional<std::vector<std::uint32_t>> resolve_ipv4(const std::string& host) const override {
#ifdef QOR_TESTING
    if (mapped_by_test_seam(host)) return std::vector<std::uint32_t>{0x7f000001u};
#endif
    addrinfo hints{};
    // With both families asked for, a host that has only IPv6 addresses gives an empty list, not
    // nullopt.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), "443", &hints, &found) != 0) return std::nullopt;
    std::vector<std::uint32_t> out;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET) out.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr));
    }
    ::freeaddrinfo(found);
    return out;
  }
};

}  // namespace

std::shared_ptr<const NameResolver> system_name_resolver() {
  static const auto resolver = std::make_shared<const SystemNameResolver>();
  return resolver;
}

bool is_proxy_benchmark_address(std::uint32_t ipv4) { return (ipv4 & 0xfffe0000u) == 0xc6120000u; }

}  // namespace qor::pm
