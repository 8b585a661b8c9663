/*
 * Finds out which "host:port" targets accept a TCP connection. observe_network asks
 * target_reachable about the targets one after another, so their waiting times add up.
 * target_reachable splits the text, resolves the host and hands its addresses to connect_within
 * until one connects. A malformed target, a failed lookup, a refusal and a time-out all end as
 * plain false, and no state is kept between calls.
 */
#include "orchestrator/environment/network_check.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace qor::orchestrator {

namespace {

// Host and port of a "host:port" text (the last colon splits), or none.
std::optional<std::pair<std::string, std::string>> split_target(std::string_view target) {
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == target.size()) return std::nullopt;
  return std::pair{std::string(target.substr(0, colon)), std::string(target.substr(colon + 1))};
}

#ifdef QOR_TESTING
// The loopback port a test maps `target` to.
std::optional<std::string> test_connect_to(std::string_view target) {
  const char* map = std::getenv("QOR_TEST_CONNECT_TO");
  if (map == nullptr) return std::nullopt;
  std::string_view rest(map);
  const std::string prefix = std::string(target) + ":127.0.0.1:";
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.starts_with(prefix)) return std::string(entry.substr(prefix.size()));
  }
  return std::nullopt;
}
#endif

bool connect_within(const addrinfo& address, std::chrono::milliseconds timeout) {
  // Non-blocking, so connect returns at once and poll can bound the wait.
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) return false;
  bool connected = ::connect(fd, address.ai_addr, address.ai_addrlen) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    // A refusal wakes poll as well, so being writable proves nothing until SO_ERROR reads 0; a
    // time-out leaves `ready` at 0.
    connected = ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  ::close(fd);
  return connected;
}

}  // namespace

// `timeout` holds for each address, so a host with two silent addresses can take twice as long.
bool target_reachable(const std::string& target, std::chrono::milliseconds timeout) {
  auto parts = split_target(target);
  if (!parts) return false;
#ifdef QOR_TESTING
  if (auto port = test_connect_to(target)) parts = std::pair{std::string("127.0.0.1"), std::move(*port)};
#endif
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(parts->first.c_str(), parts->second.c_str(), &hints, &found) != 0) return false;
  bool reachable = false;
  for (const addrinfo* a = found; a != nullptr && !reachable; a = a->ai_next) reachable = connect_within(*a, timeout);
  ::freeaddrinfo(found);
  return reachable;
}

EnvironmentCheckItemV1 observe_network(const std::vector<std::string>& targets) {
  auto reachable = support::json::Value::array();
  auto unreachable = support::json::Value::array();
  for (const auto& target : targets) (target_reachable(target) ? reachable : unreachable).push_back(target);
  EnvironmentCheckItemV1 item;
  item.check_id = "network";
  // Must come before the move below, which gives the array's content away.
  item.presence = reachable.empty() ? Presence::not_detected : Presence::detected;
  item.facts["reachable"] = std::move(reachable);
  item.facts["unreachable"] = std::move(unreachable);
  return item;
}

}  // namespace qor::orchestrator
