// What the started shell inherits: the filtered environment and only the
// smoke-test arguments.

#include "distribution/launch.h"

#include <gtest/gtest.h>

namespace qor::dist::launch_test {
namespace {

// Near misses mark the edges of the rule. NODE_PATHS stays because NODE_PATH must match exactly,
// while the bare prefixes ELECTRON_ and QOR_ are dropped. Lower-case names and XQOR_ stay because
// matching respects case and starts at the first character.
TEST(Launch, EnvironmentFilter) {
  const std::vector<std::string> env{"PATH=/bin",        "ELECTRON_RUN_AS_NODE=1", "ELECTRON_=x", "NODE_OPTIONS=a",
                                     "NODE_PATH=/n",     "NODE_PATHS=/kept",       "QOR_PROVIDER_DATA=d",
                                     "QOR_=bare",        "qor_data=kept",          "electron_x=kept",
                                     "node_options=kept", "XQOR_=kept"};
  EXPECT_EQ(filtered_environment(env), (std::vector<std::string>{"PATH=/bin", "NODE_PATHS=/kept", "qor_data=kept",
                                                                 "electron_x=kept", "node_options=kept",
                                                                 "XQOR_=kept"}));
}

TEST(Launch, SmokeTestArguments) {
  EXPECT_EQ(smoke_test_arguments({"launch", "--root", "/r", "--qor-smoke-test=/a", "--qor-smoke-test=/b/c"}).value(),
            (std::vector<std::string>{"--qor-smoke-test=/a", "--qor-smoke-test=/b/c"}));
  // Without the equals sign the prefix does not match, so the flag and the folder after it are
  // skipped without an error.
  EXPECT_TRUE(smoke_test_arguments({"launch", "--qor-smoke-test", "/a"}).value().empty());
  // Nothing after the prefix, or a first character other than a slash, is refused.
  for (const std::string bad : {"--qor-smoke-test=", "--qor-smoke-test=rel", "--qor-smoke-test=./x"}) {
    EXPECT_EQ(smoke_test_arguments({"launch", bad}).error(), "invalid_smoke_directory") << bad;
  }
}

}  // namespace
}  // namespace qor::dist
