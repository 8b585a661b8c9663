#pragma once
// Test-only helpers for the VPM client: a scratch folder that is removed
// afterwards, whole-file reads and writes, and a loopback HTTPS server whose
// test hosts the client reaches.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "project-manager/vpm/vpm_backend.h"
#include "support/transfer/loopback_server_test_util.h"

namespace qor::pm::vpm::testing {

class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;  // an existing folder made by mkdtemp
};

// Writes `bytes` to `file`, creating its folders.
void write_file(const fs::path& file, std::string_view bytes);
// The whole content of `file`; empty when it cannot be read.
std::string read_file(const fs::path& file);

// The text parameter `name` of a VPM error; empty when it has none.
std::string param(const VpmError& error, const std::string& name);

// A listing with `id` and one package with one version.
std::string listing_json(std::string_view id, std::string_view package = "com.example.tool",
                         std::string_view version = "1.0.0");

}  // namespace qor::pm::vpm::testing
