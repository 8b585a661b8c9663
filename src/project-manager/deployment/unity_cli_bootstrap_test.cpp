/*
 * Runs the bootstrap against a loopback server, with a small made-up program and pins set to fit
 * it. One test walks through when a record is offered and when an old record is refused; the other
 * drives the whole acquisition through a table of scripted server answers, and checks for each the
 * returned code and what is left in the bin folder. The table gives every case its own data folder
 * and puts the shared context back afterwards.
 */
#include "project-manager/deployment/unity_cli_bootstrap.h"

#include <gtest/gtest.h>

#include "project-manager/named_test_util.h"
#include "project-manager/deployment/deployment_test_util.h"
#include "support/digest.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

namespace qor::pm::unity_cli_bootstrap_test {
namespace {

namespace fs = std::filesystem;
using orchestrator::DeploymentInstaller;
using orchestrator::InstallerKind;

const std::string kPath = "/hub/prod/cli/1.0.0-beta.11/unity-windows-x64.exe";
const std::string kAcquisition = "qor.deployment.cli_acquisition_failed";
const std::string kIntegrity = "qor.deployment.cli_integrity_failed";

// The other tests replace the size with that of their small program, so this is the one that holds
// the built-in value.
TEST(UnityCliBootstrapPins, TheProgramHasOneExactSize) { EXPECT_EQ(UnityPins{}.cli_size, 26154920u); }

class UnityCliBootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << "the loopback server did not start";
    server_.export_environment();
    // A small program keeps the table quick; the rule is the same at the
    // build's size.
    std::string program(4096, '\0');
    // A pattern that repeats every 256 bytes and starts 3, 10, 17, so the content is not uniform.
    for (std::size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>(i * 7 + 3);
    program_ = program;
    test_support::write_file(server_.files() / "cli.exe", program);
    // 4097 bytes, one over the pinned size of 4096.
    test_support::write_file(server_.files() / "cli-long.exe", program + "x");
    ctx_.pins.cdn_host = "downloads.qor.test";
    ctx_.pins.china_cdn_host = "www.qor.test";
    ctx_.pins.cli_size = program.size();
    ctx_.pins.cli_sha256 = support::sha256_hex(program);
    ctx_.pins.global_signers = {"Unity Test Publisher"};
    // Accepts every file as long as signer names are given, which is why the pins above need a
    // publisher.
    ctx_.signer_check = test::accepting({}, true);
  }

  // Makes the record from the pins as they stand at the call, so a case that changes a pin gets
  // past the plan_changed comparison and fails at the check it is about.
  std::optional<std::string> acquire(const Named& data) {
    auto record = unity_cli_bootstrap_installer(data, "D:\\Unity", ctx_.pins);
    if (!record) return "no record";
    return acquire_unity_cli(ctx_, data, *record);
  }

  // Declared before the server, whose folder lies inside it: members are built in this order and
  // destroyed in reverse.
  test_support::TempDir dir_;
  test_support::LoopbackServer server_{dir_ / "server"};
  UnityToolContext ctx_;
  std::string program_;
};

TEST_F(UnityCliBootstrapTest, TheRecordIsOfferedOnlyWhileNothingIsThere) {
  const Named data = named(dir_ / "data");
  auto record = unity_cli_bootstrap_installer(data, "D:\\Unity", ctx_.pins);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (DeploymentInstaller{InstallerKind::unity_cli_bootstrap,
                                          (data / "environment/unity-cli/1.0.0-beta.11/bin/unity.exe").string(),
                                          "1.0.0-beta.11", ctx_.pins.cli_sha256, "D:\\Unity"}));

  // A partial file left by a killed process: no record, and a record from
  // before fails without touching the file.
  const fs::path partial = data / "environment/unity-cli/1.0.0-beta.11/bin/unity.exe.partial";
  test_support::write_file(partial, "left over");
  EXPECT_EQ(unity_cli_bootstrap_installer(data, "D:\\Unity", ctx_.pins), std::nullopt);
  EXPECT_EQ(acquire_unity_cli(ctx_, data, *record), "qor.deployment.plan_changed");
  EXPECT_EQ(test_support::read_file(partial), "left over");
  // With the partial file still there the next answer would be plan_changed for that reason and
  // not for the altered digest.
  fs::remove(partial);

  // A record for another root, or the program already in place.
  auto other = *record;
  other.file_sha256 = std::string(64, 'f');
  EXPECT_EQ(acquire_unity_cli(ctx_, data, other), "qor.deployment.plan_changed");
  test_support::write_file(data / "environment/unity-cli/1.0.0-beta.11/bin/unity.exe", "present");
  EXPECT_EQ(unity_cli_bootstrap_installer(data, "D:\\Unity", ctx_.pins), std::nullopt);
}

TEST_F(UnityCliBootstrapTest, DownloadsAndTheirAnswers) {
  const std::string cdn = "downloads.qor.test\t" + kPath + "\t";
  const std::string china = "www.qor.test\t" + kPath + "\t";
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::optional<std::string> code;
    std::function<void(UnityToolContext&)> change = [](UnityToolContext&) {};
  };
  // An announced wrong length is refused from the header as a failed acquisition; the same body
  // without a length is counted and fails as integrity. In the third-redirect case both addresses
  // are allowed ones, so the address comparison alone would not refuse it.
  const std::vector<Case> cases = {
      {"whole", {cdn + "body-file=cli.exe"}, std::nullopt},
      {"no length", {cdn + "body-file=cli.exe\tno-length"}, std::nullopt},
      {"one byte more", {cdn + "body-file=cli-long.exe\tno-length"}, kIntegrity},
      {"announced one byte more", {cdn + "body-file=cli-long.exe"}, kAcquisition},
      {"206", {cdn + "status=206\tbody-file=cli.exe"}, kAcquisition},
      {"304", {cdn + "status=304"}, kAcquisition},
      {"to the China CDN", {cdn + "status=302\theader=Location: https://www.qor.test" + kPath, china + "body-file=cli.exe"},
       std::nullopt},
      {"to another path", {cdn + "status=302\theader=Location: https://www.qor.test/other.exe",
                           "www.qor.test\t/other.exe\tbody-file=cli.exe"},
       kAcquisition},
      {"a third redirect",
       {cdn + "status=302\theader=Location: https://www.qor.test" + kPath,
        china + "status=302\theader=Location: https://downloads.qor.test" + kPath},
       kAcquisition},
      {"another digest", {cdn + "body-file=cli.exe"}, kIntegrity,
       [](UnityToolContext& c) { c.pins.cli_sha256 = std::string(64, '0'); }},
      {"signer refused", {cdn + "body-file=cli.exe"}, kIntegrity,
       [](UnityToolContext& c) { c.signer_check = test::accepting({}); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    server_.set_script(c.script);
    const Named data = named(dir_ / ("data" + std::to_string(++n)));
    // Some cases change the pins or the signer check; the copy is put back so that the next case
    // starts from the fixture's values.
    const UnityToolContext saved = ctx_;
    c.change(ctx_);
    EXPECT_EQ(acquire(data), c.code) << c.name;
    ctx_ = saved;
    const fs::path bin = data / "environment/unity-cli/1.0.0-beta.11/bin";
    EXPECT_FALSE(fs::exists(bin / "unity.exe.partial")) << c.name;
    if (!c.code) {
      EXPECT_EQ(test_support::read_file(bin / "unity.exe"), program_) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(bin / "unity.exe")) << c.name;
    }
  }
}

}  // namespace
}  // namespace qor::pm::unity_cli_bootstrap_test
