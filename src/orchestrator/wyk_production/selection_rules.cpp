/*
 * Decides whether a chosen avatar and its outfits may be assembled on a production line, by
 * comparing them with the prefabs and the earlier selection stored on that line.
 * check_selection_against_line is the full path: it decodes the earlier selection, works out
 * whether the avatar changes, runs the general checks, and compares the built outfits if the
 * avatar stays. The first failed rule ends the walk, so the order of the checks decides which
 * error a caller sees.
 */
#include "orchestrator/wyk_production/selection_rules.h"

#include <algorithm>

#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/text_rules.h"
#include "support/text.h"
#include "support/utf8.h"

namespace qor::orchestrator {

namespace {

// Id and role must match on the same source entry; an id the line does not have gives false.
bool has_role_in(const ProductionRun& line, std::string_view source_id, std::initializer_list<SourceRole> roles) {
  return std::ranges::any_of(line.sources, [&](const PreparedSource& s) {
    return s.source_id == source_id && std::ranges::find(roles, s.role) != roles.end();
  });
}

// A source with role auto_ passes both this test and is_outfit_input, so the is_avatar flag of the
// prefab decides which use it fits.
bool is_avatar_input(const ProductionRun& line, std::string_view id) {
  return has_role_in(line, id, {SourceRole::auto_, SourceRole::avatar});
}
bool is_outfit_input(const ProductionRun& line, std::string_view id) {
  return has_role_in(line, id, {SourceRole::auto_, SourceRole::outfit});
}

// The limit counts Unicode scalar values, not bytes: 80 two-byte letters take 160 bytes and still
// pass. An empty label passes as well.
bool is_valid_switch_label(std::string_view label) {
  return support::count_scalar_values(label) <= MAX_SWITCH_LABEL_CHARS && !has_control_character(label);
}

// std::unexpected converts to any std::expected with this error type, so the checks can return the
// result directly.
std::unexpected<AppErrorV1> refuse(std::string_view code, std::string detail) {
  return std::unexpected(production_error(code, std::move(detail)));
}

// Expects `index` to be below the outfit count and `avatar` to be the entry already found in
// line.prefabs, whose bones are read here.
std::expected<void, AppErrorV1> check_outfit(const ProductionRun& line, const PrefabCandidate& avatar,
                                             const AssemblySelection& selection, std::size_t index) {
  const OutfitSelection& outfit = selection.outfits[index];
  // Looks only at earlier outfits, so the second use of a source is the one refused: with sources
  // b, c, b, indexes 0 and 1 pass and index 2 fails.
  const bool repeated = std::ranges::any_of(selection.outfits.begin(), selection.outfits.begin() + index,
                                            [&](const OutfitSelection& o) { return o.source_id == outfit.source_id; });
  if (!is_outfit_input(line, outfit.source_id) || repeated) {
    return refuse("outfits_invalid", "Each selected outfit input needs exactly one explicit prefab.");
  }
  // Source and path must match on one prefab entry. Avatars are excluded because an auto_ source
  // could otherwise offer its avatar as an outfit.
  const auto candidate = std::ranges::find_if(line.prefabs, [&](const PrefabCandidate& p) {
    return p.source_id == outfit.source_id && p.path == outfit.prefab_path && !p.is_avatar;
  });
  if (candidate == line.prefabs.end()) {
    return refuse("outfit_invalid", "The outfit prefab is not an observed candidate for this source.");
  }
  if (candidate->has_missing_scripts) {
    return refuse("missing_scripts", "An outfit has missing scripts. Supply its dependencies.");
  }
  if (!is_valid_switch_label(outfit.toggle_name)) {
    return refuse("menu_invalid", "Switch labels must be short, single-line text.");
  }
  // A skinned mesh rules out bone attachment, while the other branch needs a skinned mesh or a
  // merge armature. Bone names are compared exactly, so "head" does not match "Head". Outside bone
  // attachment the bone field is not examined.
  if (outfit.mode == BindingMode::attach_to_bone) {
    if (candidate->has_skinned_mesh || std::ranges::find(avatar.humanoid_bones, outfit.bone) == avatar.humanoid_bones.end()) {
      return refuse("binding_invalid", "Bone attachment needs a static accessory and an observed humanoid bone.");
    }
  } else if (!candidate->has_skinned_mesh && !candidate->has_merge_armature) {
    return refuse("binding_invalid", "A static accessory needs an explicit bone target.");
  }
  return {};
}

}  // namespace

ObservedSelection read_observed_selection(const ProductionRun& line) {
  // Each level is checked before the next lookup. A gap on the way gives the default state,
  // absent, which lets a first assembly proceed; a value that is there but does not decode is
  // unreadable and blocks it.
  if (!line.result.is_object()) return {};
  const auto facts = line.result.find("facts");
  if (facts == line.result.end() || !facts->is_object()) return {};
  const auto observed = facts->find("observedSelection");
  if (observed == facts->end() || observed->is_null()) return {};
  auto selection = codec::decode<AssemblySelection>(*observed);
  if (!selection) return {ObservedSelection::State::unreadable, std::nullopt};
  return {ObservedSelection::State::readable, std::move(*selection)};
}

std::expected<void, AppErrorV1> check_selection_against_line(const ProductionRun& line,
                                                             const AssemblySelection& selection) {
  const ObservedSelection observed = read_observed_selection(line);
  if (observed.state == ObservedSelection::State::unreadable) {
    return refuse("inspect_required", "Current Avatar relationships need inspection.");
  }
  const bool readable = observed.state == ObservedSelection::State::readable;
  // The test of `readable` must come first: the optional is empty in the other states, and the
  // short circuit keeps it from being dereferenced.
  const bool avatar_changed = !readable || observed.selection->avatar_prefab != selection.avatar_prefab;
  if (auto valid = validate_assembly_selection(line, selection, avatar_changed); !valid) return valid;
  // Runs after validation, which has already refused repeated sources, so a lookup by source id
  // finds at most one outfit.
  if (readable && !avatar_changed) return check_kept_outfits(*observed.selection, selection);
  return {};
}

std::expected<void, AppErrorV1> validate_assembly_selection(const ProductionRun& line,
                                                            const AssemblySelection& selection, bool avatar_changed) {
  // Comes before any prefab lookup, so a failed line with an unknown avatar reports
  // inspect_required, not avatar_invalid.
  if (line.phase != "succeeded" && line.phase != "ready") {
    return refuse("inspect_required", "Reinspect before planning or assembly.");
  }
  const auto avatar = std::ranges::find_if(line.prefabs, [&](const PrefabCandidate& p) {
    return p.path == selection.avatar_prefab && p.is_avatar && is_avatar_input(line, p.source_id);
  });
  if (avatar == line.prefabs.end()) {
    return refuse("avatar_invalid", "Select an observed Avatar prefab from the Avatar input.");
  }
  if (avatar->has_missing_scripts) {
    return refuse("missing_scripts", "The Avatar has missing scripts. Supply its actual dependencies.");
  }
  // Checking the count before the loop also bounds the pairwise search for repeats in
  // check_outfit: 64 outfits need at most 0 + 1 + ... + 63 = 2016 comparisons.
  if (selection.outfits.empty() || selection.outfits.size() > MAX_SELECTED_OUTFITS) {
    return refuse("outfits_invalid", "Select the outfit prefabs.");
  }
  for (std::size_t i = 0; i < selection.outfits.size(); ++i) {
    if (auto checked = check_outfit(line, *avatar, selection, i); !checked) return checked;
  }
  // Only sources with the role outfit must be covered. If b is outfit and c is auto_, selecting b
  // alone passes. With an unchanged avatar this is skipped, and check_kept_outfits guards what is
  // already built.
  if (avatar_changed) {
    for (const auto& source : line.sources) {
      if (source.role != SourceRole::outfit) continue;
      const bool selected = std::ranges::any_of(
          selection.outfits, [&](const OutfitSelection& o) { return o.source_id == source.source_id; });
      if (!selected) return refuse("outfits_invalid", "Some selected outfit inputs have no confirmed prefab.");
    }
  }
  return {};
}

std::expected<void, AppErrorV1> check_kept_outfits(const AssemblySelection& observed,
                                                   const AssemblySelection& selection) {
  // Walks the observed outfits, so additions pass unnoticed: observed {b} with selection {b, c} is
  // accepted.
  for (const auto& kept : observed.outfits) {
    const auto chosen = std::ranges::find_if(
        selection.outfits, [&](const OutfitSelection& o) { return o.source_id == kept.source_id; });
    if (chosen == selection.outfits.end()) {
      return refuse("explicit_removal_required", "An existing outfit cannot be removed by omitting it from the selection.");
    }
    if (chosen->prefab_path != kept.prefab_path) {
      return refuse("outfit_target_changed",
                    "An existing outfit has a different object identity. Choose a new Avatar to change its prefab.");
    }
    // Only losing a label is refused. "Coat" to "Jacket" passes, a blank label to "Hat" passes,
    // "Coat" to spaces fails.
    if (!support::is_blank(kept.toggle_name) && support::is_blank(chosen->toggle_name)) {
      return refuse("explicit_removal_required", "An existing switch cannot be removed by clearing its name.");
    }
  }
  return {};
}

// False does not prove that the avatars match, since absent and unreadable selections give false
// too. check_selection_against_line, by contrast, treats an absent one as a changed avatar.
bool observed_avatar_differs(const ProductionRun& line, const AssemblySelection& selection) {
  const ObservedSelection observed = read_observed_selection(line);
  return observed.state == ObservedSelection::State::readable &&
         observed.selection->avatar_prefab != selection.avatar_prefab;
}

}  // namespace qor::orchestrator
