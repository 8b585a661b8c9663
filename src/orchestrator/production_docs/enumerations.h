#pragma once
// The closed word sets that production documents and build records carry.
// Each value travels as one lowercase word; the word lists below are in
// declaration order, which is also the order the reading messages list them.
// Written as the plain word; read from text as the word or the one-key
// object {"word": null}, with the codec's enumeration rules.

#include <cstdint>
#include <string_view>

#include "support/codec/codec.h"

namespace qor::orchestrator {

// How a material source enters a Unity project (a build record's `mode`).
enum class MaterialEntryMode : std::uint8_t { direct_unity_package, local_reusable_vpm };
// The record readers also call it the build mode: one enumeration, one word list.
using BuildMode = MaterialEntryMode;

// How a material build ended.
enum class BuildStatus : std::uint8_t { succeeded, succeeded_with_warnings, failed, cancelled, recovered };

// What the user chose about a source's executable risks.
enum class RiskChoice : std::uint8_t { snapshot_and_continue, continue_, cancel, not_required };

// The kind of executable content an inspection found in a package.
enum class ExecutableRiskKind : std::uint8_t {
  c_sharp_source,
  managed_assembly,
  native_plugin,
  editor_content,
  build_entry_point,
};

// Severity of one bridge diagnostic.
enum class DiagnosticSeverity : std::uint8_t { info, warning, error };

// The kind of a production evidence record.
enum class EvidenceKind : std::uint8_t { missing_asset, missing_package, version_mismatch, guard_denied };

// The role of a production source in a line.
enum class SourceRole : std::uint8_t { auto_, avatar, outfit, dependency };

// How an outfit is bound to the avatar.
enum class BindingMode : std::uint8_t { merge_armature, attach_to_bone };

// How applying a recipe settles what the recipe and the current avatar
// disagree on: the recipe's values, the avatar's, or a new avatar beside it.
enum class RecipeApplyChoice : std::uint8_t { recipe_wins, avatar_wins, new_avatar };

// The change a version record was taken before.
enum class RevisionKind : std::uint8_t { materials, assembly, rebuild, sdk_fix, face_tracking, lighting, restore };

}  // namespace qor::orchestrator

template <>
struct qor::codec::Words<qor::orchestrator::MaterialEntryMode> {
  static constexpr std::string_view names[] = {"direct_unity_package", "local_reusable_vpm"};
};
template <>
struct qor::codec::Words<qor::orchestrator::BuildStatus> {
  static constexpr std::string_view names[] = {"succeeded", "succeeded_with_warnings", "failed", "cancelled",
                                               "recovered"};
};
template <>
struct qor::codec::Words<qor::orchestrator::RiskChoice> {
  static constexpr std::string_view names[] = {"snapshot_and_continue", "continue", "cancel", "not_required"};
};
template <>
struct qor::codec::Words<qor::orchestrator::ExecutableRiskKind> {
  static constexpr std::string_view names[] = {"c_sharp_source", "managed_assembly", "native_plugin", "editor_content",
                                               "build_entry_point"};
};
template <>
struct qor::codec::Words<qor::orchestrator::DiagnosticSeverity> {
  static constexpr std::string_view names[] = {"info", "warning", "error"};
};
template <>
struct qor::codec::Words<qor::orchestrator::EvidenceKind> {
  static constexpr std::string_view names[] = {"missing_asset", "missing_package", "version_mismatch", "guard_denied"};
};
template <>
struct qor::codec::Words<qor::orchestrator::RecipeApplyChoice> {
  static constexpr std::string_view names[] = {"recipe_wins", "avatar_wins", "new_avatar"};
};
template <>
struct qor::codec::Words<qor::orchestrator::SourceRole> {
  static constexpr std::string_view names[] = {"auto", "avatar", "outfit", "dependency"};
};
template <>
struct qor::codec::Words<qor::orchestrator::BindingMode> {
  static constexpr std::string_view names[] = {"merge_armature", "attach_to_bone"};
};
template <>
struct qor::codec::Words<qor::orchestrator::RevisionKind> {
  static constexpr std::string_view names[] = {"materials",     "assembly", "rebuild", "sdk_fix",
                                               "face_tracking", "lighting", "restore"};
};
