/*
 * Checks the fit documents through their public readers and writers: golden files must come back
 * byte for byte, and inline texts must give an exact outcome. Most refusal texts use the compact
 * array form, where fields go by position. The expected messages include line and column, so
 * editing a text, even by one space, can move the column it must report.
 */
#include "orchestrator/production_docs/fit_documents.h"

#include <gtest/gtest.h>

#include "orchestrator/production_docs/golden_test_util.h"

namespace qor::orchestrator::fit_documents_test {
namespace {

using golden::Case;
using golden::fixture;
using golden::outcome;

// Text is compared here, not parsed values, so key order, indentation, number spelling and the
// lack of a final newline all count.
TEST(FitDocuments, GoldenRoundTripsKeepEveryByte) {
  const std::string changes_text = fixture("fit-changes.json");
  auto changes = read_fit_changes_file(changes_text);
  ASSERT_TRUE(changes) << changes.error().message;
  // A small exponent value is a good probe of number output: it must be read exactly and then
  // written back in the fixture's own spelling.
  EXPECT_EQ(changes->fit_changes.at(0).moved.at(0).local_position.z, 1e-7);
  EXPECT_EQ(write_fit_changes_file(*changes), changes_text);

  const std::string baseline_text = fixture("fit-baseline.json");
  auto baseline = read_fit_baseline(baseline_text);
  ASSERT_TRUE(baseline) << baseline.error().message;
  EXPECT_EQ(write_fit_baseline(*baseline), baseline_text);

  const std::string stored_text = fixture("stored-fit.json");
  auto stored = read_stored_fit(stored_text);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->objects.at(0).path, "Sleeve#2/Cuff");
  EXPECT_EQ(write_stored_fit(*stored), stored_text);
}

TEST(FitDocuments, WorkProjectFilesSkipTopLevelKeysAndTakeDefaults) {
  // Two unknown top-level keys, one with nested content, are passed over, and white space after
  // the document is allowed. The second change is the array `["t"]`: only the source id is given,
  // and the two trailing defaulted lists may be left off.
  auto changes = read_fit_changes_file(
      R"({"schemaVersion":"x","runId":"r","writtenAt":"not a time","extra":null,"more":{"a":[[]]},)"
      R"("fitChanges":[{"sourceId":"s"}, ["t"]]})"
      "\n ");
  ASSERT_TRUE(changes) << changes.error().message;
  ASSERT_EQ(changes->fit_changes.size(), 2U);
  EXPECT_TRUE(changes->fit_changes[0].moved.empty());
  EXPECT_TRUE(changes->fit_changes[1].missing.empty());

  auto no_list = read_fit_changes_file(R"({"schemaVersion":"","runId":"r","writtenAt":""})");
  ASSERT_TRUE(no_list) << no_list.error().message;
  EXPECT_TRUE(no_list->fit_changes.empty());

  // The array form can also stop before a defaulted last member, so two strings make a complete
  // baseline with no garments.
  auto baseline = read_fit_baseline(R"(["0.1","r"])");
  ASSERT_TRUE(baseline) << baseline.error().message;
  EXPECT_TRUE(baseline->garments.empty());
  auto garment = read_fit_baseline(R"(["0.1","r",[{"sourceId":"s","ownerKey":"o"}]])");
  ASSERT_TRUE(garment) << garment.error().message;
  EXPECT_TRUE(garment->garments.at(0).objects.empty());
}

TEST(FitDocuments, ChangeReportAndBaselineRefuseNestedFaults) {
  // The column marks where the reader noticed the fault: the last character of a wrong null (64),
  // the closing quote of an unknown key (34), the closing brace when a key is missing (24), or the
  // first stray character after the document (16).
  const Case change_cases[] = {
      {R"({"schemaVersion":"","runId":"r","writtenAt":"","fitChanges":null})",
       "invalid type: null, expected a sequence at line 1 column 64"},
      {R"(["","r","",[{"sourceId":"s","note":1}]])",
       "unknown field `note`, expected one of `sourceId`, `moved`, `missing` at line 1 column 34"},
      {R"(["","r","",[{"moved":[]}]])", "missing field `sourceId` at line 1 column 24"},
      {R"(["","r","",[{"sourceId":"s","missing":[1]}]])",
       "invalid type: integer `1`, expected a string at line 1 column 40"},
      {R"(["","r","",[{"sourceId":"s","moved":[{"path":"","localPosition":[0,0,0],"localRotation":[0,0,0,1]}]}]])",
       "missing field `localScale` at line 1 column 98"},
      {R"(["","r","",[]] 1)", "trailing characters at line 1 column 16"},
  };
  for (const Case& c : change_cases) EXPECT_EQ(outcome(read_fit_changes_file(c.text)), c.expected) << c.text;

  // Skipping unknown top-level keys does not loosen the rest: a known key of the wrong type is
  // still refused, and so is a garment without its owner key.
  const Case baseline_cases[] = {
      {R"({"schemaVersion":1,"runId":"r"})", "invalid type: integer `1`, expected a string at line 1 column 18"},
      {R"(["","r",[{"sourceId":"s"}]])", "missing field `ownerKey` at line 1 column 25"},
  };
  for (const Case& c : baseline_cases) EXPECT_EQ(outcome(read_fit_baseline(c.text)), c.expected) << c.text;
}

TEST(FitDocuments, TransformsFollowTheFitReadingRules) {
  // Through a stored fit's objects: the transform records refuse extra keys
  // and insist on every component.
  auto with_object = [](std::string_view object) {
    // The text before the object is 52 characters long, so the object starts at column 53 and the
    // columns below are counted from there. Changing this prefix shifts them all.
    return R"(["0.1","f","n","c","u",["a","b","c"],["a","b","c"],[)" + std::string(object) + "]]";
  };
  // Keys come in a mixed order, and keyed and positional forms stand side by side. The scale uses
  // three different numbers so that swapped components would show.
  auto read = read_stored_fit(with_object(
      R"({"localScale":{"x":1,"y":2,"z":3},"path":"","localRotation":{"w":1,"z":0,"y":0,"x":0},"localPosition":[1,2,3]})"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->objects.at(0).local_scale, (FitVec3{1.0, 2.0, 3.0}));
  EXPECT_EQ(read->objects.at(0).local_rotation.w, 1.0);

  // A short array and a long one fail differently: two of three values give an invalid length at
  // the closing bracket, while a fifth rotation value gives trailing characters at that value.
  // 1e999 is valid JSON but exceeds the range of a double, so it is refused rather than read as
  // infinity. A repeated key is refused at its second appearance, even with the same value.
  const Case cases[] = {
      {R"({"path":"","localPosition":{"y":0},"localRotation":[0,0,0,1],"localScale":[1,1,1]})",
       "missing field `x` at line 1 column 86"},
      {R"({"path":"","localPosition":{"x":0,"y":0,"z":0,"w":0},"localRotation":[0,0,0,1],"localScale":[1,1,1]})",
       "unknown field `w`, expected one of `x`, `y`, `z` at line 1 column 101"},
      {R"({"path":"","localPosition":[0,0],"localRotation":[0,0,0,1],"localScale":[1,1,1]})",
       "invalid length 2, expected struct FitVec3 with 3 elements at line 1 column 84"},
      {R"({"path":"","localPosition":[0,0,0],"localRotation":[0,0,0,1,0],"localScale":[1,1,1]})",
       "trailing characters at line 1 column 113"},
      {R"({"path":"","localPosition":[0,0,0],"localRotation":{"x":0,"y":0,"z":0},"localScale":[1,1,1]})",
       "missing field `w` at line 1 column 122"},
      {R"({"path":"","localPosition":[0,"1",0],"localRotation":[0,0,0,1],"localScale":[1,1,1]})",
       "invalid type: string \"1\", expected f64 at line 1 column 85"},
      {R"({"path":"","localPosition":[0,1e999,0],"localRotation":[0,0,0,1],"localScale":[1,1,1]})",
       "number out of range at line 1 column 87"},
      {R"({"path":"","path":"","localPosition":[0,0,0],"localRotation":[0,0,0,1],"localScale":[1,1,1]})",
       "duplicate field `path` at line 1 column 69"},
  };
  // The built text is a temporary that lives until the end of this statement, long enough for the
  // reader's view of it.
  for (const Case& c : cases) EXPECT_EQ(outcome(read_stored_fit(with_object(c.text))), c.expected) << c.text;
}

TEST(FitDocuments, StoredFitRefusesWhatTheWorkProjectFilesSkip) {
  // Faults surface in reading order. `{"extra":1}` is refused at the key itself, column 8, before
  // any missing field is considered, and a wrong type for `schemaVersion` likewise comes first.
  // Missing fields are only reported at the closing brace. The last row shows that an empty
  // `objects` list is accepted, though leaving it out is not.
  const Case cases[] = {
      {R"({"schemaVersion":"0.1","fitId":"f","name":"n","createdAt":"c","updatedAt":"u","garment":["a","b","c"],"avatar":["a","b","c"]})",
       "missing field `objects` at line 1 column 125"},
      {R"({"schemaVersion":"0.1","name":"n"})", "missing field `fitId` at line 1 column 34"},
      {R"({"schemaVersion":2})", "invalid type: integer `2`, expected a string at line 1 column 18"},
      {R"({"extra":1})",
       "unknown field `extra`, expected one of `schemaVersion`, `fitId`, `name`, `createdAt`, `updatedAt`, "
       "`garment`, `avatar`, `objects` at line 1 column 8"},
      {R"(["0.1","f","n","c","u",{"sha256":"a","prefabPath":"b"},["a","b","c"],[]])",
       "missing field `name` at line 1 column 54"},
      {R"(["0.1","f","n","c","u",{"sha256":"a","prefabPath":"b","name":"c","x":1},["a","b","c"],[]])",
       "unknown field `x`, expected one of `sha256`, `prefabPath`, `name` at line 1 column 68"},
      {R"(["0.1","f","n","c","u",["a","b","c"],["a","b","c"],[]])", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(read_stored_fit(c.text)), c.expected) << c.text;
}

}  // namespace
}  // namespace qor::orchestrator
