#pragma once
// Writes small .unitypackage files the way the editor lays them out: one
// folder per asset named by a GUID, holding its pathname, its meta and (unless
// it is a folder) its content, packed as a gzip'd tar with the same bytes on
// every run. Header-only and free of the test framework, so the demo walk
// builds its packages with it too.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qor::test_support {

// A pathname and its content; "" makes a folder asset.
using PackageAssets = std::vector<std::pair<std::string, std::string>>;

// A lilToon material file carrying the lighting limits `min` and `max`.
inline std::string lil_material(const std::string& min, const std::string& max) {
  return "Material:\r\n    - _LightMinLimit: " + min + "\r\n    - _LightMaxLimit: " + max +
         "\r\n    - _lilToonVersion: 44\r\n";
}

// Writes the package `name` of `assets` to `out`, laying its tree out under
// `tree` first (a folder of the caller's). The GUIDs follow from `name` and
// each asset's place. Answers whether tar and gzip succeeded.
inline bool write_unitypackage(const std::filesystem::path& tree, const std::filesystem::path& out,
                               const std::string& name, const PackageAssets& assets) {
  namespace fs = std::filesystem;
  const auto put = [](const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  };
  unsigned n = 0;
  for (const auto& [pathname, content] : assets) {
    char guid[33];
    std::snprintf(guid, sizeof guid, "%016zx%016x", std::hash<std::string>{}(name), ++n);
    put(tree / guid / "pathname", pathname);
    put(tree / guid / "asset.meta", std::string("fileFormatVersion: 2\nguid: ") + guid + "\n");
    if (!content.empty()) put(tree / guid / "asset", content);
  }
  fs::create_directories(out.parent_path());
  // No times, owners or compressor names in the bytes.
  const std::string tar = "tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf - -C '" +
                          tree.string() + "' . | gzip -n > '" + out.string() + "'";
  return std::system(tar.c_str()) == 0;
}

// The avatar and the outfit of a production line: Assets/Avatar/Avatar.prefab
// with an avatar descriptor and the lilToon material Assets/Avatar/Body.mat
// (limits 0.05 and 1); Assets/Shirt/Shirt.prefab, merged onto the armature,
// and Assets/Shirt/Shirt.mat (limits 0 and 1).
inline PackageAssets avatar_assets() {
  return {{"Assets/Avatar", ""},
          {"Assets/Avatar/Avatar.prefab", "Prefab\n  VRCAvatarDescriptor\n  SkinnedMeshRenderer\n"},
          {"Assets/Avatar/Body.mat", lil_material("0.05", "1")}};
}
inline PackageAssets outfit_assets() {
  return {{"Assets/Shirt/Shirt.prefab", "Prefab\n  SkinnedMeshRenderer\n  ModularAvatarMergeArmature\n"},
          {"Assets/Shirt/Shirt.mat", lil_material("0", "1")}};
}

}  // namespace qor::test_support
