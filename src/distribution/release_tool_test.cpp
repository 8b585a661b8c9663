// Releases made by the test-only release tool pass the program's own checks:
// a folder becomes packs, inventories and a signed envelope that verifies
// with the test build's key, and its files check out once placed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "distribution/installed.h"
#include "distribution/release_test_util.h"
#include "distribution/settings.h"
#include "distribution/stored.h"
#include "distribution/test_support.h"
#include "distribution/verify.h"

namespace qor::dist::release_tool_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Returns the status from std::system, where 0 means the tool ran and succeeded. Only standard
// output is discarded, so the tool's error messages still show in the test log. Without
// QOR_BIN_DIR the tool is looked up in "bin" under the working directory.
int run_tool(const std::string& args) {
  const char* bin = std::getenv("QOR_BIN_DIR");
  const fs::path tool = fs::path(bin ? bin : "bin") / "qor-release-tool";
  return std::system(fmt::format("'{}' {} >/dev/null", tool.string(), args).c_str());
}

void make_folder(const fs::path& dir, std::initializer_list<std::string_view> paths) {
  int n = 0;
  // The path and a running number go into the content, so files differ from each other and bytes
  // cut from the wrong place in a pack do not match the digest.
  for (std::string_view p : paths) testing::write_file(dir / p, fmt::format("content of {} #{}", p, n++));
}

// Prepares the three input folders with a complete set of files. GoogleTest makes a new fixture
// for each test, so a test may delete an input without affecting the others.
class ReleaseTool : public ::testing::Test {
 protected:
  void SetUp() override {
    make_folder(dir_ / "host", {"dist/electron/main.js", "dist/electron/preload.js", "dist/renderer/index.html",
                                "provider/qor-orchestrator-provider.exe", "bootstrap/app.asar"});
    make_folder(dir_ / "wyk", {"ui/wyk-entry.js", "ui/style.css", "provider/qor-wyk-provider.exe"});
    make_folder(dir_ / "runtime", {"electron.exe", "resources/default_app.asar", "LICENSE", "LICENSES.chromium.html"});
  }

  // Signs with the test build's seed; `extra` goes at the end of the command line.
  int release(const std::string& extra = "") {
    return run_tool(fmt::format("release --seed {} --host {} --wyk {} --runtime {} --output {} --version 1.2.0 {}",
                                testing::kTestSeedHex, (dir_ / "host").string(), (dir_ / "wyk").string(),
                                (dir_ / "runtime").string(), (dir_ / "out").string(), extra));
  }

  TempDir dir_;
};

TEST_F(ReleaseTool, ReleaseVerifiesAndItsFilesCheckOut) {
  ASSERT_EQ(release("--pretty"), 0);
  const std::string envelope = testing::read_file(dir_ / "out/qor-release.json");
  const auto manifest = verify_signed_manifest(envelope, built_in_trust_key());
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->host.version, "1.2.0");
  EXPECT_EQ(manifest->wyk.files.size(), 3u);

  // Place the wyk files from the pack by their offsets, as staging would.
  const std::string pack = testing::read_file(dir_ / "out/wyk.bin");
  fs::create_directories(dir_ / "root");
  const InstallLayout layout = *layout_of_folder(support::RootName::named(dir_ / "root"), built_in_trust_key());
  const auto target = wyk_payload_dir(layout, *manifest);
  ASSERT_TRUE(target);
  for (const FileObject& f : manifest->wyk.files) {
    // The offset and size from the manifest are the start and length of the file within the pack,
    // so this also tests the tool's inventory.
    testing::write_file(*target / f.path, pack.substr(f.offset, f.bytes));
  }
  EXPECT_TRUE(check_installed_files(*layout.tree, *target, manifest->wyk.files));
  std::string changed = testing::read_file(*target / "ui/style.css");
  // Flipping the lowest bit turns the leading "c" into "b" and leaves the size unchanged, so a
  // check of sizes alone would miss it.
  changed[0] ^= 1;
  testing::write_file(*target / "ui/style.css", changed);
  EXPECT_EQ(check_installed_files(*layout.tree, *target, manifest->wyk.files).error(), "installed_files_need_repair");

  // The signed envelope is stored, not the parsed manifest, and it must load again under the id
  // that storing returned.
  const auto stored = store_manifest(layout, envelope);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(load_stored_manifest(layout, stored->id));
}

TEST_F(ReleaseTool, OtherSeedIsNotTrusted) {
  // Called without release(), which fixes the seed. 64 sevens are a well-formed seed, so the tool
  // succeeds and the envelope differs in its signing key, which the verifier must refuse.
  ASSERT_EQ(run_tool(fmt::format("release --seed {} --host {} --wyk {} --runtime {} --output {}", std::string(64, '7'),
                                 (dir_ / "host").string(), (dir_ / "wyk").string(), (dir_ / "runtime").string(),
                                 (dir_ / "out").string())),
            0);
  EXPECT_EQ(verify_signed_manifest(testing::read_file(dir_ / "out/qor-release.json"), built_in_trust_key()).error(),
            "invalid_release_signature");
}

TEST_F(ReleaseTool, IncompleteFolderGivesIncompleteLayout) {
  fs::remove(dir_ / "host/bootstrap/app.asar");
  // The tool still succeeds and signs when a required file is absent; finding the gap is left to
  // the verifier, which reports the layout and not the signature.
  ASSERT_EQ(release(), 0);
  EXPECT_EQ(verify_signed_manifest(testing::read_file(dir_ / "out/qor-release.json"), built_in_trust_key()).error(),
            "incomplete_release_layout");
}

}  // namespace
}  // namespace qor::dist
