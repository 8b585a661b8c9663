/*
 * Tests the network check against real loopback sockets, with the expected JSON built from the
 * ports the system handed out. One LoopbackPort listens and another is only bound, which gives a
 * target that accepts and one that refuses. The second test leads a public host name to such a
 * port through an environment variable, so it needs a build with QOR_TESTING.
 */
#include "orchestrator/environment/network_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace qor::orchestrator::network_check_test {
namespace {

// A loopback socket bound to a free port; listening unless told otherwise.
struct LoopbackPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  explicit LoopbackPort(bool listening) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // The port is still zero here, so bind picks a free one and getsockname reads it back.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 || (listening && ::listen(fd, 4) != 0))
      ADD_FAILURE() << "no loopback port";
    port = ntohs(a.sin_port);
  }
  ~LoopbackPort() { ::close(fd); }
};

TEST(NetworkCheck, ReachableAndUnreachableTargets) {
  const LoopbackPort open(true);
  const LoopbackPort closed(false);  // bound, not listening: refused
  const std::string up = "127.0.0.1:" + std::to_string(open.port);
  const std::string down = "127.0.0.1:" + std::to_string(closed.port);

  // The mixed order and the repeated `up` show that each list keeps the input order and its
  // duplicates.
  const auto item = observe_network({down, up, "no-port", "127.0.0.1:", up});
  EXPECT_EQ(item.check_id, "network");
  EXPECT_EQ(item.zone, CheckZone::play);
  EXPECT_EQ(item.presence, Presence::detected);
  EXPECT_EQ(item.error_code, std::nullopt);
  EXPECT_EQ(support::json::write_compact(item.facts),
            R"({"reachable":[")" + up + R"(",")" + up + R"("],"unreachable":[")" + down + R"(","no-port","127.0.0.1:"]})");

  const auto none = observe_network({down});
  EXPECT_EQ(none.presence, Presence::not_detected);
  EXPECT_EQ(observe_network({}).presence, Presence::not_detected);
}

TEST(NetworkCheck, TestBuildsMapHostsToLoopback) {
  const LoopbackPort open(true);
  const char* saved = std::getenv("QOR_TEST_CONNECT_TO");
  // Copied, since setenv may invalidate the text getenv returned.
  const std::string kept = saved ? saved : "";
  ::setenv("QOR_TEST_CONNECT_TO", ("other.test:1:127.0.0.1:1,vrchat.com:443:127.0.0.1:" + std::to_string(open.port)).c_str(), 1);
  // The first map entry names another host, so the lookup has to pass over it.
  const auto item = observe_network({"vrchat.com:443"});
  if (saved) ::setenv("QOR_TEST_CONNECT_TO", kept.c_str(), 1); else ::unsetenv("QOR_TEST_CONNECT_TO");
  EXPECT_EQ(support::json::write_compact(item.facts), R"({"reachable":["vrchat.com:443"],"unreachable":[]})");
}

}  // namespace
}  // namespace qor::orchestrator
