#pragma once
// A temporary folder tree for the Steam observations: a home folder, a
// registry answering Steam's "InstallPath" as the test sets it, and helpers
// to lay out files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orchestrator/environment/locations.h"
#include "orchestrator/environment/steam_libraries.h"
#include "orchestrator/task_store/task_store_test_util.h"

namespace qor::orchestrator {

class SteamFixture : public ::testing::Test {
 protected:
  // Answers Steam's install path with the fixture's current value.
  class SteamRegistry final : public RegistrySource {
   public:
    explicit SteamRegistry(const std::optional<std::string>* value) : value_(value) {}
    std::string description() const override { return "SteamRegistry"; }
    std::optional<std::string> read_string(RegistryHive hive, std::string_view key,
                                           std::string_view name) const override {
      if (hive != RegistryHive::LocalMachine || key != STEAM_REGISTRY_KEY || name != STEAM_REGISTRY_VALUE)
        return std::nullopt;
      return *value_;
    }
    std::vector<std::string> list_subkeys(RegistryHive, std::string_view) const override { return {}; }

   private:
    const std::optional<std::string>* value_;
  };

  const std::filesystem::path& root() const { return temp_.path(); }

  // Creates root/<relative> and its parents; its path as text.
  std::string dir(const std::string& relative) const {
    const auto path = root() / relative;
    std::filesystem::create_directories(path);
    return path.string();
  }

  static void write(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  static std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return text;
  }

  // Linux locations with HOME at root/home and the fixture's registry.
  EnvironmentLocations locations() const {
    return install_locations_for({{"HOME", (root() / "home").string()}}, LocationLayout::linux_host,
                                 std::make_shared<SteamRegistry>(&registry_value));
  }

  std::optional<std::string> registry_value;

 private:
  testing::TempDir temp_;
};

}  // namespace qor::orchestrator
