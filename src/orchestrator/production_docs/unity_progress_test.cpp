/*
 * Checks the stage words and the JSON form of the progress record through the codec's text
 * functions. Accepted records are compared in both directions, as exact text and as equal values;
 * refused texts only have to yield no value.
 */
#include "orchestrator/production_docs/unity_progress.h"

#include <gtest/gtest.h>

#include <vector>

namespace qor::orchestrator::unity_progress_test {
namespace {

TEST(UnityProgressTest, StageWordsInOrder) {
  // Written out again here, so a reordered or misspelt table entry fails.
  const std::vector<std::string_view> words = {"starting", "license",  "packages",  "importing",  "compiling",
                                               "bridge",   "previews", "finishing", "fingerprint"};
  for (std::size_t i = 0; i < words.size(); ++i)
    EXPECT_EQ(unity_stage_word(static_cast<UnityStage>(i)), words[i]);
}

TEST(UnityProgressTest, WritesCountersOnlyWhenKnown) {
  struct Case {
    UnityProgress progress;
    const char* text;
  };
  // The four cases cover no counter, each counter alone and both together; 4294967295 is the
  // largest 32-bit value.
  const std::vector<Case> cases = {
      {{UnityStage::starting, {}, {}, "2026-01-02T03:04:05.678Z"},
       R"({"stage":"starting","lastActivityAt":"2026-01-02T03:04:05.678Z"})"},
      {{UnityStage::importing, 3, {}, "t"}, R"({"stage":"importing","current":3,"lastActivityAt":"t"})"},
      {{UnityStage::importing, 3, 12, "t"}, R"({"stage":"importing","current":3,"total":12,"lastActivityAt":"t"})"},
      {{UnityStage::fingerprint, {}, 4294967295u, "t"},
       R"({"stage":"fingerprint","total":4294967295,"lastActivityAt":"t"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codec::encode_text(c.progress), c.text);
    const auto back = codec::decode_text<UnityProgress>(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.progress);
  }
}

TEST(UnityProgressTest, ReadingRefusesAnUnknownStageAndAnOverlongCounter) {
  // "waiting" is missing from the stage table, so no enum value matches it.
  EXPECT_FALSE(codec::decode_text<UnityProgress>(R"({"stage":"waiting","lastActivityAt":"t"})").has_value());
  // 4294967296 is one above the 32-bit maximum and must be refused, not wrapped to 0.
  EXPECT_FALSE(
      codec::decode_text<UnityProgress>(R"({"stage":"importing","current":4294967296,"lastActivityAt":"t"})")
          .has_value());
}

}  // namespace
}  // namespace qor::orchestrator
