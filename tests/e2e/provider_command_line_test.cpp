// The provider's command line: the version query and every refusal, with the
// exact lines and exit statuses.
#include <gtest/gtest.h>

#include "harness.h"

namespace qor::e2e {
namespace {

const std::string kUsage = "QOR WYK module failed: usage: provider --database <absolute-path>\n";
const std::string kNotAbsolute = "QOR WYK module failed: Provider database path must be absolute\n";

TEST(ProviderCommandLine, VersionQuery) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"--version", "--database", "x"}}) {
    auto o = run_program("qor_wyk_provider", {.args = args});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "0.2.0\n");
    EXPECT_EQ(o.err, "");
  }
}

TEST(ProviderCommandLine, RefusalsWriteTheFatalLine) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, kUsage},
      {{"--database"}, kUsage},
      {{"--database=/tmp/tasks.db"}, kUsage},
      {{"--DATABASE", "/tmp/tasks.db"}, kUsage},
      {{"--database", "/tmp/tasks.db", "extra"}, kUsage},
      {{"--database", "/tmp/tasks.db", "--version"}, kUsage},
      {{"--database", "tasks.db"}, kNotAbsolute},
      {{"--database", "\\x\\tasks.db"}, kNotAbsolute},
      {{"--database", "C:tasks.db"}, kNotAbsolute},
  };
  for (const auto& c : cases) {
    // QOR_PROVIDER_DATA is unset: a refused command line must be reported
    // before any environment variable is looked at.
    auto o = run_program("qor_wyk_provider", {.args = c.args});
    EXPECT_EQ(o.status, 1) << testing::PrintToString(c.args);
    EXPECT_EQ(o.err, c.err) << testing::PrintToString(c.args);
    EXPECT_EQ(o.out, "");
  }
}

TEST(ProviderCommandLine, MissingProviderDataIsFatal) {
  TempDir dir;
  auto o = run_program("qor_wyk_provider", {.args = {"--database", (dir.path() / "tasks.db").string()}});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "QOR WYK module failed: environment variable not found\n");
}

}  // namespace
}  // namespace qor::e2e
