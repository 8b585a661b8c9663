// The wire form of one reported download fact: shape checks with their exact
// texts; value checks are the store's.

#include "acquisition/download_event_record.h"

#include <gtest/gtest.h>

namespace qor::acquisition::download_event_record_test {
namespace {

using support::json::Value;

// Builds a minimal valid event around `members` and returns either "decoded" or the codec's
// message. The base leaves the object open, so `members` must start with a comma and the closing
// brace is added here.
std::string outcome(const std::string& members) {
  const std::string base =
      R"({"schemaVersion":"0.1","kind":"download.started","downloadId":"d","attempt":1,"sourceUrl":"u",)"
      R"("resumable":false,"occurredAt":"t")";
  auto v = support::json::parse(base + members + "}");
  EXPECT_TRUE(v.has_value()) << members;
  auto r = decode_download_event(*v);
  return r ? "decoded" : r.error().message;
}

TEST(DownloadEventRecord, ShapeRules) {
  // Each fragment is added to an otherwise valid event, so an error can come from nothing but the
  // added member. A negative number is still an integer and fails as a value (-1), while 1.5 fails
  // as a type. For an optional field null reads as absent, and a variant may also be written as an
  // object with a null value, {"policy":null}.
  const std::pair<std::string, std::string> cases[] = {
      {R"(,"progress":1)",
       "unknown field `progress`, expected one of `schemaVersion`, `kind`, `downloadId`, `attempt`, `sourceUrl`, "
       "`initiatedFromPageUrl`, `urlChain`, `suggestedFileName`, `storedPath`, `expectedBytes`, `receivedBytes`, "
       "`resumable`, `failureKind`, `occurredAt`"},
      {R"(,"failureKind":"network")", "unknown variant `network`, expected `policy` or `unknown`"},
      {R"(,"failureKind":null)", "decoded"},
      {R"(,"failureKind":{"policy":null})", "decoded"},
      {R"(,"receivedBytes":-1)", "invalid value: integer `-1`, expected u64"},
      {R"(,"receivedBytes":1.5)", "invalid type: floating point `1.5`, expected u64"},
      {R"(,"urlChain":[])", "decoded"},
      {R"(,"urlChain":null)", "decoded"},
      {R"(,"urlChain":["a",1])", "invalid type: integer `1`, expected a string"},
      {R"(,"urlChain":"a")", "invalid type: string \"a\", expected a sequence"},
      {R"(,"storedPath":"/s","schemaVersion2":1)",
       "unknown field `schemaVersion2`, expected one of `schemaVersion`, `kind`, `downloadId`, `attempt`, "
       "`sourceUrl`, `initiatedFromPageUrl`, `urlChain`, `suggestedFileName`, `storedPath`, `expectedBytes`, "
       "`receivedBytes`, `resumable`, `failureKind`, `occurredAt`"},
  };
  for (const auto& [members, expected] : cases) EXPECT_EQ(outcome(members), expected) << members;

  // Whole texts are needed where a member of the shared base has to change, go missing or give way
  // to the array form. Values pass as long as their shape fits: version "0.2" and attempt 0
  // decode, while 4294967296 is one past the largest u32 and doesn't. With several fields missing,
  // as in {"downloadId":"d"}, the first in table order is named. The array case lacks its last
  // value, occurredAt, and so has 13 of 14.
  const std::pair<std::string_view, std::string> whole[] = {
      {R"({"schemaVersion":"0.1","kind":"download.paused","downloadId":"d","attempt":1,"sourceUrl":"u","resumable":false,"occurredAt":"t"})",
       "unknown variant `download.paused`, expected one of `download.started`, `download.progress`, "
       "`download.interrupted`, `download.completed`, `download.cancelled`, `download.failed`"},
      {R"({"schemaVersion":"0.1","kind":"started","downloadId":"d","attempt":1,"sourceUrl":"u","resumable":false,"occurredAt":"t"})",
       "unknown variant `started`, expected one of `download.started`, `download.progress`, "
       "`download.interrupted`, `download.completed`, `download.cancelled`, `download.failed`"},
      {R"({"schemaVersion":"0.2","kind":"download.completed","downloadId":"d","attempt":4294967296,"sourceUrl":"u","resumable":false,"occurredAt":"t"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"schemaVersion":"0.2","kind":"download.completed","downloadId":"d","attempt":0,"sourceUrl":"u","resumable":false,"occurredAt":"t"})",
       "decoded"},
      {R"({"schemaVersion":"0.1","kind":"download.started","downloadId":"d","attempt":1,"sourceUrl":"u","resumable":"no","occurredAt":"t"})",
       "invalid type: string \"no\", expected a boolean"},
      {R"({"schemaVersion":"0.1","kind":"download.started","downloadId":"d","attempt":1,"sourceUrl":"u","occurredAt":"t"})",
       "missing field `resumable`"},
      {R"({"downloadId":"d"})", "missing field `schemaVersion`"},
      {R"(["0.1","download.started","d",1,"u",null,null,null,null,null,null,false,null])",
       "invalid length 13, expected struct DownloadEventV01 with 14 elements"},
  };
  for (const auto& [text, expected] : whole) {
    auto r = decode_download_event(*support::json::parse(text));
    EXPECT_EQ(r ? "decoded" : r.error().message, expected) << text;
  }
}

// Uses the array form, so this also pins the order of the member table, since values are matched
// by position. The two byte counts differ (expected 9, received 4), so swapping their table
// entries would make a check fail.
TEST(DownloadEventRecord, ReadsEveryField) {
  auto v = support::json::parse(
      R"(["0.1","download.failed","d7",2,"https://s/1","https://p",["https://s/1","https://s/2"],"f.zip","/x/f.zip",9,4,true,"policy","2026-01-01T00:00:00Z"])");
  auto e = decode_download_event(*v);
  ASSERT_TRUE(e.has_value()) << e.error().message;
  EXPECT_EQ(e->kind, bdl::DownloadEventKind::failed);
  EXPECT_EQ(e->download_id, "d7");
  EXPECT_EQ(e->attempt, 2u);
  EXPECT_EQ(e->initiated_from_page_url, "https://p");
  EXPECT_EQ(e->url_chain, (std::vector<std::string>{"https://s/1", "https://s/2"}));
  EXPECT_EQ(e->suggested_file_name, "f.zip");
  EXPECT_EQ(e->stored_path, "/x/f.zip");
  EXPECT_EQ(e->expected_bytes, 9u);
  EXPECT_EQ(e->received_bytes, 4u);
  EXPECT_TRUE(e->resumable);
  EXPECT_EQ(e->failure_kind, bdl::DownloadFailureKind::policy);
  EXPECT_EQ(e->occurred_at, "2026-01-01T00:00:00Z");
}

}  // namespace
}  // namespace qor::acquisition
