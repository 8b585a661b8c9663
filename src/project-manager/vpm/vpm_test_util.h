#pragma once
// Test-only helpers for the VPM client: a scratch folder that is removed
// afterwards, whole-file reads and writes, and a loopback HTTPS server whose
// test hosts the client reaches.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "project-manager/named_test_util.h"
#include "project-manager/vpm/vpm_backend.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"


namespace qor::pm::vpm::testing {

using Scratch = test_support::TempDir;
using test_support::read_file;
using test_support::write_file;

// The text parameter `name` of a VPM error; empty when it has none.
std::string param(const VpmError& error, const std::string& name);

// A listing with `id` and one package with one version.
std::string listing_json(std::string_view id, std::string_view package = "com.example.tool",
                         std::string_view version = "1.0.0");

}  // namespace qor::pm::vpm::testing
