#include "provider-host/routes/environment/unity_license_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qor::host::testing {

std::filesystem::path install_standin_editor(const std::filesystem::path& editors, const std::string& version) {
  const char* bin = std::getenv("QOR_BIN_DIR");
  const std::string command = (std::filesystem::path(bin ? bin : "bin") / "unity-standin").string() + " --install '" +
                              editors.string() + "' " + version + " >/dev/null";
  // EXPECT_EQ does not stop the test: a nonzero status is recorded with the command, and the path
  // is still returned.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return editors / version;
}

}  // namespace qor::host::testing
