// No process started by the provider outlives it, however the provider ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "harness.h"

namespace qor::e2e {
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

TEST(ProviderChildProcess, ChildEndsWithTheProvider) {
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "SIGKILL" : "end of input");
    TempDir dir;
    RunOptions options{.args = {"--database", (dir.path() / "journal" / "tasks.db").string()},
                       .env = {{"QOR_PROVIDER_DATA", (dir.path() / "data").string()},
                               {"QOR_TEST_SPAWN_CHILD", "sleep 300"}}};
    ProgramRun provider("qor_wyk_provider", options);
    ASSERT_TRUE(provider.write_line(R"({"frameVersion":"0.1","frameId":"h","kind":"handshake"})"));
    ASSERT_TRUE(provider.read_line()) << provider.stderr_text();

    pid_t child = -1;
    const std::regex announced("test child pid ([0-9]+)\n");
    ASSERT_TRUE(eventually([&] {
      std::smatch m;
      const std::string err = provider.stderr_text();
      if (!std::regex_search(err, m, announced)) return false;
      child = static_cast<pid_t>(std::stol(m[1].str()));
      return true;
    })) << provider.stderr_text();
    ASSERT_TRUE(process_alive(child));

    if (killed) {
      ASSERT_EQ(::kill(provider.pid(), SIGKILL), 0);
      EXPECT_EQ(provider.wait(), 128 + SIGKILL);
    } else {
      EXPECT_EQ(provider.wait(), 0) << provider.stderr_text();
    }
    EXPECT_TRUE(eventually([&] { return !process_alive(child); })) << "child " << child << " survived";
    if (process_alive(child)) ::kill(child, SIGKILL);
  }
}

}  // namespace
}  // namespace qor::e2e
