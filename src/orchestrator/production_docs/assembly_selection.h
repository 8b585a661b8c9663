#pragma once
// The prefabs a line's inspection observed and the avatar and outfits chosen
// for assembly. Line plan digests cover these records as written: key order
// and the omission of an absent `preview` are part of those digests.

#include <optional>
#include <string>
#include <vector>

#include "orchestrator/production_docs/editor_and_outfits.h"
#include "support/codec/codec.h"

namespace qor::orchestrator {

// One prefab observed in a prepared source. Unknown keys are skipped; the
// array form needs the first eight values and may carry `preview` ninth.
struct PrefabCandidate {
  std::string source_id;
  std::string path;
  std::string name;
  bool is_avatar = false;
  bool has_skinned_mesh = false;
  bool has_merge_armature = false;
  bool has_missing_scripts = false;
  std::vector<std::string> humanoid_bones;
  std::optional<std::string> preview;  // left out when none; null reads as none
  bool operator==(const PrefabCandidate&) const = default;
};

// The avatar prefab and the outfits chosen for assembly. Unknown keys are
// refused.
struct AssemblySelection {
  std::string avatar_prefab;
  std::vector<OutfitSelection> outfits;
  bool operator==(const AssemblySelection&) const = default;
};

}  // namespace qor::orchestrator

template <>
struct qor::codec::Record<qor::orchestrator::PrefabCandidate> {
  using T = qor::orchestrator::PrefabCandidate;
  static constexpr std::string_view name = "PrefabCandidate";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(
        required("sourceId", &T::source_id), required("path", &T::path), required("name", &T::name),
        required("isAvatar", &T::is_avatar), required("hasSkinnedMesh", &T::has_skinned_mesh),
        required("hasMergeArmature", &T::has_merge_armature), required("hasMissingScripts", &T::has_missing_scripts),
        required("humanoidBones", &T::humanoid_bones), defaulted("preview", &T::preview, omit_when_none));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::orchestrator::AssemblySelection> {
  using T = qor::orchestrator::AssemblySelection;
  static constexpr std::string_view name = "AssemblySelection";
  static const Members<T>& members() {
    static const auto m =
        codec::members<T>(required("avatarPrefab", &T::avatar_prefab), required("outfits", &T::outfits));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};
