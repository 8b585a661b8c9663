// The enumeration words of production documents: every word round-trips, in
// declaration order, and the refusals name the words in that order.

#include "orchestrator/production_docs/enumerations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orchestrator/production_docs/fixture_test_util.h"

namespace qor::orchestrator::enumerations_test {
namespace {

using testing::json;
using testing::message_for;
using testing::outcome;

// Walks the word table by index and casts each index to E, so it relies on enumerators that count
// up from zero without gaps and on a table in the same order. Each value must come back from both
// spellings, the plain word and the one-key object. The result holds the encoded texts, quotes
// included, for the caller to compare.
template <class E>
std::vector<std::string> round_trip_all() {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < std::size(codec::Words<E>::names); ++i) {
    const E e = static_cast<E>(i);
    const std::string text = codec::encode_text(e);
    auto back = codec::decode_text<E>(text);
    // The check short-circuits, so a failed decode is reported without being dereferenced, and the
    // loop goes on to the next word.
    EXPECT_TRUE(back && *back == e) << text;
    // The text already carries its quotes, so cancel becomes { "cancel" : null }; the added spaces
    // also show that white space around the key is accepted.
    auto keyed = codec::decode_text<E>("{ " + text + " : null }");
    EXPECT_TRUE(keyed && *keyed == e) << text;
    words.push_back(text);
  }
  return words;
}

// Comparing whole lists pins spelling, order and count at once: a word added, dropped or moved in
// a table fails here until the expected list follows.
TEST(Enumerations, EveryWordInDeclarationOrder) {
  using W = std::vector<std::string>;
  EXPECT_EQ(round_trip_all<MaterialEntryMode>(), (W{R"("direct_unity_package")", R"("local_reusable_vpm")"}));
  EXPECT_EQ(round_trip_all<BuildStatus>(),
            (W{R"("succeeded")", R"("succeeded_with_warnings")", R"("failed")", R"("cancelled")", R"("recovered")"}));
  // The enumerator is continue_ because continue is a C++ keyword; the written word has no
  // underscore. The same holds for auto_ in SourceRole.
  EXPECT_EQ(round_trip_all<RiskChoice>(),
            (W{R"("snapshot_and_continue")", R"("continue")", R"("cancel")", R"("not_required")"}));
  EXPECT_EQ(round_trip_all<ExecutableRiskKind>(),
            (W{R"("c_sharp_source")", R"("managed_assembly")", R"("native_plugin")", R"("editor_content")",
               R"("build_entry_point")"}));
  EXPECT_EQ(round_trip_all<DiagnosticSeverity>(), (W{R"("info")", R"("warning")", R"("error")"}));
  EXPECT_EQ(round_trip_all<EvidenceKind>(),
            (W{R"("missing_asset")", R"("missing_package")", R"("version_mismatch")", R"("guard_denied")"}));
  EXPECT_EQ(round_trip_all<SourceRole>(), (W{R"("auto")", R"("avatar")", R"("outfit")", R"("dependency")"}));
  EXPECT_EQ(round_trip_all<BindingMode>(), (W{R"("merge_armature")", R"("attach_to_bone")"}));
  EXPECT_EQ(round_trip_all<RecipeApplyChoice>(), (W{R"("recipe_wins")", R"("avatar_wins")", R"("new_avatar")"}));
  EXPECT_EQ(round_trip_all<RevisionKind>(), (W{R"("materials")", R"("assembly")", R"("rebuild")", R"("sdk_fix")",
                                               R"("face_tracking")", R"("lighting")", R"("restore")"}));
}

// Reading from text and reading from a value in memory refuse the same input differently, so each
// has its own table. Only the text reader can add a line and column.
TEST(Enumerations, Refusals) {
  const std::string risk_words = "one of `snapshot_and_continue`, `continue`, `cancel`, `not_required`";
  struct Case {
    const char* text;
    std::string expected;
  };
  // The column is where reading stopped: "Cancel" is eight characters with its quotes, so an
  // unknown word is reported at its closing quote, column 8. In {"cancel":1} the offending 1 is
  // character 11. Words are matched exactly, without trimming or case folding.
  const std::vector<Case> from_text = {
      {R"("cancel")", "ok"},
      {R"({"cancel":null})", "ok"},
      {R"("Cancel")", "unknown variant `Cancel`, expected " + risk_words + " at line 1 column 8"},
      {R"(" cancel")", "unknown variant ` cancel`, expected " + risk_words + " at line 1 column 9"},
      {R"("cancel ")", "unknown variant `cancel `, expected " + risk_words + " at line 1 column 9"},
      {R"("cancelled")", "unknown variant `cancelled`, expected " + risk_words + " at line 1 column 11"},
      {R"({"cancel":1})", "invalid type: integer `1`, expected unit at line 1 column 11"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({"cancel":null,"continue":null})", "expected value"},
      {"null", "expected value at line 1 column 1"},
      {"0", "expected value at line 1 column 1"},
      {R"(["cancel"])", "expected value at line 1 column 1"},
  };
  for (const Case& c : from_text) {
    EXPECT_EQ(message_for(outcome(codec::decode_text<RiskChoice>(c.text)), c.expected), c.expected) << c.text;
  }
  // With a whole value at hand, the messages name the type found: 3 is an invalid type here, where
  // the text reader says only that it expected a value. No key and two keys give the same message.
  // A set of two words is listed with "or" instead of "one of".
  const std::vector<Case> from_value = {
      {R"("attach_to_bone")", "ok"},
      {R"({"attach_to_bone":null})", "ok"},
      {R"({"attach_to_bone":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"attach_to_bone":null,"merge_armature":null})", "invalid value: map, expected map with a single key"},
      {"3", "invalid type: integer `3`, expected string or map"},
      {R"("Attach_to_bone")", "unknown variant `Attach_to_bone`, expected `merge_armature` or `attach_to_bone`"},
  };
  for (const Case& c : from_value) {
    EXPECT_EQ(outcome(codec::decode<BindingMode>(json(c.text))), c.expected) << c.text;
  }
  const std::string choice_words = "one of `recipe_wins`, `avatar_wins`, `new_avatar`";
  const std::vector<Case> choices = {
      {R"("new_avatar")", "ok"},
      {R"({"new_avatar":null})", "ok"},
      {R"("NEW_AVATAR")", "unknown variant `NEW_AVATAR`, expected " + choice_words},
      {R"("newAvatar")", "unknown variant `newAvatar`, expected " + choice_words},
      {"true", "invalid type: boolean `true`, expected string or map"},
  };
  for (const Case& c : choices) {
    EXPECT_EQ(outcome(codec::decode<RecipeApplyChoice>(json(c.text))), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace qor::orchestrator
