/*
 * Gives a verdict on decoded face-tracking evidence in two stages: the value is first read into a
 * typed record, then that record is measured against the contract. The second stage works
 * downwards from the whole record to meshes, profiles and menus through predicates that stop at
 * the first broken rule. The caller therefore learns which stage refused the value, not which
 * rule. No state outlives a call, and the record that was read is dropped.
 */
#include "orchestrator/wyk_production/face_tracking/facts_contract.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "orchestrator/production_docs/face_tracking_facts.h"
#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/text_rules.h"
#include "support/utf8.h"

namespace qor::orchestrator {

namespace {

struct KnownProfile {
  std::string_view id;
  std::size_t reference_count;
};
// The length of this table is also the number of profiles a mesh must carry, so adding an entry
// makes meshes that report only the present three fail.
constexpr std::array<KnownProfile, 3> kKnownProfiles = {{
    {"arkit52-v1", 52},
    {"unified-core12-v1", 12},
    {"sranipal-core12-v1", 12},
}};

// The editor's own top-level menus, which a creator menu may not run.
constexpr std::array<std::string_view, 9> kReservedMenuRoots = {
    "File", "Edit", "Help", "Assets", "Window", "CONTEXT", "Component", "GameObject", "VRChat SDK"};

constexpr std::uint32_t kMaxSyncedBits = 65'536;
constexpr std::uint32_t kMaxBlendShapes = 65'536;

// 1 to `max_chars` characters (0 allowed when `allow_empty`), no control character.
bool facts_plain_text(std::string_view text, std::size_t max_chars, bool allow_empty = false) {
  // The limit counts characters, not bytes: a two-byte "é" uses up one of `max_chars`.
  const std::size_t length = support::count_scalar_values(text);
  if (length == 0 && !allow_empty) return false;
  return length <= max_chars && !has_control_character(text);
}

// The pieces of `text` between "/" characters (one piece when there is none).
std::vector<std::string_view> facts_path_pieces(std::string_view text) {
  // The pieces are views into `text` and must not outlive it. Empty pieces are kept, so
  // "Tools//Apply" gives "Tools", "", "Apply", which lets callers detect doubled, leading or
  // trailing slashes.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const auto slash = text.find('/', start);
    pieces.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return pieces;
    start = slash + 1;
  }
}

bool valid_profiles(const Mesh& mesh) {
  // The equal count, the lookup and the uniqueness test together mean that each known profile
  // appears exactly once, in any order.
  if (mesh.profiles.size() != kKnownProfiles.size()) return false;
  std::set<std::string_view> ids;
  for (const Profile& profile : mesh.profiles) {
    const auto known = std::ranges::find(kKnownProfiles, std::string_view(profile.id), &KnownProfile::id);
    if (known == kKnownProfiles.end() || profile.reference_count != known->reference_count) return false;
    if (!ids.insert(profile.id).second) return false;
    if (profile.matched.size() > mesh.blend_shape_count) return false;
    if (!is_bounded_text_list(profile.matched, profile.reference_count, 100)) return false;
  }
  return true;
}

bool valid_mesh(const Mesh& mesh) {
  if (!facts_plain_text(mesh.renderer, 1024, true)) return false;
  if (mesh.blend_shape_count > kMaxBlendShapes) return false;
  // A missing mesh has to report zero shapes, and valid_profiles then forces its matched lists to
  // be empty.
  if (mesh.blend_shape_count > 0 && mesh.missing_mesh) return false;
  return valid_profiles(mesh);
}

bool valid_script_path(std::string_view path) {
  if (!path.starts_with("Assets/") || path.size() < 3) return false;
  // The prefix test guarantees at least seven characters, so this subtraction cannot wrap around.
  const std::string_view ending = path.substr(path.size() - 3);
  if (ending[0] != '.' || (ending[1] != 'c' && ending[1] != 'C') || (ending[2] != 's' && ending[2] != 'S')) {
    return false;
  }
  // Pieces are split on "/" only, so a backslash could otherwise hide a ".." from the test below.
  if (!facts_plain_text(path, 1024) || path.find_first_of(":\\") != std::string_view::npos) return false;
  return std::ranges::none_of(facts_path_pieces(path),
                              [](std::string_view p) { return p.empty() || p == "." || p == ".."; });
}

bool valid_menu_path(std::string_view path) {
  if (path.find('/') == std::string_view::npos || !facts_plain_text(path, 400)) return false;
  const auto pieces = facts_path_pieces(path);
  if (std::ranges::any_of(pieces, [](std::string_view p) { return p.empty(); })) return false;
  // The whole first piece is compared, case included: "Window/Apply" is refused and "window/Apply"
  // passes.
  if (std::ranges::find(kReservedMenuRoots, pieces.front()) != kReservedMenuRoots.end()) return false;
  // Unity reads these characters in a menu path as shortcut keys, the underscore only after a
  // space, so "Apply_g" stays allowed.
  return path.find_first_of("#%&") == std::string_view::npos && path.find(" _") == std::string_view::npos;
}

bool valid_menu(const FaceTrackingMenu& menu) {
  // Lower case only, which gives an id a single spelling and lets valid_menus find duplicates by
  // comparing text.
  const bool hex_id = menu.id.size() == 64 && std::ranges::all_of(menu.id, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  return hex_id && facts_plain_text(menu.source_id, 100) && valid_script_path(menu.script_path) &&
         valid_menu_path(menu.menu_path);
}

bool valid_menus(const std::vector<FaceTrackingMenu>& menus) {
  if (menus.size() > 64) return false;
  std::set<std::string_view> ids;
  return std::ranges::all_of(menus, [&ids](const FaceTrackingMenu& m) { return ids.insert(m.id).second && valid_menu(m); });
}

bool keeps_contract(const Facts& facts) {
  if (facts.schema_version != "0.1" || facts.evidence != "unity_source") return false;
  if (!facts_plain_text(facts.observed_at, 64)) return false;
  if (facts.state != "partial" && facts.state != "observed" && facts.state != "no_avatar") return false;
  if (facts.runtime != "unknown" || facts.built_parameter_budget != "unknown") return false;
  // A truncated record may still be "partial" or "no_avatar", but not "observed".
  if (facts.state == "observed" && facts.truncated) return false;
  if (facts.source_synced_parameter_bits > kMaxSyncedBits) return false;
  if (facts.source_synced_parameter_bits != 0 && !facts.expression_parameters_observed) return false;
  if (facts.meshes.size() > 128 || !std::ranges::all_of(facts.meshes, valid_mesh)) return false;
  if (!is_bounded_text_list(facts.parameters, 1024, 256)) return false;
  if (!is_bounded_text_list(facts.components, 64, 256)) return false;
  return valid_menus(facts.patch_menus);
}

}  // namespace

// Success carries no data, so a caller that wants the facts has to read them from `value` itself.
std::expected<void, AppErrorV1> parse_face_tracking_facts(const codec::Value& value) {
  const auto unreadable = [] { return std::unexpected(production_error("receipt_invalid", "Invalid face tracking facts.")); };
  // Only the object form reads: the record reader would also take the array form.
  if (!value.is_object()) return unreadable();
  const auto facts = read_face_tracking_facts(value);
  if (!facts) return unreadable();
  if (!keeps_contract(*facts)) {
    return std::unexpected(production_error("receipt_invalid", "Face tracking evidence exceeds its contract."));
  }
  return {};
}

}  // namespace qor::orchestrator
