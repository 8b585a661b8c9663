#pragma once
// Test-only: offline installation sets made by the release tool, variants of
// them re-signed with changed manifest values, and an opened root to install
// them into.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "distribution/component.h"
#include "distribution/layout.h"
#include "distribution/release_test_util.h"
#include "distribution/settings.h"
#include "distribution/test_support.h"
#include "distribution/transfer.h"
#include "support/digest.h"
#include "support/json/json.h"

namespace qor::dist::testing {

class ReleaseSets : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [rel, text] : {std::pair{"dist/electron/main.js", "main"}, {"dist/electron/preload.js", "preload"},
                             {"dist/renderer/index.html", "<html></html>"},
                             {"provider/qor-orchestrator-provider.exe", "orchestrator"},
                             {"bootstrap/app.asar", "bootstrap archive"}}) {
      write_file(dir_ / "src/host" / rel, text);
    }
    for (auto [rel, text] : {std::pair{"electron.exe", "#!/bin/sh\nexit 0\n"}, {"LICENSE", "licence"},
                             {"LICENSES.chromium.html", "<html/>"}, {"resources/default_app.asar", "app"}}) {
      write_file(dir_ / "src/runtime" / rel, text);
    }
    auto layout = open_install_root(support::RootName::named(dir_ / "root"), true);
    ASSERT_TRUE(layout) << layout.error();
    layout_ = *layout;
  }

  // A release with wyk files whose content names `wyk_version`; returns the
  // input folder.
  std::filesystem::path make_set(const std::string& name, const std::string& version, const std::string& wyk_version) {
    const std::filesystem::path wyk = dir_ / "src" / ("wyk-" + name);
    write_file(wyk / "ui/wyk-entry.js", "entry " + wyk_version);
    write_file(wyk / "ui/style.css", "body{}");
    write_file(wyk / "provider/qor-wyk-provider.exe", "provider " + wyk_version);
    const char* bin = std::getenv("QOR_BIN_DIR");
    const std::string tool = std::string(bin ? bin : "bin") + "/qor-release-tool";
    const std::filesystem::path out = dir_ / name;
    const int rc = std::system(fmt::format("'{}' release --seed {} --host '{}' --wyk '{}' --runtime '{}' --output '{}' "
                                           "--version {} --wyk-version {} --host-range '^1.0.0' >/dev/null",
                                           tool, kTestSeedHex, (dir_ / "src/host").string(), wyk.string(),
                                           (dir_ / "src/runtime").string(), out.string(), version, wyk_version)
                                   .c_str());
    EXPECT_EQ(rc, 0);
    return out;
  }

  // The set's manifest as a JSON value.
  support::json::Value manifest_of(const std::filesystem::path& set) {
    return support::json::parse(read_file(set / "manifest.json")).value();
  }

  // Re-signs `manifest` into the set's envelope; returns the new identity.
  std::string resign(const std::filesystem::path& set, const support::json::Value& manifest) {
    const std::string envelope = signed_release(manifest);
    write_file(set / "qor-release.json", envelope);
    return support::sha256_hex(envelope);
  }

  std::string envelope_of(const std::filesystem::path& set) { return read_file(set / "qor-release.json"); }
  std::string id_of(const std::filesystem::path& set) { return support::sha256_hex(envelope_of(set)); }

  TransferContext context() {
    return build_transfer_context(nullptr, [this](const Progress& p) { phases_.push_back(p.phase); });
  }

  std::filesystem::path root() const { return dir_ / "root"; }

  // A set's input folder, opened as install opens the folder "--input" names.
  static support::BeneathDir input(const std::filesystem::path& set) {
    return *support::BeneathDir::open_root(support::RootName::named(set));
  }
  // A pack file the user gives, opened as stage opens "--pack".
  static SuppliedPack pack(const std::filesystem::path& file) {
    return SuppliedPack{*support::BeneathDir::open_root(support::RootName::named(file.parent_path()))
                             ->open_for_reading(file.filename().string()),
                        file};
  }

  TempDir dir_;
  InstallLayout layout_;
  std::vector<std::string> phases_;  // phases reported, in order
};

}  // namespace qor::dist::testing
