// The recipe share text: both forms round-trip, the size limits at their
// edges, and every refusal with its sentence.

#include "orchestrator/recipe/share.h"

#include <gtest/gtest.h>

#include "orchestrator/wyk_recipe/recipe_digest.h"
#include "orchestrator/wyk_recipe/recipe_test_util.h"
#include "support/digest.h"
#include "support/ids.h"

namespace qor::orchestrator::share_test {
namespace {

using testing::hash_of;
using testing::verdict;
using testing::sample_shared_recipe;

// verdict() is compared as the error code, a space and the sentence. The sentences are spelled out
// rather than taken from the header, so a changed wording fails here.
const std::string kTooLarge = "recipe_share_too_large Recipe exceeds the sharing size limit.";
const std::string kDamaged = "recipe_share_invalid The Recipe text is damaged or unsupported.";
const std::string kUnreadable = "recipe_share_invalid The Recipe contains unsupported content or has an invalid format.";
const std::string kSources = "recipe_share_invalid Every referenced material needs one BOOTH source statement.";

// Round trips alone would miss a format change made in writer and reader alike; the fixed length,
// start and digests catch it.
TEST(RecipeShareText, BothFormsReadBack) {
  const SharedRecipe shared = sample_shared_recipe();
  const std::string text = encode_recipe_share_text(shared).value();
  // The sample's share text, worked out apart from this code: its length, its
  // start and its SHA-256; the digest of the shared recipe it carries.
  EXPECT_EQ(text.size(), 1979u);
  EXPECT_TRUE(text.starts_with("qorr0.4.eyJmb3JtYXRWZXJzaW9uIjoiMC40IiwicmVjaXBlIjp7ImFkanVz")) << text;
  EXPECT_EQ(support::sha256_hex(text), "66a35dd303692d542e1e65cdef193730a9095798b899190bde55139a606529d0");
  EXPECT_EQ(shared_recipe_digest(shared).value(), "sha256:04bb9f393d1dbc83aa5c8b5bc1c67d1b37a83398b9db00964a17c3836ec80494");
  EXPECT_EQ(decode_recipe_share_text(text).value(), shared);
  EXPECT_EQ(decode_recipe_share_text(" \r\n\t" + text + "\n  ").value(), shared);
  const std::string file_text = serialize_pretty_shared_recipe(shared);
  EXPECT_TRUE(file_text.starts_with("{\n  \"formatVersion\": \"0.4\",\n  \"recipe\": {\n    \"formatVersion\""));
  EXPECT_FALSE(file_text.ends_with("\n"));
  EXPECT_EQ(decode_recipe_share_text(file_text).value(), shared);
}

TEST(RecipeShareText, Refusals) {
  const std::string good = encode_recipe_share_text(sample_shared_recipe()).value();
  // Drops the 8 characters of "qorr0.4." so that the cases below can damage the Base64 itself.
  const std::string body = good.substr(8);
  struct Case {
    std::string label;
    std::string text;
    std::string expected;
  };
  // Each size case sits on one side of a limit. 8 + 349,550 bytes is one over the text limit, and
  // as '!' is no Base64 character, the size sentence shows that decoding was never tried. A
  // payload of 262,145 bytes gives only 349,535 characters of text, so it passes that first limit
  // and meets the payload limit. The two quotes bring 262,143 letters to 262,145 bytes, one too
  // many, while 262,142 letters fit exactly and fail only because a JSON string is no
  // SharedRecipe. "-_8" and "-_9" differ in the two bits left over after two bytes: zero in '8',
  // not in '9'.
  const std::vector<Case> cases = {
      // 349,557 bytes are examined (here: nothing but blanks, an empty payload).
      {"349,557 blanks", std::string(349557, ' '), kUnreadable},
      {"349,558 bytes, refused before decoding", "qorr0.4." + std::string(349550, '!'), kTooLarge},
      {"padding", "qorr0.4.-_8=", kDamaged},
      {"non-zero unused bits", "qorr0.4.-_9", kDamaged},
      {"a lone character", "qorr0.4.A", kDamaged},
      {"an inner line break", "qorr0.4." + body.substr(0, 10) + "\n" + body.substr(10), kDamaged},
      {"a plus sign", "qorr0.4.+" + body.substr(1), kDamaged},
      {"a slash", "qorr0.4./" + body.substr(1), kDamaged},
      {"bytes that are no JSON", "qorr0.4.-_8", kUnreadable},
      {"an empty body", "qorr0.4.", kUnreadable},
      {"an empty text", "", kUnreadable},
      {"a file text of another shape", R"({"formatVersion":"0.4"})", kUnreadable},
      {"a decoded payload of 262,145 bytes", "qorr0.4." + support::base64url_encode(std::string(262145, ' ')),
       kTooLarge},
      {"a file text of 262,145 bytes", "\"" + std::string(262143, 'a') + "\"", kTooLarge},
      {"a file text of 262,144 bytes is read", "\"" + std::string(262142, 'a') + "\"", kUnreadable},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(decode_recipe_share_text(c.text)), c.expected) << c.label;
}

TEST(RecipeShareText, SourcesMustMatchTheMaterials) {
  using Change = void (*)(SharedRecipe&);
  struct Case {
    const char* label;
    Change change;
    std::string expected;
  };
  // The third case keeps the count right and changes a key, so only the lookup by material id can
  // refuse it. A wrong format version shares the sources sentence, being part of the same
  // condition, whereas the blank title is refused earlier by validate_recipe, whose error comes
  // through unchanged.
  const Case cases[] = {
      {"one source too many", [](SharedRecipe& s) { s.sources["m-" + hash_of('c')] = "9"; }, kSources},
      {"a source missing", [](SharedRecipe& s) { s.sources.erase(s.sources.begin()); }, kSources},
      {"a source under another key",
       [](SharedRecipe& s) { s.sources.erase(s.sources.begin()); s.sources["m-" + hash_of('c')] = "9"; }, kSources},
      {"item 0123", [](SharedRecipe& s) { s.sources.begin()->second = "0123"; }, kSources},
      {"an item of 21 digits", [](SharedRecipe& s) { s.sources.begin()->second = std::string(21, '1'); }, kSources},
      {"an item of 20 digits", [](SharedRecipe& s) { s.sources.begin()->second = std::string(20, '9'); }, "ok"},
      {"format version 0.5", [](SharedRecipe& s) { s.format_version = "0.5"; }, kSources},
      {"an invalid recipe, its own error", [](SharedRecipe& s) { s.recipe.title = " "; },
       "recipe_invalid Unsupported or malformed Recipe header."},
  };
  for (const Case& c : cases) {
    // A fresh sample per case keeps one change from leaking into the next.
    SharedRecipe shared = sample_shared_recipe();
    c.change(shared);
    EXPECT_EQ(verdict(encode_recipe_share_text(shared)), c.expected) << c.label;
    // The reader applies the same check to what it decoded.
    const std::string text = "qorr0.4." + support::base64url_encode(canonical_shared_recipe_json(shared).value());
    // The text is assembled by hand from the canonical JSON, since encode_recipe_share_text would
    // refuse most of these recipes and leave the reader untested.
    EXPECT_EQ(verdict(decode_recipe_share_text(text)), c.expected) << c.label;
  }
}

TEST(RecipeShareText, PayloadLimitIsExact) {
  SharedRecipe shared = sample_shared_recipe();
  // Pads the recipe until its canonical JSON fills the limit exactly; the two verdicts below hold
  // only for that size.
  testing::pad_shared_recipe(shared, RECIPE_SHARE_PAYLOAD_LIMIT);
  const auto text = encode_recipe_share_text(shared);
  // Stops the test on failure, because the next lines dereference `text`.
  ASSERT_EQ(verdict(text), "ok");
  EXPECT_LE(text->size(), RECIPE_SHARE_TEXT_LIMIT);
  EXPECT_EQ(decode_recipe_share_text(*text).value(), shared);
  // One more letter in a JSON string is one more byte, 262,145 in all. Getting the size error also
  // shows that the longer path still passes the recipe check, which runs first.
  shared.recipe.adjustments->fits[0].objects.back().path += "p";
  EXPECT_EQ(verdict(encode_recipe_share_text(shared)), kTooLarge);
}

}  // namespace
}  // namespace qor::orchestrator::share_test
