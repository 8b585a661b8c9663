/*
 * Gives tests a scratch folder that goes away with its object, whole-file input and output, and
 * folders taken from the environment. TempDir::write goes through write_file, which makes missing
 * parent folders, and read_fixture finds its file through source_dir.
 */
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace qor::test_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "qor-test-XXXXXX").string();
  // mkdtemp replaces the X characters inside templ itself, so templ holds the real path
  // afterwards.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The permission is added before increment() descends into the folder, so one without read
    // access can still be listed. Links are left out because permissions() follows them and would
    // change a target outside.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(std::string_view name, std::string_view bytes) const {
  const fs::path file = path_ / name;
  write_file(file, bytes);
  return file;
}

std::string TempDir::read(const fs::path& file) { return read_file(file); }

void write_file(const fs::path& file, std::string_view bytes) {
  if (file.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

fs::path source_dir() {
  const char* dir = std::getenv("QOR_SOURCE_DIR");
  return fs::path(dir != nullptr ? dir : ".");
}

fs::path bin_dir() {
  const char* dir = std::getenv("QOR_BIN_DIR");
  return fs::path(dir != nullptr ? dir : ".");
}

fs::path fixture_path(std::string_view relative) { return source_dir() / "tests/fixtures" / relative; }

std::string read_fixture(std::string_view relative) {
  const fs::path path = fixture_path(relative);
  std::ifstream in(path, std::ios::binary);
  // Recorded as a non-fatal failure, so the test goes on with an empty string.
  if (!in) ADD_FAILURE() << "missing fixture " << path;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

}  // namespace qor::test_support
