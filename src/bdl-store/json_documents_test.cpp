/*
 * Checks how the store's JSON records are read and written, down to the exact error text. Two
 * small helpers turn a decode into one string, "ok" or the error message, so that tables of texts
 * and expected outcomes can drive the tests. One helper reads straight from text, and its errors
 * carry a line and column. The other parses the text into a JSON value first and decodes that, so
 * its errors carry no position. The last checks go the other way and compare encoded records with
 * their full JSON text.
 */
#include "bdl-store/json_documents.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/json/json.h"

namespace qor::bdl::json_documents_test {
namespace {

// The outcome of reading `text` as T: "ok" or the reader's message.
template <class T>
std::string read(std::string_view text) {
  // The error's message already contains the position, so the tables below pin columns as well as
  // wording.
  auto r = codec::decode_text<T>(text);
  return r ? "ok" : r.error().message;
}

// Members outside a stored record: the two command results skip them, the
// other documents refuse them. Each record is read once with a valid text and
// once with the same text plus an extra member whose value is an array
// holding a number and an object.
TEST(BdlJsonDocuments, UnknownMembersPerRecord) {
  // The reader is stored as a std::function because each row decodes a different type.
  struct Case {
    const char* record;
    std::function<std::string(std::string_view)> reader;
    std::string valid;  // an object whose last member is followed by `}`
    std::string with_extra;  // expected outcome with the extra member
  };
  // The text brings its own closing brace, which replaces the one cut from the valid object. Its
  // nested value makes a skipping reader step over inner arrays and objects instead of stopping at
  // the first closing bracket.
  const std::string extra = R"(,"extra":[1,{"a":[true]}]})";
  // The expected column is that of the closing quote of the unknown name. For the card target,
  // `{"kind":"entry","id":"w1"` takes 25 columns, the comma is 26 and `"extra"` fills 27 to 33,
  // hence column 33. Changing a valid text therefore means counting its column again.
  const Case cases[] = {
      {"DependencyResolutionEvidence", read<DependencyResolutionEvidence>,
       R"({"linkText":"a","linkUrl":"u","span":"description_link"})",
       "unknown field `extra`, expected one of `linkText`, `linkUrl`, `span`, `note` at line 1 column 63"},
      {"LibraryCardTarget", read<LibraryCardTarget>, R"({"kind":"entry","id":"w1"})",
       "unknown field `extra`, expected `kind` or `id` at line 1 column 33"},
      {"RemoveLibraryCards", read<RemoveLibraryCards>, R"({"schemaVersion":"0.2","targets":[]})",
       "unknown field `extra`, expected `schemaVersion` or `targets` at line 1 column 43"},
      {"TermWarning", read<TermWarning>, R"({"code":"c","item":null})",
       "unknown field `extra`, expected `code` or `item` at line 1 column 31"},
      {"RemovedLocalEntries", read<RemovedLocalEntries>, R"({"schemaVersion":"0.1","entryIds":["w1"]})", "ok"},
      {"LibraryEntryMetadata", read<LibraryEntryMetadata>,
       R"({"schemaVersion":"0.1","entryId":"w1","revision":0,"displayName":"n"})", "ok"},
  };
  for (const auto& c : cases) {
    // Reading the unextended text first shows that a refusal below comes from the extra member
    // alone.
    EXPECT_EQ(c.reader(c.valid), "ok") << c.record;
    std::string text = c.valid.substr(0, c.valid.size() - 1) + extra;
    EXPECT_EQ(c.reader(text), c.with_extra) << c.record << " " << text;
  }
}

// A record that skips unknown members still refuses a repeated one, still
// needs a well-formed skipped value, and reads the rest as if it were absent.
TEST(BdlJsonDocuments, SkippedMembersOfTheCommandResults) {
  // Unknown members stand before, between and after the known ones, the first with a deeply nested
  // value, so the reader has to find its place again after each skip.
  auto meta = codec::decode_text<LibraryEntryMetadata>(
      R"({"future":{"x":[1,2,{"y":null}]},"schemaVersion":"0.1","entryId":"w1","revision":7,)"
      R"("displayName":"n","productId":null,"more":"t"})");
  ASSERT_TRUE(meta) << meta.error().message;
  EXPECT_EQ(meta->revision, 7u);
  // An explicit null and an absent member give the same empty optional: productId is null in the
  // text and thumbnailRef is missing.
  EXPECT_EQ(meta->product_id, std::nullopt);
  EXPECT_EQ(meta->thumbnail_ref, std::nullopt);

  struct Case {
    const char* text;
    const char* message;
  };
  // A repeated unknown name passes, while a repeated known one is refused at the end of its second
  // name. Skipped values still have their syntax checked: in `[1,]` the error points at the `]` in
  // column 31, the character after the comma.
  const Case cases[] = {
      {R"({"schemaVersion":"0.1","entryIds":[],"x":1,"x":2})", "ok"},
      {R"({"schemaVersion":"0.1","entryIds":[],"entryIds":[]})", "duplicate field `entryIds` at line 1 column 47"},
      {R"({"schemaVersion":"0.1","x":[1,],"entryIds":[]})", "trailing comma at line 1 column 31"},
      {R"({"schemaVersion":"0.1","x":{"a" 1},"entryIds":[]})", "expected `:` at line 1 column 33"},
      {R"({"schemaVersion":"0.1"})", "missing field `entryIds` at line 1 column 23"},
  };
  for (const auto& c : cases) EXPECT_EQ(read<RemovedLocalEntries>(c.text), c.message) << c.text;
}

// The library commands as the routes decode them from request params (a
// value, object or array form) and the results they encode.
template <class T>
std::string decoded(std::string_view text) {
  // The parse result is dereferenced directly, so a table text has to be well-formed JSON;
  // malformed text belongs in the tests that read from text.
  auto r = codec::decode<T>(*support::json::parse(text));
  return r ? "ok" : r.error().message;
}

TEST(BdlJsonDocuments, LibraryCommandRecordsFromParams) {
  struct Case {
    std::function<std::string(std::string_view)> reader;
    const char* text;
    const char* outcome;
  };
  // The array form gives members by position and needs all of them: five elements for the
  // six-member update are refused although the last one is optional, while the object form may
  // leave optional members out. The revision cases sit at the edges of u64, with -1 refused and
  // 18446744073709551615, its largest value, accepted.
  const Case cases[] = {
      {decoded<RemoveLibraryCards>, R"({"schemaVersion":"0.2","targets":[]})", "ok"},
      {decoded<RemoveLibraryCards>, R"({"schemaVersion":"0.2"})", "missing field `targets`"},
      {decoded<RemoveLibraryCards>, R"({"schemaVersion":"0.2","targets":null})",
       "invalid type: null, expected a sequence"},
      {decoded<RemoveLibraryCards>, R"({"schemaVersion":"0.2","targets":[{"kind":"entry","id":"x","note":"y"}]})",
       "unknown field `note`, expected `kind` or `id`"},
      {decoded<RemoveLibraryCards>, R"({"schemaVersion":"0.2","targets":[["product","x"],{"kind":"folder","id":"y"}]})",
       "ok"},
      {decoded<RemoveLibraryCards>, R"(["0.2"])", "invalid length 1, expected struct RemoveLibraryCards with 2 elements"},
      {decoded<RemoveLibraryCards>, R"(["0.2",[],1])", "invalid length 3, expected fewer elements in array"},
      {decoded<RemoveLocalEntries>, R"({"schemaVersion":"0.1","entryIds":["a",2]})",
       "invalid type: integer `2`, expected a string"},
      {decoded<RemoveLocalEntries>, R"({"entryIds":[],"x":1})",
       "unknown field `x`, expected `schemaVersion` or `entryIds`"},
      {decoded<RemoveLocalEntries>, R"({"entryIds":[]})", "missing field `schemaVersion`"},
      {decoded<LibraryEntryMetadataUpdate>, R"({"schemaVersion":"0.1","entryId":"w","expectedRevision":0,"displayName":"n"})",
       "ok"},
      {decoded<LibraryEntryMetadataUpdate>,
       R"({"schemaVersion":"0.1","entryId":"w","expectedRevision":-1,"displayName":"n"})",
       "invalid value: integer `-1`, expected u64"},
      {decoded<LibraryEntryMetadataUpdate>,
       R"({"schemaVersion":"0.1","entryId":"w","expectedRevision":18446744073709551615,"displayName":"n"})", "ok"},
      {decoded<LibraryEntryMetadataUpdate>, R"({"schemaVersion":"0.1","entryId":"w","expectedRevision":0})",
       "missing field `displayName`"},
      {decoded<LibraryEntryMetadataUpdate>, R"({"schemaVersion":"0.1","entryId":"w","revision":0,"displayName":"n"})",
       "unknown field `revision`, expected one of `schemaVersion`, `entryId`, `expectedRevision`, `displayName`, "
       "`productId`, `thumbnailRef`"},
      {decoded<LibraryEntryMetadataUpdate>, R"(["0.1","w",0,"n",null])",
       "invalid length 5, expected struct LibraryEntryMetadataUpdate with 6 elements"},
      {decoded<LibraryEntryMetadataUpdate>, R"(["0.1","w",0,"n",null,null])", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reader(c.text), c.outcome) << c.text;

  // This compact text also serves as the fingerprint of a journalled command, so a change in
  // member order or spacing would make a repeated command conflict with rows already stored.
  EXPECT_EQ(codec::encode_text(RemoveLibraryCards{"0.2", {{"entry", "w1"}, {"product", "booth:1"}}}),
            R"({"schemaVersion":"0.2","targets":[{"kind":"entry","id":"w1"},{"kind":"product","id":"booth:1"}]})");
  // The ids come out in the order given, not sorted.
  EXPECT_EQ(codec::encode_text(RemovedLocalEntries{"0.1", {"w2", "w1"}}), R"({"schemaVersion":"0.1","entryIds":["w2","w1"]})");
  // Empty optionals are written as null, not left out.
  EXPECT_EQ(codec::encode_text(LibraryEntryMetadata{"0.1", "w1", 0, "n", std::nullopt, std::nullopt}),
            R"({"schemaVersion":"0.1","entryId":"w1","revision":0,"displayName":"n","productId":null,"thumbnailRef":null})");
}

}  // namespace
}  // namespace qor::bdl
