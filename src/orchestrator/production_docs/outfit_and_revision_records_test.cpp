// The editor and outfit records of a run document, applied fits and the
// version records with their lighting limits, read on their own as the run
// document's reader meets them.
#include <gtest/gtest.h>

#include "orchestrator/production_docs/editor_and_outfits.h"
#include "orchestrator/production_docs/fit_records.h"
#include "orchestrator/production_docs/golden_test_util.h"
#include "orchestrator/production_docs/lighting_and_revisions.h"

namespace qor::orchestrator::outfit_and_revision_records_test {
namespace {

using golden::Case;
using golden::outcome;

TEST(EditorAndOutfitRecords, ReadBothFormsAndRefuseFaults) {
  // The extra key `x` is skipped here together with its object value, while the outfit record
  // below refuses an unknown key.
  auto editor = codec::decode_text<ProductionEditor>(R"({"path":"/opt/Unity","version":"2022.3.22f1","x":{}})");
  ASSERT_TRUE(editor) << editor.error().message;
  EXPECT_EQ(*editor, (ProductionEditor{"/opt/Unity", "2022.3.22f1"}));
  EXPECT_EQ(outcome(codec::decode_text<ProductionEditor>(R"(["a","b"])")), "ok");
  // Column 18 is the closing quote of the second `path`, so the repeat is reported at the key and
  // not at its value.
  EXPECT_EQ(outcome(codec::decode_text<ProductionEditor>(R"({"path":"a","path":"b"})")),
            "duplicate field `path` at line 1 column 18");

  // The mode is given as an object with a null value and spaces around the key; it is written back
  // below as the bare word, and the array becomes an object.
  auto outfit = codec::decode_text<OutfitSelection>(R"(["s","p",{ "attach_to_bone" : null },"","",false])");
  ASSERT_TRUE(outfit) << outfit.error().message;
  EXPECT_EQ(outfit->mode, BindingMode::attach_to_bone);
  EXPECT_EQ(codec::encode_text(*outfit),
            R"({"sourceId":"s","prefabPath":"p","mode":"attach_to_bone","bone":"","toggleName":"","active":false})");

  // Columns count from 1 and point at the last byte of the faulty token: `"AttachToBone"` fills
  // columns 10 to 23 and is reported at 23. A missing key or a short array is only known at the
  // closing bracket, so that is the column given, such as 32 for the five-element array.
  const Case cases[] = {
      {R"({"sourceId":"s","prefabPath":"p","mode":"merge_armature","bone":"","toggleName":"","active":true,"x":1})",
       "unknown field `x`, expected one of `sourceId`, `prefabPath`, `mode`, `bone`, `toggleName`, `active` at line 1 "
       "column 100"},
      {R"({"sourceId":"s","prefabPath":"p","mode":"merge_armature","toggleName":"","active":true})",
       "missing field `bone` at line 1 column 87"},
      {R"(["s","p","merge_armature",null,"",true])", "invalid type: null, expected a string at line 1 column 30"},
      {R"(["s","p","AttachToBone","","",true])",
       "unknown variant `AttachToBone`, expected `merge_armature` or `attach_to_bone` at line 1 column 23"},
      {R"(["s","p","merge_armature","","","true"])",
       "invalid type: string \"true\", expected a boolean at line 1 column 38"},
      {R"(["s","p","merge_armature","",""])",
       "invalid length 5, expected struct OutfitSelection with 6 elements at line 1 column 32"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(codec::decode_text<OutfitSelection>(c.text)), c.expected) << c.text;
}

TEST(AppliedFitRecord, FitFromARecipeHasNullIdAndName) {
  // A missing key, an explicit null and a null array element must all read as no value, and all
  // three are written back in the same form with both keys present.
  for (std::string_view text : {R"({"sourceId":"s","objects":[]})",
                                R"({"sourceId":"s","fitId":null,"name":null,"objects":[]})", R"(["s",null,null,[]])"}) {
    auto fit = codec::decode_text<AppliedFit>(text);
    ASSERT_TRUE(fit) << text << ": " << fit.error().message;
    EXPECT_FALSE(fit->fit_id || fit->name);
    EXPECT_EQ(codec::encode_text(*fit), R"({"sourceId":"s","fitId":null,"name":null,"objects":[]})");
  }
  // In the first row the earlier `fitId` was null, yet the second still counts as a duplicate, so
  // a key is known as seen whatever its value. In the array form the optional members keep their
  // places: in `["s",[]]` the list lands where `fitId` belongs and is refused instead of being
  // taken as `objects`.
  const Case cases[] = {
      {R"({"sourceId":"s","fitId":null,"fitId":"f","objects":[]})", "duplicate field `fitId` at line 1 column 36"},
      {R"({"sourceId":"s"})", "missing field `objects` at line 1 column 16"},
      {R"({"objects":[]})", "missing field `sourceId` at line 1 column 14"},
      {R"(["s",[]])", "invalid type: sequence, expected a string at line 1 column 5"},
      {R"({"sourceId":"s","objects":null})", "invalid type: null, expected a sequence at line 1 column 30"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(codec::decode_text<AppliedFit>(c.text)), c.expected) << c.text;
}

TEST(VersionRecords, EmptyObjectsTakeDefaultsWhereAllowed) {
  auto state = codec::decode_text<RevisionState>("{}");
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(*state, RevisionState{});
  EXPECT_EQ(codec::encode_text(*state),
            R"({"faceTrackingManual":false,"choices":[],"sources":[],"selection":null,"lighting":[],)"
            R"("sdkFixes":[],"packageVersions":{},"fits":[]})");
  // An empty array works as well as an empty object here, since each member of the summary has a
  // default.
  auto summary = codec::decode_text<RevisionSummary>("[]");
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(codec::encode_text(*summary),
            R"({"avatar":null,"outfits":[],"sources":[],"lightingMaterials":0,"sdkFixes":[]})");

  // 4294967295 is 2^32 - 1, the largest count that fits. The unknown keys `x` and `comment` sit at
  // two levels and are skipped at both, and `editedInUnity` is absent, so it reads as false.
  auto revision = codec::decode_text<ProductionRevision>(
      R"({"id":"rev-1","before":"lighting","takenAt":"t","state":{"packageVersions":{"b":"2","a":"1"},"x":1},)"
      R"("summary":{"lightingMaterials":4294967295},"comment":[1]})");
  ASSERT_TRUE(revision) << revision.error().message;
  EXPECT_FALSE(revision->edited_in_unity);
  const std::string written = codec::encode_text(*revision);
  // The input names "b" before "a", and the output is sorted by key.
  EXPECT_NE(written.find(R"("packageVersions":{"a":"1","b":"2"})"), std::string::npos) << written;
  EXPECT_TRUE(written.ends_with(R"("sdkFixes":[]},"editedInUnity":false})")) << written;
  EXPECT_EQ(written.find("comment"), std::string::npos);
}

TEST(VersionRecords, RefuseFaultsWithExactMessages) {
  // Unlike the revision, a lighting record refuses unknown keys. Limits must be strings: the bare
  // number 0.05 is an error and is not converted.
  const Case lighting_cases[] = {
      {"{}", "missing field `material` at line 1 column 2"},
      {R"({"material":"Assets/a.mat","min":"0.050","max":"1","comment":""})",
       "unknown field `comment`, expected one of `material`, `min`, `max` at line 1 column 60"},
      {R"(["Assets/a.mat",0.05,"1"])", "invalid type: floating point `0.05`, expected a string at line 1 column 20"},
  };
  for (const Case& c : lighting_cases) {
    EXPECT_EQ(outcome(codec::decode_text<MaterialLighting>(c.text)), c.expected) << c.text;
  }
  // The trailing zero of "0.050" and the exponent form must survive the round trip, which a limit
  // held as a number would not ensure.
  auto lighting = codec::decode_text<MaterialLighting>(R"(["Assets/a.mat","0.050","-0.5e-3"])");
  ASSERT_TRUE(lighting);
  EXPECT_EQ(codec::encode_text(*lighting), R"({"material":"Assets/a.mat","min":"0.050","max":"-0.5e-3"})");

  EXPECT_EQ(outcome(codec::decode_text<RevisionSource>("{}")), "missing field `sourceId` at line 1 column 2");
  EXPECT_EQ(outcome(codec::decode_text<ProductionRevision>("{}")), "missing field `id` at line 1 column 2");
  // An object may omit `editedInUnity`, but an array may not: four elements are refused, while the
  // row below passes with all six.
  EXPECT_EQ(outcome(codec::decode_text<ProductionRevision>(R"(["r","restore","t",{}])")),
            "invalid length 4, expected struct ProductionRevision with 6 elements at line 1 column 22");
  EXPECT_EQ(outcome(codec::decode_text<ProductionRevision>(R"(["r","restore","t",{},{},true])")), "ok");

  // 4294967296 is 2^32, one more than a u32 holds. A value out of range is reported as an invalid
  // value, a fraction as an invalid type, and `1.0` counts as a fraction.
  const Case summary_cases[] = {
      {R"({"lightingMaterials":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
      {R"({"lightingMaterials":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 23"},
      {R"({"lightingMaterials":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 24"},
      {R"({"lightingMaterials":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 24"},
  };
  for (const Case& c : summary_cases) {
    EXPECT_EQ(outcome(codec::decode_text<RevisionSummary>(c.text)), c.expected) << c.text;
  }
  // The default applies only to a missing key; an explicit null is not read as an empty list.
  EXPECT_EQ(outcome(codec::decode_text<RevisionState>(R"({"choices":null})")),
            "invalid type: null, expected a sequence at line 1 column 15");
  // The state has eight members, so the ninth element is the surplus. Read from text, it is
  // reported where it starts, at column 31, and not as an invalid length.
  EXPECT_EQ(outcome(codec::decode_text<RevisionState>(R"([false,[],[],null,[],[],{},[],1])")),
            "trailing characters at line 1 column 31");
}

}  // namespace
}  // namespace qor::orchestrator
