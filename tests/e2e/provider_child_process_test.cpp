// No process started by the provider outlives it, however the provider ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace qor::e2e::provider_child_process_test {
namespace {

// Running and not a zombie.
bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

pid_t announced_pid(ProgramRun& provider, const std::string& label) {
  pid_t pid = -1;
  const std::regex announced(label + " pid ([0-9]+)\n");
  eventually([&] {
    std::smatch m;
    const std::string err = provider.stderr_text();
    if (!std::regex_search(err, m, announced)) return false;
    pid = static_cast<pid_t>(std::stol(m[1].str()));
    return true;
  });
  return pid;
}

pid_t pid_from_file(const std::filesystem::path& file) {
  pid_t pid = -1;
  eventually([&] {
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line) || in.eof()) return false;  // wait for the whole line
    pid = static_cast<pid_t>(std::stol(line));
    return true;
  });
  return pid;
}

// Whether a signal waits for `pid`, sent to it alone or to its group.
bool signal_pending(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigPnd:") && !line.starts_with("ShdPnd:")) continue;
    if (line.find_first_not_of("0\t ", line.find(':') + 1) != std::string::npos) return true;
  }
  return false;
}

// Three kinds of process the provider is responsible for: a child started
// from the main thread, that child's own child (left in its group, as a shell
// leaves a background job), and a child started from a thread that ended long
// before the provider does. None may outlive the provider, whether it is
// killed outright or ends at the end of its input; all must live while it runs.
TEST(ProviderChildProcess, EveryProcessOfEveryChildEndsWithTheProvider) {
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "SIGKILL" : "end of input");
    TempDir dir;
    const auto script = dir.path() / "tree.sh";
    const auto grandchild_file = dir.path() / "grandchild.pid";
    std::ofstream(script) << "sleep 300 &\necho $! > \"$1\"\nexec sleep 301\n";
    RunOptions options{.args = {"--database", (dir.path() / "journal" / "tasks.db").string()},
                       .env = {{"QOR_PROVIDER_DATA", (dir.path() / "data").string()},
                               {"QOR_TEST_SPAWN_CHILD", "sh " + script.string() + " " + grandchild_file.string()},
                               {"QOR_TEST_SPAWN_THREAD_CHILD", "sleep 302"}}};
    ProgramRun provider("qor_wyk_provider", options);
    ASSERT_TRUE(provider.write_line(R"({"frameVersion":"0.1","frameId":"h","kind":"handshake"})"));
    ASSERT_TRUE(provider.read_line()) << provider.stderr_text();

    const pid_t child = announced_pid(provider, "test child");
    const pid_t starter = announced_pid(provider, "test starting thread");
    const pid_t thread_child = announced_pid(provider, "test thread child");
    const pid_t grandchild = pid_from_file(grandchild_file);
    ASSERT_GT(child, 0) << provider.stderr_text();
    ASSERT_GT(thread_child, 0) << provider.stderr_text();
    ASSERT_GT(grandchild, 0);
    ASSERT_GT(starter, 0) << provider.stderr_text();
    // The thread was joined before the handshake was answered, but a join
    // returns before the kernel has sent the death signals of the thread's
    // children; the thread leaves the provider's task list only after that.
    // A signal sent then is pending until it ends its target.
    const std::string starter_task = "/proc/" + std::to_string(provider.pid()) + "/task/" + std::to_string(starter);
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(starter_task); })) << "the thread never ended";
    for (const pid_t pid : {child, grandchild, thread_child}) {
      EXPECT_TRUE(process_alive(pid)) << pid;
      EXPECT_FALSE(signal_pending(pid)) << pid;
    }

    if (killed) {
      ASSERT_EQ(::kill(provider.pid(), SIGKILL), 0);
      EXPECT_EQ(provider.wait(), 128 + SIGKILL);
    } else {
      EXPECT_EQ(provider.wait(), 0) << provider.stderr_text();
    }
    for (const pid_t pid : {child, grandchild, thread_child}) {
      EXPECT_TRUE(eventually([&] { return !process_alive(pid); })) << "process " << pid << " survived";
      if (process_alive(pid)) ::kill(pid, SIGKILL);
    }
  }
}

// A loopback address that refuses connections, for the reachability probe.
std::string refused_target() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return "vrchat.com:443:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

std::string snapshot_request(const std::string& id) {
  return R"({"frameVersion":"0.1","frameId":")" + id + R"(","kind":"request","payload":{"contractVersion":"0.1",)"
         R"("requestId":"q-)" + id + R"(","correlationId":"c-)" + id + R"(","method":"environment.getSnapshot"}})";
}

// A program the provider runs (here the VPM client of the environment
// snapshot) that leaves a process behind in a session of its own, holding
// its output pipe: the reply still comes within the probe's limit, the next
// request is answered, and the process left behind is gone after the probe;
// and when the provider is killed outright during a probe, neither the
// program nor what it left behind survives it.
TEST(ProviderChildProcess, ADescendantThatDetachesEndsWithItsRun) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "SIGKILL during the probe" : "the probe ends");
    TempDir dir;
    const std::string root = dir.path().string();
    const auto pids = dir.path() / "pids";
    const auto vpm = dir.path() / "bin" / "vpm";
    std::filesystem::create_directories(vpm.parent_path());
    std::ofstream(vpm) << "#!/bin/sh\nsetsid sleep 600 &\necho $! >> '" << pids.string() << "'\n"
                       << (killed ? "echo $$ >> '" + pids.string() + "'\nexec sleep 601\n" : "printf '1.2.3\\n'\n");
    std::filesystem::permissions(vpm, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(dir.path() / "home");
    ProgramRun provider("qor_orchestrator_provider",
                        {.args = {"--database", root + "/journal/tasks.db"},
                         .env = {{"PATH", root + "/bin:/usr/bin:/bin"},
                                 {"HOME", root + "/home"},
                                 {"QOR_TEST_CONNECT_TO", refused_target()}}});
    ASSERT_TRUE(provider.write_line(R"({"frameVersion":"0.1","frameId":"h","kind":"handshake"})"));
    ASSERT_TRUE(provider.read_line()) << provider.stderr_text();
    ASSERT_TRUE(provider.write_line(snapshot_request("s1")));

    std::vector<pid_t> left;
    ASSERT_TRUE(eventually([&] {
      std::ifstream in(pids);
      left.clear();
      for (pid_t pid; in >> pid;) left.push_back(pid);
      return left.size() == (killed ? 2u : 1u);
    }));
    if (killed) {
      ASSERT_TRUE(eventually([&] {
        return std::filesystem::read_symlink("/proc/" + std::to_string(left[1]) + "/exe").filename() == "sleep";
      }));
      for (const pid_t pid : left) EXPECT_TRUE(process_alive(pid)) << pid;
      ASSERT_EQ(::kill(provider.pid(), SIGKILL), 0);
      EXPECT_EQ(provider.wait(), 128 + SIGKILL);
    } else {
      // The reply, well within the 30 s limit of the probe, names the version.
      const auto reply = provider.read_line(std::chrono::seconds(10));
      ASSERT_TRUE(reply) << provider.stderr_text();
      EXPECT_NE(reply->find(R"("standaloneCli":{"state":"detected","exe":"vpm","version":"1.2.3"})"),
                std::string::npos)
          << *reply;
      EXPECT_FALSE(process_alive(left[0])) << "the detached process outlived its run";
      // The provider goes on answering.
      ASSERT_TRUE(provider.write_line(snapshot_request("s2")));
      const auto next = provider.read_line(std::chrono::seconds(10));
      ASSERT_TRUE(next);
      EXPECT_NE(next->find(R"("frameId":"s2")"), std::string::npos) << *next;
      EXPECT_EQ(provider.wait(), 0) << provider.stderr_text();
      std::ifstream in(pids);
      left.clear();
      for (pid_t pid; in >> pid;) left.push_back(pid);
      EXPECT_EQ(left.size(), 2u);
    }
    for (const pid_t pid : left) {
      EXPECT_TRUE(eventually([&] { return !process_alive(pid); })) << "process " << pid << " survived";
      if (process_alive(pid)) ::kill(pid, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace qor::e2e
