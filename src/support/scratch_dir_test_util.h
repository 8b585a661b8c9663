#pragma once
// A fresh temporary folder for one test, removed with everything in it when
// the object goes away.

#include <filesystem>
#include <string>
#include <string_view>

namespace qor::test_util {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name.
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // Writes `bytes` to path()/name (truncating) and returns the full path.
  std::filesystem::path write(std::string_view name, std::string_view bytes) const;
  // The whole content of `file`; empty when it cannot be read.
  static std::string read(const std::filesystem::path& file);

 private:
  std::filesystem::path path_;  // an existing folder created by mkdtemp
};

}  // namespace qor::test_util
