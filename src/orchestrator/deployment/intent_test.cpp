/*
 * Pins down the validation, normalising, decoding and writing of deployment intents, mostly
 * through tables of input and expected outcome. The validation tables change one thing at a time
 * in an otherwise acceptable intent, so a refusal can be traced to a single check. The record
 * tables parse JSON text, decode it and compare either the re-encoded record or the exact error
 * message. The last test covers the writer that places intents into an array. The tests share only
 * constants and small helpers, so they can run in any order.
 */
#include "orchestrator/deployment/intent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/json/json.h"

namespace qor::orchestrator::intent_test {
namespace {

using P = DeploymentPurpose;

// Spelled out here instead of taken from the header, so a changed code string in the header makes
// the first table fail.
constexpr const char* INTENT = "qor.deployment.invalid_intent";
constexpr const char* LOCATION = "qor.deployment.invalid_location";

// The default single purpose passes the purpose checks, so a case that gives only a root is
// decided by the root alone. The mirror flag and the region are fixed because validation does not
// read them.
DeploymentIntent intent_at(std::string root, std::vector<P> purposes = {P::pc_avatar}) {
  return DeploymentIntent{std::move(purposes), std::move(root), true, std::nullopt};
}

struct ValidationCase {
  const char* name;
  DeploymentIntent intent;
  // None means the intent is accepted.
  std::optional<std::string> code;
};

// The purpose cases use the acceptable root `C:\a`, so their codes come from the count or the
// repeat test. Five purposes that include a repeat expect the count code, which fixes the order of
// those two tests.
TEST(DeploymentIntentValidation, FollowsTheChecksInOrder) {
  // 3 bytes of prefix and 237 letters make exactly 240, the longest root accepted; the case with
  // one more letter is refused.
  const std::string a240 = "C:\\" + std::string(237, 'a');
  // "é" is two bytes: 3 + 2 * 118 + 1 = 240 bytes, one more character makes 242.
  std::string accented = "C:\\";
  // The loop leaves 239 bytes in only 121 characters. One ASCII letter then reaches the limit,
  // while one more two-byte character passes it, although a limit counted in characters would
  // accept both.
  for (int i = 0; i < 118; ++i) accented += "\xC3\xA9";
  // The device cases probe both sides of the match: `Con.txt` is refused for its stem `CON`, while
  // `console` is a longer stem and passes. `COM` has nothing after the prefix and `COM0` has a
  // digit below 1, so both pass. In the C1 case the literal is split before `b`, because `b` is a
  // hex digit and would otherwise be read as part of the `\x85` escape.
  const std::vector<ValidationCase> cases = {
      {"no purpose", intent_at("C:\\a", {}), INTENT},
      {"five purposes", intent_at("C:\\a", {P::desktop_play, P::pico_pcvr, P::pc_avatar, P::quest_avatar, P::pc_avatar}),
       INTENT},
      {"repeated purpose", intent_at("C:\\a", {P::pc_avatar, P::pc_avatar}), LOCATION},
      {"all four purposes", intent_at("C:\\a", {P::quest_avatar, P::desktop_play, P::pico_pcvr, P::pc_avatar}),
       std::nullopt},
      {"root of 3 bytes", intent_at("C:\\"), LOCATION},
      {"shortest root", intent_at("C:\\a"), std::nullopt},
      {"forward slashes, lower-case drive", intent_at("c:/Unity/Editors"), std::nullopt},
      {"digit drive", intent_at("1:\\a"), LOCATION},
      {"no separator after the colon", intent_at("C:a\\b"), LOCATION},
      {"extended prefix", intent_at("\\\\?\\C:\\a"), LOCATION},
      {"240 bytes", intent_at(a240), std::nullopt},
      {"241 bytes", intent_at(a240 + "a"), LOCATION},
      {"240 bytes with two-byte characters", intent_at(accented + "a"), std::nullopt},
      {"242 bytes with two-byte characters", intent_at(accented + "\xC3\xA9"), LOCATION},
      {"trailing separator", intent_at("C:\\a\\"), LOCATION},
      {"doubled separator", intent_at("C:\\a\\\\b"), LOCATION},
      {"dot piece", intent_at("C:\\a\\.\\b"), LOCATION},
      {"dot-dot piece", intent_at("C:\\a\\..\\b"), LOCATION},
      {"trailing dot", intent_at("C:\\dir."), LOCATION},
      {"trailing space", intent_at("C:\\dir "), LOCATION},
      {"second colon", intent_at("C:\\a:b"), LOCATION},
      {"device name", intent_at("C:\\con"), LOCATION},
      {"device name with an extension", intent_at("C:\\Con.txt\\x"), LOCATION},
      {"printer port", intent_at("C:\\work\\lpt1"), LOCATION},
      {"console output", intent_at("C:\\CONOUT$"), LOCATION},
      {"superscript two", intent_at("C:\\com\xC2\xB2"), LOCATION},
      {"superscript one on LPT", intent_at("C:\\LPT\xC2\xB9.log"), LOCATION},
      {"digit zero is not reserved", intent_at("C:\\COM0"), std::nullopt},
      {"longer name starting with a device", intent_at("C:\\console"), std::nullopt},
      {"COM alone", intent_at("C:\\COM"), std::nullopt},
      {"empty stem", intent_at("C:\\.cache"), std::nullopt},
      {"vertical bar", intent_at("D:\\Tools|x"), LOCATION},
      {"question mark", intent_at("D:\\a?b"), LOCATION},
      {"inner space", intent_at("D:\\Unity Editors"), std::nullopt},
      {"tab", intent_at("D:\\a\tb"), LOCATION},
      {"C1 control character", intent_at("D:\\a\xC2\x85" "b"), LOCATION},
      {"DEL", intent_at("D:\\a\x7F"), LOCATION},
  };
  for (const auto& c : cases) {
    // The name is printed on failure, and EXPECT lets the remaining cases run.
    EXPECT_EQ(validate_deployment_intent(c.intent), c.code) << c.name;
  }
}

// The accepted roots depend on HOST_LOCATION_LAYOUT being linux_host; under another layout a root
// starting with `/` matches neither branch and is refused. `home/u/Unity` and `./Unity` start with
// neither a drive nor a slash. `//home/u` fails because the name after the first slash is empty,
// and the `..` case fails because that name ends in a dot.
TEST(DeploymentIntentValidation, AnAbsolutePathOfThisHostPassesTheSameChecks) {
  const auto LOCATION = std::optional<std::string>(DEPLOYMENT_INVALID_LOCATION);
  // The slash and 239 letters make 240 bytes, the upper limit; the number in the name counts the
  // letters only.
  const std::string a239 = "/" + std::string(239, 'a');
  const struct {
    std::string root;
    std::optional<std::string> code;
  } cases[] = {
      {"/home/u/Unity", std::nullopt},
      {"/opt", std::nullopt},
      {"/home/u/Unity Editors/.cache", std::nullopt},
      {a239, std::nullopt},
      {a239 + "a", LOCATION},
      {"/ab", LOCATION},  // under 4 bytes
      {"home/u/Unity", LOCATION},
      {"./Unity", LOCATION},
      {"/home/u/../../etc", LOCATION},
      {"/home/u/./Unity", LOCATION},
      {"/home/u/Unity/", LOCATION},
      {"//home/u", LOCATION},
      {"/home/u//Unity", LOCATION},
      {"/home/u/dir.", LOCATION},
      {"/home/u/con", LOCATION},
      {"/home/u\\Unity", LOCATION},  // no separator here: one name holding a backslash
      {"/home/u/a:b", LOCATION},
      {"/home/u/a|b", LOCATION},
      {"/home/u/a\nb", LOCATION},
  };
  // There is no name column, so the root itself identifies a failing case.
  for (const auto& c : cases) EXPECT_EQ(validate_deployment_intent(intent_at(c.root)), c.code) << c.root;
}

TEST(DeploymentIntentValidation, NormalisingSortsThePurposesOnly) {
  // The purposes start in descending order (3, 0). Mirrors off and a set region differ from the
  // defaults, so a copy that dropped either field would be noticed.
  DeploymentIntent in{{P::quest_avatar, P::desktop_play}, "D:/Unity", false, PicoInstallRegion::other};
  const DeploymentIntent out = normalise_deployment_intent(in);
  EXPECT_EQ(out.purposes, (std::vector<P>{P::desktop_play, P::quest_avatar}));
  EXPECT_EQ(out.editor_root, "D:/Unity");
  EXPECT_FALSE(out.use_mirrors);
  EXPECT_EQ(out.pico_region, PicoInstallRegion::other);
}

// Reduces a decode to one string: the re-encoded record on success, the error message on failure.
// Re-encoding makes filled-in defaults, omitted members and key order visible in the comparison.
// Each instantiation has the same signature, which lets one table mix several record types.
template <class T>
std::string decode_outcome(const char* text) {
  auto v = support::json::parse(text);
  // Keeps broken JSON in the table apart from a refusal by the codec, since no case expects this
  // text.
  if (!v) return "bad fixture";
  auto r = codec::decode<T>(*v);
  return r ? codec::encode_text(*r) : r.error().message;
}

struct DecodeCase {
  const char* name;
  // An instantiation of decode_outcome; its template argument picks the record type for the case.
  std::string (*run)(const char*);
  const char* input;
  const char* outcome;  // the re-encoded record, or the error text
};

// Shows where each kind of member may be left out. In an object, `useMirrors`, `picoRegion` and
// `connection` may be absent. In an array, the two defaulted members may be cut from the end, so
// two elements make a full intent, but `connection` has to be present. A `connection` of none is
// written as null, while a `picoRegion` of none is not written at all.
TEST(DeploymentRequestRecords, DecodeAsTheWireGivesThem) {
  // Enum values are accepted as a word or as a one-key map holding null, and are written back as
  // the word. With several members missing, the first in member order is reported, so `{}` names
  // `purposes`. The case with a repeated purpose and an empty root decodes without error, which
  // shows that decoding does not replace validation.
  const std::vector<DecodeCase> cases = {
      {"defaults", &decode_outcome<DeploymentIntent>, R"({"purposes":["desktop_play"],"editorRoot":"D:/U"})",
       R"({"purposes":["desktop_play"],"editorRoot":"D:/U","useMirrors":true})"},
      {"mirrors off kept", &decode_outcome<DeploymentIntent>,
       R"({"purposes":["desktop_play"],"editorRoot":"D:/U","useMirrors":false})",
       R"({"purposes":["desktop_play"],"editorRoot":"D:/U","useMirrors":false})"},
      {"region word after useMirrors", &decode_outcome<DeploymentIntent>,
       R"({"picoRegion":"china_mainland","purposes":["pico_pcvr"],"editorRoot":"D:/U"})",
       R"({"purposes":["pico_pcvr"],"editorRoot":"D:/U","useMirrors":true,"picoRegion":"china_mainland"})"},
      {"region null", &decode_outcome<DeploymentIntent>,
       R"({"purposes":["pico_pcvr"],"editorRoot":"D:/U","picoRegion":null})",
       "invalid type: null, expected string or map"},
      {"region as a one-key map", &decode_outcome<DeploymentIntent>,
       R"({"purposes":["pico_pcvr"],"editorRoot":"D:/U","picoRegion":{"other":null}})",
       R"({"purposes":["pico_pcvr"],"editorRoot":"D:/U","useMirrors":true,"picoRegion":"other"})"},
      {"unknown region", &decode_outcome<DeploymentIntent>,
       R"({"purposes":["pico_pcvr"],"editorRoot":"D:/U","picoRegion":"eu"})",
       "unknown variant `eu`, expected `china_mainland` or `other`"},
      {"useMirrors null", &decode_outcome<DeploymentIntent>,
       R"({"purposes":["pico_pcvr"],"editorRoot":"D:/U","useMirrors":null})",
       "invalid type: null, expected a boolean"},
      {"unknown purpose", &decode_outcome<DeploymentIntent>, R"({"purposes":["vr"],"editorRoot":"D:/U"})",
       "unknown variant `vr`, expected one of `desktop_play`, `pico_pcvr`, `pc_avatar`, `quest_avatar`"},
      {"purpose as a one-key map", &decode_outcome<DeploymentIntent>,
       R"({"purposes":[{"quest_avatar":null}],"editorRoot":"D:/U"})",
       R"({"purposes":["quest_avatar"],"editorRoot":"D:/U","useMirrors":true})"},
      {"purpose as a number", &decode_outcome<DeploymentIntent>, R"({"purposes":[3],"editorRoot":"D:/U"})",
       "invalid type: integer `3`, expected string or map"},
      {"extra key", &decode_outcome<DeploymentIntent>,
       R"({"purposes":[],"editorRoot":"D:/U","useMirrors":true,"picoRegion":"other","x":null})",
       "unknown field `x`, expected one of `purposes`, `editorRoot`, `useMirrors`, `picoRegion`"},
      {"purposes missing first", &decode_outcome<DeploymentIntent>, R"({})", "missing field `purposes`"},
      {"editor root missing", &decode_outcome<DeploymentIntent>, R"({"purposes":[]})", "missing field `editorRoot`"},
      {"no limits in the codec", &decode_outcome<DeploymentIntent>,
       R"({"purposes":["pc_avatar","pc_avatar"],"editorRoot":""})",
       R"({"purposes":["pc_avatar","pc_avatar"],"editorRoot":"","useMirrors":true})"},
      {"array of two", &decode_outcome<DeploymentIntent>, R"([["pc_avatar"],"D:/U"])",
       R"({"purposes":["pc_avatar"],"editorRoot":"D:/U","useMirrors":true})"},
      {"array of one", &decode_outcome<DeploymentIntent>, R"([["pc_avatar"]])",
       "invalid length 1, expected struct DeploymentIntent with 4 elements"},
      {"array with region null", &decode_outcome<DeploymentIntent>, R"([["pc_avatar"],"D:/U",true,null])",
       "invalid type: null, expected string or map"},
      {"array of five", &decode_outcome<DeploymentIntent>, R"([["pc_avatar"],"D:/U",true,"other",1])",
       "invalid length 5, expected fewer elements in array"},
      {"intent of the wrong kind", &decode_outcome<DeploymentIntent>, R"("x")",
       R"(invalid type: string "x", expected struct DeploymentIntent)"},
      {"plan params empty array", &decode_outcome<PlanParams>, "[]",
       "invalid length 0, expected struct PlanParams with 1 element"},
      {"plan params unknown key", &decode_outcome<PlanParams>, R"({"x":1})", "unknown field `x`, expected `intent`"},
      {"plan params of the wrong kind", &decode_outcome<PlanParams>, "5",
       "invalid type: integer `5`, expected struct PlanParams"},
      {"execute params", &decode_outcome<ExecuteParams>,
       R"({"intent":{"purposes":["pc_avatar"],"editorRoot":"D:/U"},"confirmedDigest":"x"})",
       R"({"intent":{"purposes":["pc_avatar"],"editorRoot":"D:/U","useMirrors":true},"confirmedDigest":"x"})"},
      {"commandId inside params", &decode_outcome<ExecuteParams>,
       R"({"intent":{"purposes":["pc_avatar"],"editorRoot":"D:/U"},"confirmedDigest":"x","commandId":"c1"})",
       "unknown field `commandId`, expected `intent` or `confirmedDigest`"},
      {"execute params empty array", &decode_outcome<ExecuteParams>, "[]",
       "invalid length 0, expected struct ExecuteParams with 2 elements"},
      {"scenario without connection", &decode_outcome<ScenarioSopParams>, R"({"scenario":"pico_pcvr"})",
       R"({"scenario":"pico_pcvr","connection":null})"},
      {"scenario connection null", &decode_outcome<ScenarioSopParams>,
       R"({"scenario":"pico_pcvr","connection":null})", R"({"scenario":"pico_pcvr","connection":null})"},
      {"scenario array of one", &decode_outcome<ScenarioSopParams>, R"(["pico_pcvr"])",
       "invalid length 1, expected struct ScenarioSopParams with 2 elements"},
      {"scenario unknown connection", &decode_outcome<ScenarioSopParams>,
       R"({"scenario":"pico_pcvr","connection":"bt"})", "unknown variant `bt`, expected `usb` or `wifi`"},
      {"scenario unknown key", &decode_outcome<ScenarioSopParams>, R"({"scenario":"pico_pcvr","x":1})",
       "unknown field `x`, expected `scenario` or `connection`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.run(c.input), c.outcome) << c.name;
  }
}

// Decoding straight from text gives the same message as the `region null` case above, with the
// position added.
TEST(DeploymentRequestRecords, TextDecodingRefusesANullRegionToo) {
  auto r = codec::decode_text<DeploymentIntent>(R"({"purposes":[],"editorRoot":"D:/U","picoRegion":null})");
  ASSERT_FALSE(r);
  // Column 52 is the last letter of `null`, counting from 1: the value fills columns 49 to 52.
  EXPECT_EQ(r.error().message, "invalid type: null, expected string or map at line 1 column 52");
}

TEST(DeploymentRequestRecords, CompactElementWriter) {
  const DeploymentIntent in{{P::desktop_play, P::pc_avatar}, "D:/Unity", true, PicoInstallRegion::other};
  // The writer adds no brackets, so the test opens the array itself. It is never closed, and the
  // expected text has no `]` either.
  std::string out = "[";
  write_deployment_intent_compact(in, true, out);
  // Passing false for `first` puts the comma before this element. The root holds a backslash and
  // quotes to exercise JSON escaping; validation would refuse it, but the writer does not
  // validate.
  write_deployment_intent_compact(DeploymentIntent{{P::pico_pcvr}, "C:\\\"q\"", false, std::nullopt}, false, out);
  EXPECT_EQ(out,
            R"([{"purposes":["desktop_play","pc_avatar"],"editorRoot":"D:/Unity","useMirrors":true,"picoRegion":"other"})"
            R"(,{"purposes":["pico_pcvr"],"editorRoot":"C:\\\"q\"","useMirrors":false})");
  // Cuts the first element back out of the array. `find` gives the index of its closing brace, and
  // because the substring starts at 1, using that index as the length makes the brace the last
  // character kept.
  EXPECT_EQ(deployment_intent_into_value(in), support::json::parse(out.substr(1, out.find("},") )).value());
}

}  // namespace
}  // namespace qor::orchestrator
