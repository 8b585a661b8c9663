#pragma once
// Test-only helpers every test binary links: a private temporary folder,
// whole-file reads and writes, and the checkout's fixture folder.

#include <filesystem>
#include <string>
#include <string_view>

namespace qor::test_support {

// A fresh, empty folder under the system temporary folder, removed with
// everything in it when the object goes away (read-only folders a test left
// behind are made writable first).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name.
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // The text of path() / name.
  std::string file(std::string_view name) const { return (path_ / name).string(); }
  // Writes `bytes` to path()/name (creating its folders) and returns the path.
  std::filesystem::path write(std::string_view name, std::string_view bytes) const;
  // The whole content of `file`; empty when it cannot be read.
  static std::string read(const std::filesystem::path& file);

 private:
  std::filesystem::path path_;  // an existing folder made by mkdtemp
};

// Writes `bytes` to `file`, replacing it and creating its folders.
void write_file(const std::filesystem::path& file, std::string_view bytes);
// The whole content of `file`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& file);

// The checkout: QOR_SOURCE_DIR, which defaults to this build's checkout.
std::filesystem::path source_dir();
// The build's programs: QOR_BIN_DIR, which defaults to this build's bin/.
std::filesystem::path bin_dir();
// source_dir()/tests/fixtures/relative.
std::filesystem::path fixture_path(std::string_view relative);
// The bytes of fixture_path(relative); fails the current test when missing.
std::string read_fixture(std::string_view relative);

}  // namespace qor::test_support
