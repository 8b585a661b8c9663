#pragma once
// What the Unity editor package observed about an Avatar's face tracking,
// returned as the `faceTracking` member of a production result. Only ever
// read from a JSON value already held in memory, never from text of its own.
// Every key of the four records is required and unknown keys are refused, so
// a member with any extra key does not read. Whether the values are
// acceptable is the face-tracking contract's question, not the reader's.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "support/codec/codec.h"

namespace qor::orchestrator {

// How well one mesh's blend shapes match one face-tracking profile.
struct Profile {
  std::string id;  // "arkit52-v1", "unified-core12-v1" or "sranipal-core12-v1"
  std::size_t reference_count = 0;
  std::vector<std::string> matched;
  bool operator==(const Profile&) const = default;
};

// One skinned mesh of the Avatar.
struct Mesh {
  std::string renderer;  // transform path below the Avatar
  std::uint32_t blend_shape_count = 0;
  bool missing_mesh = false;
  std::vector<Profile> profiles;
  bool operator==(const Mesh&) const = default;
};

// A creator menu a face-tracking patch may run. `id` is the lowercase hex
// SHA-256 of sourceId, scriptPath and menuPath joined by line feeds.
struct FaceTrackingMenu {
  std::string id;
  std::string source_id;
  std::string script_path;
  std::string menu_path;
  bool operator==(const FaceTrackingMenu&) const = default;
};

// The observation document; the editor writes `schemaVersion` "0.1".
struct Facts {
  std::string schema_version;
  std::string evidence;
  std::string observed_at;
  std::string state;  // any text reads; "no_avatar", "observed", "partial" are the editor's
  std::string runtime;
  std::string built_parameter_budget;
  bool truncated = false;
  bool manual_replay_required = false;
  bool expression_parameters_observed = false;
  std::uint32_t source_synced_parameter_bits = 0;
  std::vector<Mesh> meshes;
  std::vector<std::string> parameters;
  std::vector<std::string> components;
  std::vector<FaceTrackingMenu> patch_menus;
  bool operator==(const Facts&) const = default;
};

// Reads the `faceTracking` member. Fails with the first fault's message
// (no position); nothing of the facts is returned then.
std::expected<Facts, codec::CodecError> read_face_tracking_facts(const codec::Value& value);

// Reads `patchMenus` alone: an array of menus, in order.
std::expected<std::vector<FaceTrackingMenu>, codec::CodecError> read_face_tracking_menus(const codec::Value& value);

}  // namespace qor::orchestrator

template <>
struct qor::codec::Record<qor::orchestrator::Profile> {
  using T = qor::orchestrator::Profile;
  static constexpr std::string_view name = "Profile";
  static const Members<T>& members() {
    static const auto m =
        codec::members<T>(required("id", &T::id), required("referenceCount", &T::reference_count, usize),
                          required("matched", &T::matched));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};

template <>
struct qor::codec::Record<qor::orchestrator::Mesh> {
  using T = qor::orchestrator::Mesh;
  static constexpr std::string_view name = "Mesh";
  static const Members<T>& members() {
    static const auto m =
        codec::members<T>(required("renderer", &T::renderer), required("blendShapeCount", &T::blend_shape_count, u32),
                          required("missingMesh", &T::missing_mesh), required("profiles", &T::profiles));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};

template <>
struct qor::codec::Record<qor::orchestrator::FaceTrackingMenu> {
  using T = qor::orchestrator::FaceTrackingMenu;
  static constexpr std::string_view name = "FaceTrackingMenu";
  static const Members<T>& members() {
    static const auto m =
        codec::members<T>(required("id", &T::id), required("sourceId", &T::source_id),
                          required("scriptPath", &T::script_path), required("menuPath", &T::menu_path));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};

template <>
struct qor::codec::Record<qor::orchestrator::Facts> {
  using T = qor::orchestrator::Facts;
  static constexpr std::string_view name = "Facts";
  static const Members<T>& members();
  static constexpr auto unknown_keys = UnknownKeys::refuse;
};
