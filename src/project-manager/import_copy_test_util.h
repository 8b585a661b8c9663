/*
 * Builds a small project tree in a temp folder, lists it in a manager's settings file and hands
 * out a request that points at both. The constructor leaves everything ready for a plan that
 * succeeds, and a test then changes one file, setting or request field to get the case it wants.
 */
#pragma once
// Test-only: a registered VPM project to import from, the managers'
// settings files that list it, and a free-space answer the test sets.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "project-manager/import_copy_plan.h"
#include "tests/support/temp_dir.h"

namespace qor::pm::testing {

namespace fs = std::filesystem;

// The answer ignores the folder asked about and is read at each call, so a test can change it
// between two plans. The default, 2 to the power 40 bytes, is far more than the fixture needs.
struct FixedFreeSpace : FreeSpaceProbe {
  std::optional<std::uint64_t> bytes = std::uint64_t{1} << 40;
  std::optional<std::uint64_t> available_bytes(const support::RootName&) const override { return bytes; }
};

// The source project "Src": what a copy keeps and what it leaves out.
struct ImportFixture {
  // Declared first because the paths below are built from it, and members are initialised in order
  // of declaration.
  test_support::TempDir dir;
  fs::path source = dir / "Src";
  fs::path parent = dir / "out";
  fs::path vcc = dir / "vcc" / "settings.json";
  fs::path alcom = dir / "alcom" / "setting.json";

  static constexpr std::string_view kManifest = R"({"dependencies":{},"locked":{}})";
  static constexpr std::string_view kVersion = "m_EditorVersion: 2022.3.22f1\n";
  static constexpr std::string_view kSettings = "PlayerSettings:\r\n  productName: Old\r\n  companyName: C\r\n";
  // Counted: the three project files, Assets/a.txt and library/keep.txt.
  static constexpr std::uint64_t kCountedBytes = kManifest.size() + kVersion.size() + kSettings.size() + 5 + 3;

  ImportFixture() {
    write("Packages/vpm-manifest.json", kManifest);
    write("ProjectSettings/ProjectVersion.txt", kVersion);
    write("ProjectSettings/ProjectSettings.asset", kSettings);
    write("Assets/a.txt", "hello");
    write("Assets/obj/skipped.bin", "12345678");
    write("library/keep.txt", "abc");
    // "library" and "Library" must be two folders, so the fixture needs a file system that tells
    // case apart.
    write("Library/cache.bin", "0123456789");
    // A plain file, which shows that an excluded name is left out whether or not it is a folder.
    write("Temp", "tt");
    write(".qor/project.json", "{}");
    fs::create_directories(parent);
    register_vcc({source.string()});
  }
  void write(const std::string& name, std::string_view bytes) const { test_support::write_file(source / name, bytes); }
  void register_vcc(const std::vector<std::string>& projects) const { test_support::write_file(vcc, list("userProjects", projects)); }
  void register_alcom(const std::vector<std::string>& projects) const {
    test_support::write_file(alcom, list("userProjects", projects));
  }
  // Two paths /a and /b under "userProjects" give {"userProjects":["/a","/b"]}, and no paths give
  // an empty array. Paths are inserted without escaping, so they must not contain quotes or
  // backslashes.
  static std::string list(const std::string& key, const std::vector<std::string>& paths) {
    std::string out = "{\"" + key + "\":[";
    for (std::size_t i = 0; i < paths.size(); ++i) out += (i ? ",\"" : "\"") + paths[i] + "\"";
    return out + "]}";
  }
  ImportCopyRequest request(const std::string& name = "Copy") const {
    return {support::RootName::named(source), support::RootName::named(parent), name, {vcc.string()}, {alcom.string()}};
  }
};

}  // namespace qor::pm::testing
