// The provider's command line: the version query and every refusal, with the
// exact lines and exit statuses.
#include <gtest/gtest.h>

#include "harness.h"

namespace qor::e2e::provider_command_line_test {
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

// A value that is not UTF-8 is shown with its bytes escaped, none replaced.
TEST(ProviderCommandLine, ProviderDataThatIsNotUnicodeIsFatal) {
  TempDir dir;
  auto o = run_program("qor_wyk_provider", {.args = {"--database", (dir.path() / "tasks.db").string()},
                                            .env = {{"QOR_PROVIDER_DATA", "/tmp/d\xff\xfe \"x\"\xc3\xa9"}}});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "QOR WYK module failed: environment variable was not valid unicode: "
            "\"/tmp/d\\xFF\\xFE \\\"x\\\"\xc3\xa9\"\n");
}

// Started with descriptor 0 closed: the store and the journal open files that
// would otherwise take its place, so the provider must notice before them and
// still report it where standard input is taken, after the face notices.
TEST(ProviderCommandLine, ClosedStandardInputIsReportedAfterTheNotices) {
  TempDir dir;
  auto o = run_program("qor_wyk_provider", {.args = {"--database", (dir.path() / "journal" / "tasks.db").string()},
                                            .env = {{"QOR_PROVIDER_DATA", (dir.path() / "data").string()}},
                                            .close_stdin = true});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "QOR provider: no usable editor selection (NotDetected); job execution stays unavailable\n"
            "QOR provider: QOR_PROJECT_ROOT unset; job execution stays unavailable\n"
            "QOR provider: no stdin handle available\n");
  EXPECT_EQ(o.out, "");
}

}  // namespace
}  // namespace qor::e2e
