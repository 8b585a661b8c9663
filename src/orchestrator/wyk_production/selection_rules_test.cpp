/*
 * Tests the selection rules with tables of small edits: each case starts from a prepared line and
 * an acceptable two-outfit selection, changes something, and names the expected refusal or none.
 * run_cases sends both tables through check_selection_against_line, so the rules are met in their
 * real order. Whether a case stores an earlier selection on the line, mostly through observe,
 * decides if it runs as a new avatar or a kept one. The last test calls the two functions that
 * read the observed selection directly.
 */
#include "orchestrator/wyk_production/selection_rules.h"

#include <gtest/gtest.h>

#include <functional>

#include "orchestrator/wyk_production/line_fixture_test_util.h"

namespace qor::orchestrator::selection_rules_test {
namespace {

using support::json::Value;
using testing::has_production_error;
using testing::LineFixture;

// The sentence is matched along with the code because several rules share a code: outfits_invalid
// covers a wrong count, a repeated or unfit source, and an input left out. `detail` is not read
// for accepted cases.
struct RuleCase {
  std::string name;
  std::function<void(ProductionRun&, AssemblySelection&)> change;
  std::string code;  // empty: accepted
  std::string detail;
};

// Builds the label boundary cases from a two-byte UTF-8 letter: 80 copies are 160 bytes but 80
// characters, so a limit counted in bytes would fail the accepted case.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Replaces the whole result, so no earlier facts survive. Encoding with the same codec that
// read_observed_selection decodes with makes the stored selection readable.
void observe(ProductionRun& line, const AssemblySelection& observed) {
  line.result = Value::object();
  line.result["facts"]["observedSelection"] = codec::encode(observed);
}

// Each case edits its own line and selection objects, so edits to them do not carry over to the
// next case.
void run_cases(const std::vector<RuleCase>& cases) {
  LineFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProductionRun line = f.prepared_line("r1");
    AssemblySelection selection = testing::two_outfit_selection();
    c.change(line, selection);
    const auto checked = check_selection_against_line(line, selection);
    if (c.code.empty()) {
      // The streamed error is evaluated only when the expectation fails, which is when checked
      // holds an error to read.
      EXPECT_TRUE(checked.has_value()) << checked.error().code;
    } else {
      // A failed ASSERT returns from run_cases, so the remaining cases of that table do not run.
      // It is needed here because the next line reads the error.
      ASSERT_FALSE(checked.has_value());
      EXPECT_TRUE(has_production_error(checked.error(), c.code, c.detail))
          << checked.error().code << " " << std::get<std::string>(checked.error().params->at("detail"));
    }
  }
}

// These sentences must equal those in check_outfit word for word; a change of wording there has to
// be made here too.
constexpr std::string_view kEachOutfit = "Each selected outfit input needs exactly one explicit prefab.";
constexpr std::string_view kBone = "Bone attachment needs a static accessory and an observed humanoid bone.";
constexpr std::string_view kMenu = "Switch labels must be short, single-line text.";

// The prepared line has nothing observed, so unless a case stores something the avatar counts as
// changed and every explicit outfit input must be selected.
TEST(SelectionRules, NewAvatarSelections) {
  // The cases capture this lambda by reference, which works because run_cases calls them before it
  // returns, while the lambda still exists.
  const auto outfit = [](AssemblySelection& s, std::size_t i) -> OutfitSelection& { return s.outfits[i]; };
  // Some cases break two rules to pin the order. The 65 copies of one outfit also repeat a source,
  // yet the count is reported first. In the case of two outfits from one source, the first entry
  // must pass every check itself, since the repeat is noticed only at index 1.
  run_cases({
      {"accepted as given", [](ProductionRun&, AssemblySelection&) {}, "", ""},
      {"line not inspected", [](ProductionRun& l, AssemblySelection&) { l.phase = "preparing"; }, "inspect_required",
       "Reinspect before planning or assembly."},
      {"failed line, unknown avatar: phase first",
       [](ProductionRun& l, AssemblySelection& s) { l.phase = "failed"; s.avatar_prefab = "nope"; },
       "inspect_required", "Reinspect before planning or assembly."},
      {"avatar from a dependency source", [](ProductionRun&, AssemblySelection& s) { s.avatar_prefab = "Assets/D/Other.prefab"; },
       "avatar_invalid", "Select an observed Avatar prefab from the Avatar input."},
      {"outfit prefab as avatar", [](ProductionRun&, AssemblySelection& s) { s.avatar_prefab = "Assets/B/Coat.prefab"; },
       "avatar_invalid", "Select an observed Avatar prefab from the Avatar input."},
      {"avatar with missing scripts", [](ProductionRun& l, AssemblySelection&) { l.prefabs[0].has_missing_scripts = true; },
       "missing_scripts", "The Avatar has missing scripts. Supply its actual dependencies."},
      {"no outfits", [](ProductionRun&, AssemblySelection& s) { s.outfits.clear(); }, "outfits_invalid",
       "Select the outfit prefabs."},
      {"65 outfits", [](ProductionRun&, AssemblySelection& s) { s.outfits.resize(65, s.outfits[0]); }, "outfits_invalid",
       "Select the outfit prefabs."},
      {"two outfits of one source",
       [&](ProductionRun&, AssemblySelection& s) { s.outfits[0] = s.outfits[1]; outfit(s, 0).prefab_path = "Assets/C/Ring.prefab"; },
       "outfits_invalid", std::string(kEachOutfit)},
      {"outfit from the avatar source",
       [&](ProductionRun&, AssemblySelection& s) { outfit(s, 0).source_id = "a"; outfit(s, 0).prefab_path = "Assets/A/Avatar.prefab"; },
       "outfits_invalid", std::string(kEachOutfit)},
      {"outfit not observed", [&](ProductionRun&, AssemblySelection& s) { outfit(s, 0).prefab_path = "Assets/B/Other.prefab"; },
       "outfit_invalid", "The outfit prefab is not an observed candidate for this source."},
      {"outfit with missing scripts", [](ProductionRun& l, AssemblySelection&) { l.prefabs[1].has_missing_scripts = true; },
       "missing_scripts", "An outfit has missing scripts. Supply its dependencies."},
      {"80-character label", [&](ProductionRun&, AssemblySelection& s) { outfit(s, 0).toggle_name = repeat("\xc3\xa9", 80); },
       "", ""},
      {"81-character label", [&](ProductionRun&, AssemblySelection& s) { outfit(s, 0).toggle_name = repeat("\xc3\xa9", 81); },
       "menu_invalid", std::string(kMenu)},
      {"label with a line feed", [&](ProductionRun&, AssemblySelection& s) { outfit(s, 0).toggle_name = "Coat\nOn"; },
       "menu_invalid", std::string(kMenu)},
      {"label with U+0085", [&](ProductionRun&, AssemblySelection& s) { outfit(s, 0).toggle_name = "Coat\xc2\x85"; },
       "menu_invalid", std::string(kMenu)},
      {"label with DEL", [&](ProductionRun&, AssemblySelection& s) { outfit(s, 0).toggle_name = "Coat\x7f"; },
       "menu_invalid", std::string(kMenu)},
      {"bone attachment without a bone", [&](ProductionRun&, AssemblySelection& s) { outfit(s, 1).bone = ""; },
       "binding_invalid", std::string(kBone)},
      {"bone in another letter case", [&](ProductionRun&, AssemblySelection& s) { outfit(s, 1).bone = "head"; },
       "binding_invalid", std::string(kBone)},
      {"bone attachment of a skinned outfit",
       [&](ProductionRun&, AssemblySelection& s) { outfit(s, 0).mode = BindingMode::attach_to_bone; outfit(s, 0).bone = "Hips"; },
       "binding_invalid", std::string(kBone)},
      {"merge of a static accessory", [&](ProductionRun&, AssemblySelection& s) { outfit(s, 1).mode = BindingMode::merge_armature; },
       "binding_invalid", "A static accessory needs an explicit bone target."},
      {"merge of an accessory with an armature",
       [&](ProductionRun&, AssemblySelection& s) {
         // The mode alone is refused in the case before this one; switching to the other prefab is
         // what makes the merge acceptable. The bone left in the outfit does no harm, as this mode
         // does not check it.
         outfit(s, 1).mode = BindingMode::merge_armature;
         outfit(s, 1).prefab_path = "Assets/C/Ring.prefab";
       },
       "", ""},
      {"an explicit outfit input left out", [](ProductionRun&, AssemblySelection& s) { s.outfits.pop_back(); },
       "outfits_invalid", "Some selected outfit inputs have no confirmed prefab."},
      {"an auto input left out",
       [](ProductionRun& l, AssemblySelection& s) { l.sources[2].role = SourceRole::auto_; s.outfits.pop_back(); }, "", ""},
      {"unreadable observed selection",
       [](ProductionRun& l, AssemblySelection&) { l.result = Value::parse(R"({"facts":{"observedSelection":{"avatar":1}}})"); },
       "inspect_required", "Current Avatar relationships need inspection."},
      {"null observed selection counts as none",
       [](ProductionRun& l, AssemblySelection& s) {
         l.result = Value::parse(R"({"facts":{"observedSelection":null}})");
         // Dropping an outfit shows how null was taken: as absent, the avatar counts as changed
         // and the uncovered input is refused, while an unreadable state would have given
         // inspect_required.
         s.outfits.pop_back();
       },
       "outfits_invalid", "Some selected outfit inputs have no confirmed prefab."},
  });
}

// The observed avatar equals the selected one in all cases but the last, so the rule that every
// explicit input is covered is skipped and check_kept_outfits decides about omissions.
TEST(SelectionRules, KeptOutfitsOfTheSameAvatar) {
  // Stores a fresh default selection, not the case's own, so later edits to `s` are differences
  // from what was built.
  const auto built = [](ProductionRun& l) { observe(l, testing::two_outfit_selection()); };
  run_cases({
      {"same selection", [&](ProductionRun& l, AssemblySelection&) { built(l); }, "", ""},
      {"explicit removal by omission",
       [&](ProductionRun& l, AssemblySelection& s) { built(l); s.outfits.erase(s.outfits.begin()); },
       "explicit_removal_required", "An existing outfit cannot be removed by omitting it from the selection."},
      {"moved to another prefab",
       [&](ProductionRun& l, AssemblySelection& s) { built(l); s.outfits[1].prefab_path = "Assets/C/Ring.prefab"; },
       "outfit_target_changed", "An existing outfit has a different object identity. Choose a new Avatar to change its prefab."},
      {"switch cleared to spaces",
       [&](ProductionRun& l, AssemblySelection& s) { built(l); s.outfits[0].toggle_name = "   "; },
       "explicit_removal_required", "An existing switch cannot be removed by clearing its name."},
      {"switch added, mode and active changed",
       [&](ProductionRun& l, AssemblySelection& s) {
         built(l);
         // The kept-outfit rules compare only source, prefab and blank labels, so these edits are
         // free. The new bone must still be one observed on the avatar, because check_outfit runs
         // first.
         s.outfits[1].toggle_name = "Hat";
         s.outfits[1].bone = "LeftHand";
         s.outfits[0].active = false;
       },
       "", ""},
      {"a new avatar may drop outfits of the old one",
       [&](ProductionRun& l, AssemblySelection& s) {
         AssemblySelection old = testing::two_outfit_selection();
         // The differing avatar path is what turns the kept-outfit rules off. Without it, the
         // missing "zz" outfit would be refused as a removal.
         old.avatar_prefab = "Assets/A/Old.prefab";
         old.outfits.push_back({"zz", "Assets/Z.prefab", BindingMode::merge_armature, "", "Z", true});
         observe(l, old);
         // Clearing a label is a second change that would be refused for the same avatar; here it
         // passes, as an empty label is valid.
         s.outfits[0].toggle_name.clear();
       },
       "", ""},
  });
}

TEST(SelectionRules, ObservedAvatarDiffers) {
  LineFixture f;
  const AssemblySelection selection = testing::two_outfit_selection();
  ProductionRun line = f.prepared_line("r1");
  EXPECT_FALSE(observed_avatar_differs(line, selection));  // nothing observed
  // The member is present but is a string instead of an object, so decoding fails and the state is
  // unreadable, not absent.
  line.result = Value::parse(R"({"facts":{"observedSelection":"unreadable"}})");
  EXPECT_FALSE(observed_avatar_differs(line, selection));
  EXPECT_EQ(read_observed_selection(line).state, ObservedSelection::State::unreadable);
  observe(line, selection);
  EXPECT_FALSE(observed_avatar_differs(line, selection));
  // The observed selection stays as stored and only the requested avatar changes, so the true
  // result comes from the path comparison alone.
  AssemblySelection other = selection;
  other.avatar_prefab = "Assets/A/Avatar2.prefab";
  EXPECT_TRUE(observed_avatar_differs(line, other));
}

}  // namespace
}  // namespace qor::orchestrator::selection_rules_test
