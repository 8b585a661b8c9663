// The reconcile records: skipped unknown keys, the strict time form, its
// overflow rules, and times before 1970 that cannot be written.

#include "acquisition/library_reconcile/records.h"

#include <gtest/gtest.h>

namespace qor::acquisition::library_reconcile_records_test {
namespace {

using support::json::Value;

// Appends raw text after the four required members, so `members` must be empty or start with a
// comma.
std::string stamp_with(const std::string& members) {
  return R"({"location":"l","expected":"e","length":1,"modified":{"secs_since_epoch":0,"nanos_since_epoch":0})" +
         members + "}";
}

// Folds success and failure into one string, so the table below can list either as its expected
// text.
std::string decode_stamp(const std::string& text) {
  auto v = support::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  auto r = deserialize_reconcile_stamp(*v);
  return r ? "decoded" : r.error().message;
}

TEST(ReconcileRecords, StampDecoding) {
  // The last three cases close in on the upper limit. 910692730085 seconds with 477580799
  // nanoseconds decodes, as the nanoseconds round down to 4775807 ticks; one nanosecond more makes
  // 4775808 ticks and overflows.
  const std::pair<std::string, std::string> cases[] = {
      {stamp_with(R"(,"later":{"any":[1]})"), "decoded"},
      {stamp_with(R"(,"created":null)"), "decoded"},
      {stamp_with(""), "decoded"},
      {R"(["l","e",1,{"secs_since_epoch":0,"nanos_since_epoch":0}])",
       "invalid length 4, expected struct Stamp with 5 elements"},
      {R"({"location":"l","expected":"e","length":-1,"modified":[0,0]})", "invalid value: integer `-1`, expected u64"},
      {R"({"location":"l","expected":"e","length":1,"modified":{"secs_since_epoch":0,"nanos_since_epoch":0,"x":1}})",
       "unknown field `x`, expected `secs_since_epoch` or `nanos_since_epoch`"},
      {R"({"location":"l","expected":"e","length":1,"modified":[0]})", "invalid length 1, expected struct SystemTime"},
      {R"({"location":"l","expected":"e","length":1,"modified":{"secs_since_epoch":18446744073709551615,"nanos_since_epoch":1000000000}})",
       "overflow deserializing SystemTime epoch offset"},
      {R"({"location":"l","expected":"e","length":1,"modified":{"secs_since_epoch":910692730086,"nanos_since_epoch":0}})",
       "overflow deserializing SystemTime"},
      {R"({"location":"l","expected":"e","length":1,"modified":{"secs_since_epoch":910692730085,"nanos_since_epoch":477580800}})",
       "overflow deserializing SystemTime"},
      {R"({"location":"l","expected":"e","length":1,"modified":{"secs_since_epoch":910692730085,"nanos_since_epoch":477580799}})",
       "decoded"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(decode_stamp(text), expected) << text;
}

TEST(ReconcileRecords, TimesCarryAndRound) {
  // The replaced text, "nanos_since_epoch":0 with its quotes, is 21 characters long, and its first
  // occurrence belongs to "modified".
  auto carried = deserialize_reconcile_stamp(
      *support::json::parse(stamp_with("").replace(stamp_with("").find("\"nanos_since_epoch\":0"), 21,
                                                    "\"nanos_since_epoch\":1500000000")));
  ASSERT_TRUE(carried.has_value()) << carried.error().message;
  // 1500000000 nanoseconds are 15000000 ticks: one whole second is carried and half a second
  // remains. Written back, the time comes out in that normal form.
  EXPECT_EQ(carried->modified.ticks, UNIX_EPOCH_TICKS + 15000000);
  EXPECT_FALSE(carried->created.has_value());
  auto encoded = serialize_reconcile_stamp(*carried);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(support::json::write_compact(*encoded),
            R"({"location":"l","expected":"e","length":1,"modified":{"secs_since_epoch":1,"nanos_since_epoch":500000000},"created":null})");

  // 150 nanoseconds keep one whole tick and lose the other 50, so the value written back is 100.
  EXPECT_EQ(system_time_from_epoch(0, 150)->ticks, UNIX_EPOCH_TICKS + 1);
  ReconcileStamp s{"l", "e", 1, *system_time_from_epoch(0, 150), std::nullopt};
  EXPECT_EQ((*serialize_reconcile_stamp(s))["modified"]["nanos_since_epoch"], Value(100));
  // The largest time that can be read gives the largest tick count exactly, with no wrap.
  EXPECT_EQ(system_time_from_epoch(910692730085, 477580799)->ticks, std::numeric_limits<std::int64_t>::max());
}

TEST(ReconcileRecords, TimesBefore1970CannotBeWritten) {
  ReconcileStamp s{"l", "e", 1, SystemTime{UNIX_EPOCH_TICKS - 10000000}, std::nullopt};
  EXPECT_EQ(serialize_reconcile_stamp(s).error(), "SystemTime must be later than UNIX_EPOCH");
  // The epoch itself can be written, so the failure below must come from the created time, which
  // is one tick too early.
  s.modified = SystemTime{UNIX_EPOCH_TICKS};
  s.created = SystemTime{UNIX_EPOCH_TICKS - 1};
  EXPECT_EQ(serialize_reconcile_proof(ReconcileProof{"c", s, "present"}).error(),
            "SystemTime must be later than UNIX_EPOCH");
}

TEST(ReconcileRecords, ProofRoundTripSkipsExtraKeys) {
  // The two times differ, so a swap of modified and created would break the comparison at the end.
  ReconcileStamp s{std::string(64, 'a'), "sha256:x", 12, SystemTime{UNIX_EPOCH_TICKS + 123},
                   SystemTime{UNIX_EPOCH_TICKS + 7}};
  const ReconcileProof proof{"cpy-1", s, "changed"};
  auto v = serialize_reconcile_proof(proof);
  ASSERT_TRUE(v.has_value());
  // The keys keep the order of the member table, with the copy id first.
  EXPECT_EQ(v->begin().key(), "copyId");
  (*v)["addedLater"] = Value::array({1, 2});
  // The added key is skipped, and the proof still equals the one written.
  auto back = deserialize_reconcile_proof(*v);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, proof);
  EXPECT_EQ(deserialize_reconcile_proof(Value("x")).error().message, "invalid type: string \"x\", expected struct Proof");
}

}  // namespace
}  // namespace qor::acquisition
