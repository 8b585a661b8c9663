/*
 * Checks how release records are read and written, using fixture files and inline JSON. Accepted
 * texts are written again and compared as strings, which also pins the key order and the nulls;
 * refused texts must give the exact message and column. Many inputs use the array form, where
 * values follow the member order and trailing defaulted members may be left out.
 */
#include "orchestrator/production_docs/release_record.h"

#include <gtest/gtest.h>

#include "orchestrator/production_docs/golden_test_util.h"

namespace qor::orchestrator::release_record_test {
namespace {

using golden::Case;
using golden::fixture;
using golden::outcome;

TEST(ReleaseRecord, GoldenRoundTripsKeepEveryByte) {
  for (std::string_view name : {"release-full.json", "release-minimal.json"}) {
    const std::string text = fixture(name);
    auto record = read_release_record(text);
    ASSERT_TRUE(record) << name << ": " << record.error().message;
    EXPECT_EQ(write_release_record(*record), text) << name;
  }
}

TEST(ReleaseRecord, AbsentKeysTakeTheirDefaultsAndAreWrittenBack) {
  // The keys arrive in the opposite order to the one written, and white space follows the object.
  // Neither may affect the result, which has to match the minimal fixture.
  auto minimal = read_release_record(R"({"runId":"run-1","schemaVersion":"0.1"})"
                                     "\r\n ");
  ASSERT_TRUE(minimal) << minimal.error().message;
  EXPECT_EQ(write_release_record(*minimal), fixture("release-minimal.json"));

  // The outer record is an array holding four uploads: an object without endedAt and with an
  // unknown key, an array of just the six needed values, an object with an integer progress, and
  // an array whose seventh value is progress. In array form endedAt cannot be left out, because
  // the values after it would shift, so null holds its place.
  auto upload = read_release_record(
      R"(["0.1","r",null,[{"uploadId":"u","avatarName":"a","startedAt":"s","state":"paused","stage":"x",)"
      R"("extra":{"k":[1]}},["u","a","s",null,"running","starting"],{"uploadId":"u","avatarName":"a",)"
      R"("startedAt":"s","state":"running","stage":"x","progress":1},["u","a","s",null,"r","s",1.5]]])");
  ASSERT_TRUE(upload) << upload.error().message;
  const UploadRecord& first = upload->uploads.at(0);
  EXPECT_EQ(first.state, "paused");
  EXPECT_EQ(first.status, "");
  EXPECT_TRUE(first.errors.empty());
  EXPECT_FALSE(first.ended_at || first.progress || first.blueprint_id || first.first_upload || first.reason ||
               first.sdk_sign_in);
  // Members not named in the initializer keep their defaults, so this comparison also shows that
  // six values set nothing else.
  EXPECT_EQ(
      upload->uploads.at(1),
      (UploadRecord{.upload_id = "u", .avatar_name = "a", .started_at = "s", .state = "running", .stage = "starting"}));
  // The integer 1 is accepted for a floating-point member; the reverse, 60.0 for an integer one,
  // is refused below.
  EXPECT_EQ(upload->uploads.at(2).progress, 1.0);
  EXPECT_EQ(upload->uploads.at(3).progress, 1.5);
  // Absent optional members come back as null, absent texts as "" and the absent list as [], while
  // the unknown key is gone.
  EXPECT_EQ(codec::encode_text(first),
            R"({"uploadId":"u","avatarName":"a","startedAt":"s","endedAt":null,"state":"paused","stage":"x",)"
            R"("progress":null,"status":"","blueprintId":null,"firstUpload":null,"reason":null,"detail":"",)"
            R"("errors":[],"sdkSignIn":null})");
}

TEST(ReleaseRecord, RefusesFaultsWithExactMessages) {
  const std::string turntable =
      R"(["0.1","r",{"commandId":"c","frames":60,"size":512,"bakedAt":"b","unityFingerprint":"f"}])";
  // The text before frames is 16 characters long, so "60.0" ends at column 20 and "6e1" at 19.
  auto with_turntable = [](std::string_view frames, std::string_view size) {
    return R"(["0.1","r",["c",)" + std::string(frames) + "," + std::string(size) + R"(,"b","f"]])";
  };
  const std::string frames_float = with_turntable("60.0", "512");
  const std::string frames_exp = with_turntable("6e1", "512");
  const std::string frames_negative = with_turntable("-1", "512");
  // 4294967296 is 2^32, one more than u32 holds. It still parses as an integer, so the fault is in
  // the value, not the type.
  const std::string size_large = with_turntable("0", "4294967296");
  const std::string frames_zero = with_turntable("0", "0");
  // A defaulted member may be absent but not null, as uploads, status and errors show. Length
  // messages name the full member count even where fewer values would do: an upload of five values
  // is told 14, though six are enough. A value too many counts as trailing characters. In the last
  // case the two-value array is itself complete, and the fault lies at the second document, column
  // 13.
  const Case cases[] = {
      {turntable, "ok"},
      {R"({"runId":"r"})", "missing field `schemaVersion` at line 1 column 13"},
      {R"({"schemaVersion":"0.1","runId":"a","runId":"b"})", "duplicate field `runId` at line 1 column 42"},
      {R"({"schemaVersion":"0.1","runId":"r","uploads":null})",
       "invalid type: null, expected a sequence at line 1 column 49"},
      {frames_float, "invalid type: floating point `60.0`, expected u32 at line 1 column 20"},
      {frames_exp, "invalid type: floating point `60.0`, expected u32 at line 1 column 19"},
      {frames_negative, "invalid value: integer `-1`, expected u32 at line 1 column 18"},
      {size_large, "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {frames_zero, "ok"},
      {R"(["0.1","r",["c",60,512,"b"]])",
       "invalid length 4, expected struct Turntable with 5 elements at line 1 column 27"},
      {R"(["0.1","r",null,[["u","a","s",null,"running"]]])",
       "invalid length 5, expected struct UploadRecord with 14 elements at line 1 column 45"},
      {R"(["0.1","r",null,[{"uploadId":"u","avatarName":"a","startedAt":"s","state":"x","stage":"y","status":null}]])",
       "invalid type: null, expected a string at line 1 column 103"},
      {R"(["0.1","r",null,[{"uploadId":"u","avatarName":"a","startedAt":"s","state":"x","stage":"y","errors":null}]])",
       "invalid type: null, expected a sequence at line 1 column 103"},
      {R"(["0.1","r",null,[{"uploadId":"u","avatarName":"a","startedAt":"s","state":"x"}]])",
       "missing field `stage` at line 1 column 78"},
      {R"(["0.1"])", "invalid length 1, expected struct ReleaseRecord with 4 elements at line 1 column 7"},
      {R"(["0.1","r",null,[],1])", "trailing characters at line 1 column 20"},
      {R"(["0.1","r"] ["0.1","r"])", "trailing characters at line 1 column 13"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(read_release_record(c.text)), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace qor::orchestrator
