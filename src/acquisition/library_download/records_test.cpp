// The batch records and parameter records: decoding rules with their exact
// texts, the written forms (value and compact text), and the batch id form.

#include "acquisition/library_download/records.h"

#include <gtest/gtest.h>

#include "support/json/json.h"

namespace qor::acquisition::library_download_records_test {
namespace {

namespace ld = library_download;
using support::json::Value;

// A text that does not parse records a failure and yields a default Value, so the calling test
// runs on and still reports its other rows.
Value parse(std::string_view text) {
  auto v = support::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : Value();
}

// Folds both outcomes into one string so that a single table can hold accepted and refused inputs.
// The decoded value is dropped: a "decoded" row proves only that the input was accepted, not what
// was read from it.
template <class T>
std::string decode_error(std::string_view text) {
  auto r = codec::decode<T>(parse(text));
  return r ? std::string("decoded") : r.error().message;
}

// The unknown-field message lists the keys in the order in which they are written, which is also
// the order of the array form. A new field of File has to be added here at the same position.
constexpr std::string_view FILE_KEYS =
    "`downloadableId`, `fileName`, `phase`, `downloadId`, `errorCode`, `entryId`, `copyId`, `expectedSha256`, "
    "`artifactSha256`, `replaced`";
// Same words and order as Words<FilePhase>::names. The file and checkpoint tests both compare
// against it, since a bad phase inside a batch gives the same text.
constexpr std::string_view PHASES =
    "`queued`, `downloading`, `downloaded`, `inspecting`, `stored`, `failed`, `cancelled`, `unconfirmed`";

struct Case {
  std::string input;
  std::string expected;  // "decoded" or the message
};

// The first two rows show which keys may be left out: the six optional ones are absent too, yet
// the message names `replaced`, and with two required keys missing it names the earlier one,
// `fileName`. The integer 9223372036854775808 is one above the largest int64, so it is refused as
// a value and not as a type. Negative ids pass, so any range check belongs to the caller. A phase
// may be a word or a one-key map with null, but not its position: 4 is refused although `stored`
// stands there. The array form takes exactly ten elements, with null for absent optionals.
TEST(LibraryDownloadRecords, FileDecoding) {
  const Case cases[] = {
      {R"({"downloadableId":1,"fileName":"a","phase":"queued"})", "missing field `replaced`"},
      {R"({"downloadableId":1,"phase":"queued"})", "missing field `fileName`"},
      {R"({"downloadableId":-5,"fileName":"a","phase":"queued","replaced":false})", "decoded"},
      {R"({"downloadableId":1.5,"fileName":"a","phase":"queued","replaced":false})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"downloadableId":9223372036854775808,"fileName":"a","phase":"queued","replaced":false})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"downloadableId":1,"fileName":"a","phase":"queued","replaced":false,"fileSize":3})",
       "unknown field `fileSize`, expected one of " + std::string(FILE_KEYS)},
      {R"({"downloadableId":1,"fileName":"a","phase":"Stored","replaced":false})",
       "unknown variant `Stored`, expected one of " + std::string(PHASES)},
      {R"({"downloadableId":1,"fileName":"a","phase":"paused","replaced":false})",
       "unknown variant `paused`, expected one of " + std::string(PHASES)},
      {R"({"downloadableId":1,"fileName":"a","phase":{"stored":null},"replaced":false})", "decoded"},
      {R"({"downloadableId":1,"fileName":"a","phase":4,"replaced":false})",
       "invalid type: integer `4`, expected string or map"},
      {R"({"downloadableId":1,"fileName":"a","phase":"queued","replaced":0})",
       "invalid type: integer `0`, expected a boolean"},
      {R"([1,"a","queued",null,null,null,null,null,null])", "invalid length 9, expected struct File with 10 elements"},
      {R"([1,"a","queued",null,null,null,null,null,null,false,1])",
       "invalid length 11, expected fewer elements in array"},
      {R"([1,"a","queued",null,null,null,null,null,null,false])", "decoded"},
      {R"("file")", "invalid type: string \"file\", expected struct File"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed input tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(decode_error<ld::File>(c.input), c.expected) << c.input;
}

// An absent optional key and an explicit null must read as the same File, while writing always
// gives the null form. A reader of the text can therefore rely on every key being there.
TEST(LibraryDownloadRecords, FileWritesEveryKeyAndReadsBack) {
  auto bare = codec::decode<ld::File>(parse(R"({"downloadableId":7,"fileName":"a","phase":"stored","replaced":true})"));
  auto nulls = codec::decode<ld::File>(parse(
      R"({"downloadableId":7,"fileName":"a","phase":"stored","downloadId":null,"errorCode":null,"entryId":null,)"
      R"("copyId":null,"expectedSha256":null,"artifactSha256":null,"replaced":true})"));
  // Fatal, because both results are dereferenced from here on.
  ASSERT_TRUE(bare && nulls);
  EXPECT_EQ(*bare, *nulls);
  const std::string text = codec::encode_text(*bare);
  EXPECT_EQ(text,
            R"({"downloadableId":7,"fileName":"a","phase":"stored","downloadId":null,"errorCode":null,)"
            R"("entryId":null,"copyId":null,"expectedSha256":null,"artifactSha256":null,"replaced":true})");
  EXPECT_EQ(codec::decode<ld::File>(parse(text)).value(), *bare);
  // There are two ways to text, straight from the record or through a Value. They must agree byte
  // for byte, key order included.
  EXPECT_EQ(support::json::write_compact(codec::encode(*bare)), text);
}

// `files` must be a sequence: null is not taken as an empty list. `adoptionTaskId` may be missing
// from an object, but the array form needs its slot, so five elements are refused where six are
// expected.
TEST(LibraryDownloadRecords, CheckpointDecoding) {
  // A valid file, placed first in the last row so that the failure comes from the second element.
  // One unreadable file fails the whole checkpoint, and the message carries no index.
  const std::string f = R"({"downloadableId":1,"fileName":"a","phase":"queued","replaced":false})";
  const Case cases[] = {
      {R"({"schemaVersion":"0.1","operation":"library.download","batchId":"b","productId":"p","files":null})",
       "invalid type: null, expected a sequence"},
      {R"({"schemaVersion":"0.1","operation":"library.download","batchId":"b","productId":"p","files":[]})",
       "decoded"},
      {R"(["0.1","library.download","b","p",[]])", "invalid length 5, expected struct Checkpoint with 6 elements"},
      {R"({"schemaVersion":"0.1","operation":"x","batchId":"b","productId":"p","files":[],"adoptionTaskId":null,"x":1})",
       "unknown field `x`, expected one of `schemaVersion`, `operation`, `batchId`, `productId`, `files`, "
       "`adoptionTaskId`"},
      {R"({"schemaVersion":"0.1","operation":"o","batchId":"b","productId":"p","files":[)" + f +
           R"(,{"downloadableId":2,"fileName":"b","phase":"done","replaced":false}]})",
       "unknown variant `done`, expected one of " + std::string(PHASES)},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error<ld::Checkpoint>(c.input), c.expected) << c.input;
}

// Pins the exact bytes, including the defaults that a fresh Checkpoint brings along: the schema
// version, the operation, an empty list and a null adoption task. A reordered key or an added
// space would give the same batch a different fingerprint.
TEST(LibraryDownloadRecords, CheckpointCompactTextIsTheFingerprint) {
  ld::Checkpoint c;
  c.batch_id = "b-1";
  c.product_id = "booth:7";
  EXPECT_EQ(ld::download_checkpoint_to_json_bytes(c),
            R"({"schemaVersion":"0.1","operation":"library.download","batchId":"b-1","productId":"booth:7",)"
            R"("files":[],"adoptionTaskId":null})");
  EXPECT_EQ(codec::encode(c)["adoptionTaskId"], Value(nullptr));

  // Escapes: the short forms, \u00XX for other control bytes, everything
  // else (slash, DEL, non-ASCII) as it stands.
  ld::File f;
  f.downloadable_id = -3;
  f.file_name = std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f") + "\xc3\xa9";
  c.files.push_back(f);
  const std::string text = ld::download_checkpoint_to_json_bytes(c);
  EXPECT_NE(text.find(R"("downloadableId":-3,"fileName":"q\"b\\s/\b\t\n\f\r\u0001\u001f)" "\x7f\xc3\xa9\""),
            std::string::npos)
      << text;
  // The escaped text must also read back to an equal checkpoint, so the control bytes and the
  // negative id survive the round trip.
  auto back = codec::decode<ld::Checkpoint>(parse(text));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c);

  // Any change of a field changes the fingerprint.
  auto other = c;
  other.files[0].replaced = true;
  EXPECT_NE(ld::download_checkpoint_to_json_bytes(other), text);
}

// Covers what the decoder alone accepts for the three methods; it lets a batch id such as "b"
// through, which is_batch_id would refuse.
TEST(LibraryDownloadRecords, ParameterDecoding) {
  // `replacementTargets` may be left out, even from the array form, where four elements decode,
  // but null is refused, unlike for an optional field. With three elements a required one is
  // missing, and the message still counts all five. 7.0 is refused although it is a whole number.
  // A nested target also has an array form, [7,"c1"].
  const Case begin[] = {
      {R"({"schemaVersion":"0.1","batchId":"b","productId":"p","downloadableIds":[7,8]})", "decoded"},
      {R"({"schemaVersion":"0.1","batchId":"b","productId":"p","downloadableIds":[7],"replacementTargets":null})",
       "invalid type: null, expected a sequence"},
      {R"(["0.1","b","p",[7]])", "decoded"},
      {R"(["0.1","b","p"])", "invalid length 3, expected struct Begin with 5 elements"},
      {R"(["0.1","b","p",[7],[],1])", "invalid length 6, expected fewer elements in array"},
      {R"({"schemaVersion":"0.1","batchId":"b","productId":"p","downloadableIds":[7,7.0]})",
       "invalid type: floating point `7.0`, expected i64"},
      {R"({"schemaVersion":"0.1","batchId":"b","productId":"p","downloadableIds":[9223372036854775808]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"schemaVersion":"0.1","batchId":"b","productId":"p","downloadableIds":[-1]})", "decoded"},
      {R"({"schemaVersion":"0.1","batchId":"b","productId":"p","downloadableIds":[7],"ProductId":"x"})",
       "unknown field `ProductId`, expected one of `schemaVersion`, `batchId`, `productId`, `downloadableIds`, "
       "`replacementTargets`"},
      {R"({"schemaVersion":"0.1","batchId":"b","productId":"p","downloadableIds":[7],)"
       R"("replacementTargets":[{"downloadableId":7,"copyId":"c1","note":"x"}]})",
       "unknown field `note`, expected `downloadableId` or `copyId`"},
      {R"({"schemaVersion":"0.1","batchId":"b","productId":"p","downloadableIds":[7],"replacementTargets":[[7,"c1"]]})",
       "decoded"},
  };
  for (const auto& c : begin) EXPECT_EQ(decode_error<ld::Begin>(c.input), c.expected) << c.input;

  // Outcome words match exactly: neither a capital letter nor a hyphen in place of the underscore
  // is accepted. `downloadId` may be absent or null.
  const Case observe[] = {
      {R"({"schemaVersion":"0.1","batchId":"b","downloadableId":1,"outcome":"Settled"})",
       "unknown variant `Settled`, expected one of `started`, `settled`, `initiation_failed`, `cancelled`, "
       "`unconfirmed`"},
      {R"({"schemaVersion":"0.1","batchId":"b","downloadableId":1,"outcome":"initiation-failed"})",
       "unknown variant `initiation-failed`, expected one of `started`, `settled`, `initiation_failed`, "
       "`cancelled`, `unconfirmed`"},
      {R"({"schemaVersion":"0.1","batchId":"b","downloadableId":1,"outcome":"initiation_failed"})", "decoded"},
      {R"({"schemaVersion":"0.1","batchId":"b","downloadableId":1,"outcome":{"settled":null},"downloadId":null})",
       "decoded"},
  };
  for (const auto& c : observe) EXPECT_EQ(decode_error<ld::Observe>(c.input), c.expected) << c.input;

  // With just two known keys the message joins them with "or" instead of listing them after "one
  // of".
  EXPECT_EQ(decode_error<ld::Status>(R"({"schemaVersion":"0.1","batchId":"b","runId":"r"})"),
            "unknown field `runId`, expected `schemaVersion` or `batchId`");
  EXPECT_EQ(decode_error<ld::Status>(R"(["0.1"])"), "invalid length 1, expected struct Status with 2 elements");
}

// The length limit counts only what follows the prefix: 1 and 100 characters pass, 0 and 101 do
// not. "Az09-.:_" takes the ends of the character ranges and each permitted sign, and the prefix
// itself is case-sensitive.
TEST(LibraryDownloadRecords, BatchIdForm) {
  const std::string prefix = "library-download-";
  EXPECT_FALSE(ld::is_batch_id(prefix));
  EXPECT_TRUE(ld::is_batch_id(prefix + "a"));
  EXPECT_TRUE(ld::is_batch_id(prefix + std::string(100, 'x')));
  EXPECT_FALSE(ld::is_batch_id(prefix + std::string(101, 'x')));
  EXPECT_TRUE(ld::is_batch_id(prefix + "Az09-.:_"));
  EXPECT_FALSE(ld::is_batch_id(prefix + "a/b"));
  EXPECT_FALSE(ld::is_batch_id("Library-download-a"));
}

// The expected digest is set on purpose: the exact text below has no `expectedSha256` key, which
// shows that file_view leaves it out of what a client sees.
TEST(LibraryDownloadRecords, StatusViewAndExpansionReport) {
  ld::File f;
  f.downloadable_id = 9;
  f.file_name = "x";
  f.expected_sha256 = "sha256:secret";
  DownloadBatchStatus view;
  // Both ids are the same here, as they are in the views that download_batch_status_of builds.
  view.batch_id = view.task_id = "library-download-1";
  view.product_id = "booth:7";
  view.revision = 3;
  view.state = orchestrator::TaskState::running;
  view.files.push_back(file_view(f));
  EXPECT_EQ(codec::encode_text(view),
            R"({"schemaVersion":"0.1","batchId":"library-download-1","taskId":"library-download-1",)"
            R"("productId":"booth:7","revision":3,"state":"running","cancellationRequested":false,)"
            R"("recoveryDisposition":"none","files":[{"downloadableId":9,"fileName":"x","phase":"queued",)"
            R"("downloadId":null,"errorCode":null,"entryId":null,"copyId":null,"artifactSha256":null,)"
            R"("replaced":false}]})");

  // Aggregate initialisation depends on the member order of ExpansionReport; the two zeros are the
  // file count and the candidate count. Zero counts are written as numbers, while an absent error
  // code becomes null.
  EXPECT_EQ(codec::encode_text(ExpansionReport{"cpy-1", ExpansionState::expanded, 0, 0, std::nullopt}),
            R"({"archiveCopyId":"cpy-1","state":"expanded","files":0,"unitypackageCandidates":0,"errorCode":null})");
  EXPECT_EQ(codec::encode_text(ExpansionReport{"cpy-1", ExpansionState::cancelled, 0, 0, "qor.library.cancelled"}),
            R"({"archiveCopyId":"cpy-1","state":"cancelled","files":0,"unitypackageCandidates":0,)"
            R"("errorCode":"qor.library.cancelled"})");
}

}  // namespace
}  // namespace qor::acquisition
